// The envelope in which every vendor configuration travels (device JSON, saved setups,
// add-device messages, set-config actions): `ConfigT` stamps the vendor data with the
// protocol generation, and a two-level tagged form says which vendor and which hardware
// variant the data belongs to:
//
//   {"type": "Kestrane", "config": {"type": "StepperMotor", "config": {"protocol": 0, "data": [...]}}}
//   {"type": "Sim"}
//
// The vendor records themselves belong to the device models.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"

namespace common::device {

// The protocol generation of a vendor configuration; written as the number 0. A
// configuration of any later generation is refused ("invalid value: 1, expected 0"),
// so it can never be loaded into a device that speaks V1.
enum class KestraneProtocol : std::uint8_t { V1 = 0 };

// {"protocol": 0, "data": <the vendor data>}; both keys required. In every
// configuration of the system the data is a list of vendor records, one per channel.
template <class Data>
struct ConfigT {
  KestraneProtocol protocol = KestraneProtocol::V1;
  Data data{};

  friend bool operator==(const ConfigT&, const ConfigT&) = default;
  static constexpr auto kit_record() {
    return kit::record("ConfigT", kit::field("protocol", &ConfigT::protocol), kit::field("data", &ConfigT::data));
  }
};

// The adjacently tagged form of a configuration enumeration (a kit::Enum whose cases
// are the variants): a variant with content is {"type": <name>, "config": <content>},
// one without is {"type": <name>}. A configuration enumeration opts in with
//
//   static constexpr std::string_view tagged_name = "Config";
//   template <> struct kit::Codec<Config> : common::device::TaggedCodec<Config> {};
//
// Reading: "type" is required and must name a variant exactly (unknown-variant error
// otherwise, listing the names) or give its position (0 for the first; a larger number
// is an invalid-value error); "config" is required for a variant with content;
// keys in any order, unknown keys skipped, a repeated key refused; the array form
// [<name>, <content>] is accepted too.
template <class E>
struct TaggedCodec {
  using Variant = typename E::variant_type;
  static constexpr std::size_t kCount = std::variant_size_v<Variant>;

  static std::string expecting() { return "adjacently tagged enum " + std::string(E::tagged_name); }

  static constexpr std::array<std::string_view, kCount> names() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<std::string_view, kCount>{std::variant_alternative_t<I, Variant>::name...};
    }(std::make_index_sequence<kCount>{});
  }

  // Builds the variant named `name` from `content` (nullptr: absent).
  static kit::Status build(std::string_view name, const kit::Value* content, E& out) {
    kit::Status status = std::unexpected(kit::Error());
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (try_case<std::variant_alternative_t<I, Variant>>(name, content, out, found, status), ...);
    }(std::make_index_sequence<kCount>{});
    if (!found) {
      constexpr auto all = names();
      return std::unexpected(kit::unknown_variant(name, all.data(), all.size()));
    }
    return status;
  }

  // "type" given as the variant's position (0 for the first variant).
  static kit::Status build_index(std::uint64_t i, const kit::Value* content, E& out) {
    if (i >= kCount) {
      return std::unexpected(
          kit::invalid_value_unsigned(i, "variant index 0 <= i < " + std::to_string(kCount)));
    }
    return build(names()[i], content, out);
  }

  template <class C>
  static void try_case(std::string_view name, const kit::Value* content, E& out, bool& found, kit::Status& status) {
    if (found || C::name != name) return;
    found = true;
    if constexpr (C::has_payload) {
      if (content == nullptr) {
        status = std::unexpected(kit::missing_field("config"));
        return;
      }
      C c;
      status = kit::Codec<typename C::value_type>::read(*content, c.value);
      if (!status) {
        status.error().path = status.error().path.empty() ? "config" : "config." + status.error().path;
        return;
      }
      out = E(std::move(c));
    } else {
      if (content != nullptr && !content->is_null()) {
        status = std::unexpected(kit::invalid_type(*content, "unit"));
        return;
      }
      out = E(C{});
      status = {};
    }
  }

  static kit::Status read(const kit::Value& v, E& out) {
    if (v.is_object()) {
      const kit::Value* type = nullptr;
      const kit::Value* content = nullptr;
      for (const auto& [key, item] : v.as_object()) {
        if (key == "type") {
          if (type != nullptr) return std::unexpected(kit::duplicate_field("type"));
          type = &item;
        } else if (key == "config") {
          if (content != nullptr) return std::unexpected(kit::duplicate_field("config"));
          content = &item;
        }
      }
      if (type == nullptr) return std::unexpected(kit::missing_field("type"));
      if (type->kind() == kit::Value::Kind::UInt) return build_index(type->as_uint(), content, out);
      if (!type->is_string()) return std::unexpected(kit::invalid_type(*type, "variant identifier"));
      return build(type->as_string(), content, out);
    }
    if (v.is_array()) {
      const auto& items = v.as_array();
      if (items.empty()) return std::unexpected(kit::invalid_length(0, expecting()));
      if (!items[0].is_string()) return std::unexpected(kit::invalid_type(items[0], "variant identifier"));
      if (items.size() < 2) {
        // Name the variant first: an unknown name is the better error.
        constexpr auto all = names();
        bool known = false;
        for (auto n : all) known = known || n == items[0].as_string();
        if (!known) return std::unexpected(kit::unknown_variant(items[0].as_string(), all.data(), all.size()));
        return std::unexpected(kit::invalid_length(1, expecting()));
      }
      if (items.size() > 2) return std::unexpected(kit::extra_element(items.size(), items[2]));
      return build(items[0].as_string(), &items[1], out);
    }
    return std::unexpected(kit::invalid_type(v, expecting()));
  }

  static kit::Value write(const E& e) {
    return std::visit(
        [](const auto& c) {
          using C = std::remove_cvref_t<decltype(c)>;
          kit::Object o;
          o.emplace_back("type", kit::Value(C::name));
          if constexpr (C::has_payload) o.emplace_back("config", kit::Codec<typename C::value_type>::write(c.value));
          return kit::Value(std::move(o));
        },
        e.as_variant());
  }

  // Debug: the Rust form, "Kestrane(StepperMotor(ConfigT { protocol: V1, data: [...] }))".
  static void debug(std::string& out, const E& e) { kit::debug_enum(out, e); }
};

