// Parameters of a user's setup: the live user parameters (`ParamsList`), their recorded
// history (`StoredParamsList`) and the values recorded from devices
// (`StoredDeviceParamsList`).
//
// Each list is a shared handle (copies share one map) with its own read-write lock;
// no operation here takes two locks. A holder of a `write` guard must not take another
// list's lock while it holds it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"

namespace kt_param {

enum class Dtype : std::uint8_t { Bool = 0, Float = 1, Int = 2, String = 3 };

}  // namespace kt_param

template <>
struct kit::EnumTraits<kt_param::Dtype> {
  using E = kt_param::Dtype;
  static constexpr std::string_view name = "Dtype";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 4> entries{
      {{E::Bool, "bool"}, {E::Float, "float"}, {E::Int, "int"}, {E::String, "string"}}};
};

namespace kt_param {

// "bool", "float", "int", "string".
inline std::string_view as_str(Dtype d) { return kit::enum_name(d); }

// JSON {"n", "d", "v", "t"}: "n", "d", "v" required ("v" may be null), "t" may be
// missing or null.
struct Param {
  std::string name;
  std::string dtype;  // normally a Dtype text
  kit::Value value;
  std::optional<std::int64_t> timestamp;  // ms since the epoch, UTC

  // Missing name or dtype: the empty text; missing value: null; no timestamp.
  static Param make(std::optional<std::string> name, std::optional<kit::Value> value,
                    std::optional<std::string> dtype);

  friend bool operator==(const Param&, const Param&) = default;
  static constexpr auto kit_record() {
    return kit::record("Param", kit::field("n", &Param::name).debug_as("name"),
                       kit::field("d", &Param::dtype).debug_as("dtype"),
                       kit::field("v", &Param::value).debug_as("value"),
                       kit::field("t", &Param::timestamp).debug_as("timestamp"));
  }
};

using Params = std::map<std::string, Param>;
// A time series: timestamp (ms) -> value, ascending.
using Series = std::map<std::int64_t, kit::Value>;
using StoredParams = std::map<std::string, Series>;
using StoredDeviceParams = std::map<std::uint8_t, StoredParams>;

// Inserts a value into the series of `param.name` at its own timestamp, or at `now_ms`
// when it has none; a value already at that timestamp is replaced.
void append(StoredParams& stored, const Param& param, std::int64_t now_ms);

namespace detail {
template <class Map>
class Locked {
 public:
  Locked() : inner_(std::make_shared<Inner>()) {}
  // The map under the write lock, until the guard is dropped.
  struct WriteGuard {
    std::unique_lock<std::shared_mutex> lock;
    Map* map;
    Map& operator*() const { return *map; }
    Map* operator->() const { return map; }
  };
  WriteGuard write() const { return {std::unique_lock(inner_->mutex), &inner_->map}; }
  Map snapshot() const {
    std::shared_lock lock(inner_->mutex);
    return inner_->map;
  }
  void clear() const {
    Map old;  // dropped after the lock is released
    std::unique_lock lock(inner_->mutex);
    old.swap(inner_->map);
  }
  kit::Value to_value() const {
    std::shared_lock lock(inner_->mutex);
    return kit::to_value(inner_->map);
  }
  friend bool operator==(const Locked& a, const Locked& b) { return a.inner_ == b.inner_; }

 private:
  struct Inner {
    mutable std::shared_mutex mutex;
    Map map;
  };
  std::shared_ptr<Inner> inner_;
};
}  // namespace detail

class ParamsList : public detail::Locked<Params> {
 public:
  // Under one write section: an existing parameter of the name takes the new value
  // (its dtype and timestamp stay); a new one is made by Param::make (no timestamp).
  void create_or_update_user_params(const std::vector<Param>& params) const;
  // {"<name>": <Param>} for the live stream.
  kit::Value to_live() const { return to_value(); }
};

class StoredParamsList : public detail::Locked<StoredParams> {
 public:
  void clear_by_key(const std::string& name) const;
};

class StoredDeviceParamsList : public detail::Locked<StoredDeviceParams> {};

}  // namespace kt_param
