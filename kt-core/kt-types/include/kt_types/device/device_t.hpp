// DeviceT: the generic record every device model but the virtual device is built on,
// parametrised by the model's six parts:
//   Live     per-channel live record            (JSON "live")
//   Stat     per-channel static settings        (JSON "stat"; an empty record if none)
//   Rec      per-channel recordable set         (JSON "recorded")
//   Emu      per-channel simulation state       (not in JSON)
//   Config   the kind's configuration           (JSON "config", tagged form)
//   Cached   the emergency-stop snapshot        (not in JSON; NoSnapshot for most kinds)
//
// A model is `class M : public DeviceModel<M, DeviceT<...>>` with
//   static constexpr kinds::Type kKind;
//   static ChannelDefaults<...> new_channel();   the parts of an appended channel
// and its own handle_action/update/...; DeviceModel supplies the identity part, the
// JSON, the live form, the channel count and the recordable switch from the record
// declarations, so no model writes them by hand.
//
// Invariant: live, stat, recorded and emulated have one entry per channel. A record
// read from JSON has an empty emulated list and no snapshot (the model rebuilds the
// simulation state where it needs it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/device/base.hpp"
#include "common/device/kinds.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"
#include "kt_types/device/device.hpp"
#include "kt_types/recordable.hpp"

namespace kt_types::device {

// The snapshot of a kind that keeps none.
struct NoSnapshot {
  friend bool operator==(const NoSnapshot&, const NoSnapshot&) = default;
};

// What a channel appended by a set-config starts with.
template <class Live, class Stat, class Rec, class Emu>
struct ChannelDefaults {
  Live live{};
  Stat stat{};
  Rec recorded{};
  Emu emulated{};
};

template <class Live, class Stat, class Rec, class Emu, class Config, class Cached = NoSnapshot>
struct DeviceT {
  using live_type = Live;
  using stat_type = Stat;
  using recorded_type = Rec;
  using emulated_type = Emu;
  using config_type = Config;
  using cached_type = Cached;
  using Defaults = ChannelDefaults<Live, Stat, Rec, Emu>;

  DeviceBase base;
  std::vector<Live> live;
  std::vector<Stat> stat;
  std::vector<Rec> recorded;
  std::vector<Emu> emulated;
  Config config{};
  Cached cached{};

  // A device of `channels` channels, each with the given defaults.
  static DeviceT with_channels(DeviceBase base, std::size_t channels, const Defaults& defaults, Config config = {}) {
    DeviceT d;
    d.base = std::move(base);
    d.config = std::move(config);
    d.resize(channels, defaults);
    return d;
  }

  std::size_t size() const { return live.size(); }

  // The simulated set-config: a given name replaces the name (DeviceBase::set_name); a
  // given size different from the channel count shortens the four lists (dropping the
  // trailing channels) or appends channels with `defaults`. Gives the number of
  // channels appended. Sizes above kinds::kMaxChannels are taken as that limit (the
  // action reader refuses them before they get here).
  std::size_t handle_sim_set_config_action(std::optional<std::string_view> name, std::optional<std::uint64_t> size,
                                           const Defaults& defaults) {
    if (name) base.set_name(*name);
    if (!size) return 0;
    const std::size_t n = live.size();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(*size, common::device::kinds::kMaxChannels));
    if (want == n) return 0;
    resize(want, defaults);
    return want > n ? want - n : 0;
  }

  friend bool operator==(const DeviceT&, const DeviceT&) = default;

  // JSON keys in this order; all five required on reading, other keys ignored.
  static constexpr auto kit_record() {
    return kit::record("DeviceT", kit::field("base", &DeviceT::base), kit::field("live", &DeviceT::live),
                       kit::field("stat", &DeviceT::stat), kit::field("recorded", &DeviceT::recorded),
                       kit::field("config", &DeviceT::config));
  }

 private:
  void resize(std::size_t channels, const Defaults& d) {
    // The four lists move together, whatever lengths a record read from JSON came with.
    live.resize(std::min(live.size(), channels));
    stat.resize(std::min(stat.size(), channels));
    recorded.resize(std::min(recorded.size(), channels));
    emulated.resize(std::min(emulated.size(), channels));
    while (live.size() < channels) live.push_back(d.live);
    while (stat.size() < channels) stat.push_back(d.stat);
    while (recorded.size() < channels) recorded.push_back(d.recorded);
    while (emulated.size() < channels) emulated.push_back(d.emulated);
  }
};

// The part of every DeviceT model that is the same for all: identity, JSON, live form,
// channel count, tag, snapshot clearing and the recordable switch.
template <class Derived, class Inner>
class DeviceModel : public Device {
 public:
  using inner_type = Inner;

  Inner inner;

  DeviceModel() = default;
  explicit DeviceModel(Inner i) : inner(std::move(i)) {}

  kit::Value into_live() const override { return kit::to_value(inner.live); }
  void dump_live_to(std::string& out) const override { kit::dump_to(out, inner.live); }
  const DeviceBase& base() const override { return inner.base; }
  DeviceBase& base_mut() override { return inner.base; }
  void clear_cache() override { reset_snapshot(inner.cached); }

  kit::Value to_value() const override {
    kit::Value body = kit::to_value(inner);
    kit::Object o;
    o.reserve(body.as_object().size() + 1);
    o.emplace_back("type", kit::Value(tag_name()));
    for (auto& m : body.as_object()) o.push_back(std::move(m));
    return kit::Value(std::move(o));
  }
  std::string debug() const override {
    std::string out(common::device::kinds::debug_name(Derived::kKind));
    out += " { inner: ";
    kit::debug_to(out, inner);
    out += " }";
    return out;
  }

  common::device::kinds::Type kind() const override { return Derived::kKind; }
  std::size_t size() const override { return inner.live.size(); }
  std::string_view tag_name() const override { return common::device::kinds::as_str(Derived::kKind); }

  void update_recordable(bool record) override { recordable::update_recordable(inner.recorded, record); }

  // The simulated set-config with the model's channel defaults (Derived::new_channel()).
  std::size_t handle_sim_set_config_action(std::optional<std::string_view> name, std::optional<std::uint64_t> size) {
    return inner.handle_sim_set_config_action(name, size, Derived::new_channel());
  }
  // The same from a set-config command's "base" (any record with optional name and size).
  template <class BaseData>
  std::size_t handle_sim_set_config_action(const BaseData& base_data) {
    std::optional<std::string_view> name;
    if (base_data.name) name = std::string_view(base_data.name->view());
    std::optional<std::uint64_t> size;
    if (base_data.size) size = static_cast<std::uint64_t>(*base_data.size);
    return handle_sim_set_config_action(name, size);
  }

  // The model from its device JSON: the DeviceT record's keys ("type" and any other
  // key ignored), an empty simulation state and no snapshot.
  static std::expected<DeviceObj, kit::Error> from_value(const kit::Value& json) {
    auto d = std::make_unique<Derived>();
    if (auto s = kit::read(json, d->inner); !s) return std::unexpected(std::move(s.error()));
    d->inner.emulated.clear();
    reset_snapshot(d->inner.cached);
    return DeviceObj(std::move(d));
  }

 private:
  template <class T>
  static void reset_snapshot(std::optional<T>& snapshot) {
    snapshot.reset();
  }
  template <class T>
  static void reset_snapshot(T& snapshot) {
    snapshot = T{};
  }
};

}  // namespace kt_types::device

template <>
struct kit::Codec<kt_types::device::NoSnapshot> {
  static void debug(std::string& out, const kt_types::device::NoSnapshot&) { out += "NoSnapshot"; }
};
