// Small records and enums shared by the kit tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/serde.hpp"

namespace kit_test {

// The traits below pick the integer form for this enum, so the order here matters: Can has the
// underlying value 1, and a name put in front of it would make that 2.
enum class Interface : std::uint8_t { Sim, Can, Ethernet, Serial, Virtual, Pal };
enum class Mode : std::uint8_t { Lab, Sim };

}  // namespace kit_test

template <>
struct kit::EnumTraits<kit_test::Interface> {
  using E = kit_test::Interface;
  static constexpr std::string_view name = "Interface";
  static constexpr EnumForm form = EnumForm::Integer;
  // The length 6 is written by hand, and a missing enumerator does not stop the build, so a new
  // Interface value needs both its own entry and a larger count.
  static constexpr std::array<EnumEntry<E>, 6> entries{{{E::Sim, "Sim"},
                                                        {E::Can, "Can"},
                                                        {E::Ethernet, "Ethernet"},
                                                        {E::Serial, "Serial"},
                                                        {E::Virtual, "Virtual"},
                                                        {E::Pal, "Pal"}}};
};

template <>
struct kit::EnumTraits<kit_test::Mode> {
  using E = kit_test::Mode;
  static constexpr std::string_view name = "Mode";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 2> entries{{{E::Lab, "lab"}, {E::Sim, "sim"}}};
  // Kept in the same order as entries, so index 0 is Lab in both; the entries are lower case while
  // these names are capitalised.
  static constexpr std::array<std::string_view, 2> debug_names{"Lab", "Sim"};
};

namespace kit_test {

// A plain aggregate that value_test.cpp fills by position, as in {"p", 3, 4, "L", Interface::Can,
// 9}, so moving a member changes what those values mean.
struct DeviceBase {
  std::string name;
  std::uint16_t type = 0;
  std::uint8_t device_id = 0;
  std::string user_id;
  Interface interface = Interface::Sim;
  std::optional<std::uint8_t> virtual_device_id;

  static constexpr auto kit_record() {
    return kit::record("DeviceBase", kit::field("name", &DeviceBase::name), kit::field("type", &DeviceBase::type),
                       kit::field("device_id", &DeviceBase::device_id),
                       kit::field("user_id", &DeviceBase::user_id),
                       kit::field("interface", &DeviceBase::interface),
                       kit::field("virtual_device_id", &DeviceBase::virtual_device_id));
  }
  // Compares member by member: an empty virtual_device_id differs from one that holds 0.
  friend bool operator==(const DeviceBase&, const DeviceBase&) = default;
};

// Brings the integer widths, both float sizes, an enum and three kinds of container into one
// record, so that a test can set each to its extreme.
struct Numbers {
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
  Mode mode = Mode::Lab;
  std::vector<std::uint8_t> list;
  std::map<std::string, std::int32_t> map;
  // The braces leave both slots empty, which is a different state from holding false.
  std::array<std::optional<bool>, 2> pair{};
  std::uint32_t defaulted = 0;

  static constexpr auto kit_record() {
    // The last field is the one marked kDefault; the fields before it carry no option.
    return kit::record("Numbers", kit::field("u8", &Numbers::u8), kit::field("i8", &Numbers::i8),
                       kit::field("u16", &Numbers::u16), kit::field("u32", &Numbers::u32),
                       kit::field("i32", &Numbers::i32), kit::field("u64", &Numbers::u64),
                       kit::field("i64", &Numbers::i64), kit::field("f32", &Numbers::f32),
                       kit::field("f64", &Numbers::f64), kit::field("flag", &Numbers::flag),
                       kit::field("mode", &Numbers::mode), kit::field("list", &Numbers::list),
                       kit::field("map", &Numbers::map), kit::field("pair", &Numbers::pair),
                       kit::field("defaulted", &Numbers::defaulted, kit::kDefault));
  }
};

struct Server {
  std::string ip;
  std::uint16_t port = 0;
  static constexpr auto kit_record() {
    // The record name is a string of its own and need not match the C++ type: here it is
    // ServerSettings.
    return kit::record("ServerSettings", kit::field("ip", &Server::ip), kit::field("port", &Server::port));
  }
};

struct Servers {
  Server http;
  Server ws;
  std::optional<std::string> note;
  static constexpr auto kit_record() {
    // The kSkipNone option is what sets note apart from an optional such as
    // DeviceBase::virtual_device_id, which is registered without it.
    return kit::record("Servers", kit::field("http", &Servers::http), kit::field("ws", &Servers::ws),
                       kit::field("note", &Servers::note, kit::kSkipNone));
  }
};

}  // namespace kit_test
