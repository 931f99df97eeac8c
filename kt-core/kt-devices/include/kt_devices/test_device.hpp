// The protocol test device (kind -2, "test_device"): per channel a counter and its
// rate of change. Simulated, every simulation tick adds the rate to the counter
// (saturating); on the instrument's test board the rate goes out in a set-roc frame and
// counter and rate come back in the board's status frames.
//
// Configuration JSON (adjacently tagged at both levels; "type" may also be the
// variant's position):
//   {"type": "Sim"}
//   {"type": "Kestrane", "config": {"type": "TestDevice", "config": {"protocol": 0, "data": [{"roc": 100}, ...]}}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/device/config.hpp"
#include "common/device/interface.hpp"
#include "common/device/kinds.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device/device_t.hpp"
#include "kt_types/recordable.hpp"

namespace kt_devices::test_device {

namespace dev = kt_types::device;

struct Live {
  std::uint32_t value = 0;  // the counter
  std::uint16_t roc = 0;    // added on every simulation tick

  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() {
    return kit::record("Live", kit::field("v", &Live::value).debug_as("value"),
                       kit::field("r", &Live::roc).debug_as("roc"));
  }
};
// Carried in the JSON only.
struct Static {
  std::uint16_t roc = 0;

  friend bool operator==(const Static&, const Static&) = default;
  static constexpr auto kit_record() { return kit::record("Static", kit::field("roc", &Static::roc)); }
};
struct Emulated {
  friend bool operator==(const Emulated&, const Emulated&) = default;
};

namespace types::kestrane::config {

struct TestDeviceConfig {
  std::uint16_t roc = 100;

  friend bool operator==(const TestDeviceConfig&, const TestDeviceConfig&) = default;
  static constexpr auto kit_record() { return kit::record("TestDeviceConfig", kit::field("roc", &TestDeviceConfig::roc)); }
};

struct Config : kit::Enum<kit::Case<"TestDevice", common::device::ConfigT<std::vector<TestDeviceConfig>>>> {
  using Enum::Enum;
  static constexpr std::string_view tagged_name = "Config";
  // Protocol V1 and one entry of rate 100 per channel.
  static Config new_test_device(std::size_t channels);
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace types::kestrane::config

struct Config : kit::Enum<kit::Case<"Sim">, kit::Case<"Kestrane", types::kestrane::config::Config>> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";
  bool is_sim() const { return is<kit::Case<"Sim">>(); }
  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace kt_devices::test_device

template <>
struct kit::Codec<kt_devices::test_device::types::kestrane::config::Config>
    : common::device::TaggedCodec<kt_devices::test_device::types::kestrane::config::Config> {};
template <>
struct kit::Codec<kt_devices::test_device::Config> : common::device::TaggedCodec<kt_devices::test_device::Config> {};

namespace kt_devices::test_device {

using Inner = dev::DeviceT<Live, Static, kt_types::recordable::test_device::RecordableSet, Emulated, Config>;

class Test final : public dev::DeviceModel<Test, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::TestDevice;

  static Inner::Defaults new_channel();
  // Simulated on a simulated interface or with `variant` set; the board otherwise.
  static Test make(std::uint32_t channels, common::interface::Interface interface, bool variant);
  static dev::DeviceObj create(const kt_events::events::AddDeviceMessage& message);

  dev::Result<dev::ActionResponse> handle_action(const kit::Value& action, std::uint8_t target) override;
  dev::Result<dev::UpdateOutcome> update(const common::interface::InterfaceMessage& message) override;
  std::optional<kt_types::recordable::RecordableStream> to_recordable_stream(std::int64_t now_ms) override;
};

}  // namespace kt_devices::test_device