// The externally tagged form of a configuration enumeration: a variant without content
// is its name ("Sim"), one with content the one-member object {<name>: <content>}.
// Reading refuses an object of no or several members ("expected map with a single
// key"), any other type ("expected string or map"), an unknown name (unknown-variant
// error listing the names), a variant with content given as a bare name and a variant
// without content given a non-null value. Opt in as for TaggedCodec.
template <class E>
struct ExternallyTaggedCodec {
  using Variant = typename E::variant_type;
  static constexpr std::size_t kCount = std::variant_size_v<Variant>;

  static kit::Status read(const kit::Value& v, E& out) {
    std::string_view name;
    const kit::Value* content = nullptr;
    if (v.is_string()) {
      name = v.as_string();
    } else if (v.is_object()) {
      if (v.as_object().size() != 1)
        return std::unexpected(kit::Error("invalid value: map, expected map with a single key"));
      name = v.as_object()[0].first;
      content = &v.as_object()[0].second;
    } else {
      return std::unexpected(kit::invalid_type(v, "string or map"));
    }
    kit::Status status{};
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (try_case<std::variant_alternative_t<I, Variant>>(name, content, v, out, found, status), ...);
    }(std::make_index_sequence<kCount>{});
    if (found) return status;
    constexpr auto all = TaggedCodec<E>::names();
    return std::unexpected(kit::unknown_variant(name, all.data(), all.size()));
  }

  template <class C>
  static void try_case(std::string_view name, const kit::Value* content, const kit::Value& whole, E& out, bool& found,
                       kit::Status& status) {
    if (found || C::name != name) return;
    found = true;
    if constexpr (C::has_payload) {
      if (content == nullptr) {
        status = std::unexpected(kit::invalid_type(whole, "newtype variant"));
        return;
      }
      C c;
      status = kit::Codec<typename C::value_type>::read(*content, c.value);
      if (status) out = E(std::move(c));
    } else {
      if (content != nullptr && !content->is_null()) {
        status = std::unexpected(kit::invalid_type(*content, "unit variant"));
        return;
      }
      out = E(C{});
    }
  }

  static kit::Value write(const E& e) {
    return std::visit(
        [](const auto& c) {
          using C = std::remove_cvref_t<decltype(c)>;
          if constexpr (C::has_payload) {
            kit::Object o;
            o.emplace_back(std::string(C::name), kit::Codec<typename C::value_type>::write(c.value));
            return kit::Value(std::move(o));
          } else {
            return kit::Value(C::name);
          }
        },
        e.as_variant());
  }

  static void debug(std::string& out, const E& e) { kit::debug_enum(out, e); }
};

}  // namespace common::device

template <>
struct kit::EnumTraits<common::device::KestraneProtocol> {
  using E = common::device::KestraneProtocol;
  static constexpr std::string_view name = "KestraneProtocol";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 1> entries{{{E::V1, "V1"}}};
};
