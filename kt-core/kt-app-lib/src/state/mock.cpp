/*
 * Turns a numbered mock setup into a fixed list of devices and announces them as ordinary
 * AddDevice events. Control runs from from_number, which checks the number, to
 * load_mock_lab_devices, which empties the lab's setup, has to_add_device_messages build one
 * message per table entry, and sends them over the bus. The tables are constants; what varies
 * between loads is the ids, which are shuffled for Set0 to Set3, and the record flag, which comes
 * from the settings.
 */
#include "kt_app_lib/state/mock.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <span>
#include <string_view>

#include "kt_app_lib/error.hpp"

namespace kt_app_lib::state::mock {

namespace {

using common::device::kinds::Type;
using common::interface::Interface;

struct MockDevice {
  std::string_view name;
  Type kind;
  std::uint32_t channels;
  std::uint16_t variant;
  Interface interface = Interface::Serial;
};

constexpr std::array<MockDevice, 6> kSet0{{
    {"ZABB000001", Type::PeristalticPump, 1, 1},
    {"ZABB000002", Type::PeristalticPump, 1, 1},
    {"ZABB000003", Type::PeristalticPump, 1, 1},
    {"ZFGA000001", Type::PressureTransducer, 12, 0},
    {"ZBCB000001", Type::Balance, 4, 0},
    {"ZE000001", Type::PinchValve, 1, 0},
}};
constexpr std::array<MockDevice, 7> kSet1{{
    {"OIL_PUMP", Type::PeristalticPump, 1, 1},
    {"KT_PUMP", Type::PeristalticPump, 1, 1},
    {"DILUTION_PUMP", Type::PeristalticPump, 1, 1},
    {"PRES_TDCR", Type::PressureTransducer, 12, 0},
    {"TEMP_PROBE", Type::TemperatureProbe, 4, 0},
    {"SOL_VALVES", Type::SolenoidValve, 4, 0},
    {"ZAA", Type::MassFlowMeter, 4, 0},
}};
constexpr std::array<MockDevice, 4> kSet2{{
    {"PUMP0", Type::PeristalticPump, 1, 0},
    {"PUMP1", Type::PeristalticPump, 1, 0},
    {"PUMP2", Type::PeristalticPump, 1, 0},
    {"PH_PROBE", Type::PhProbe, 3, 0},
}};
constexpr std::array<MockDevice, 2> kSet3{{
    {"ZD4_000001", Type::PeristalticPump, 6, 0},
    {"ZMNP000001", Type::OpticalDensity, 3, 0},
}};
constexpr std::array<MockDevice, 1> kSet4{{{"TFF", Type::VirtualDevice, 1, 0, Interface::Sim}}};
constexpr std::array<MockDevice, 1> kSet5{{{"TFF", Type::VirtualDevice, 1, 0, Interface::Serial}}};

std::span<const MockDevice> devices_of(MockLabSetup set) {
  switch (set) {
    case MockLabSetup::Set0: return kSet0;
    case MockLabSetup::Set1: return kSet1;
    case MockLabSetup::Set2: return kSet2;
    case MockLabSetup::Set3: return kSet3;
    case MockLabSetup::Set4: return kSet4;
    case MockLabSetup::Set5: return kSet5;
  }
  // Reached only with a value outside the listed enumerators; the empty span then yields no
  // messages.
  return {};
}

}  // namespace

std::optional<MockLabSetup> from_number(std::uint64_t n) {
  // The bound must be checked before the cast: 5 gives Set5, 6 gives nullopt. A further set needs
  // a higher bound here and a case in devices_of.
  if (n > 5) return std::nullopt;
  return static_cast<MockLabSetup>(n);
}

std::vector<kt_events::events::AddDeviceMessage> to_add_device_messages(MockLabSetup set, const AppStateInner& state) {
  const auto devices = devices_of(set);
  // Set4 and Set5 hold one device each and keep this id of 1.
  std::vector<std::uint8_t> ids(devices.size(), 1);
  if (set != MockLabSetup::Set4 && set != MockLabSetup::Set5) {
    // Ids become a random order of 1 to the device count, so they stay unique but differ between
    // loads: Set2's four devices may get 3, 1, 4, 2.
    std::iota(ids.begin(), ids.end(), std::uint8_t{1});
    std::mt19937 rng(std::random_device{}());
    std::shuffle(ids.begin(), ids.end(), rng);
  }
  const auto user = set == MockLabSetup::Set4 ? UserId::user(1) : UserId::lab();
  const bool record = state.settings().default_record();
  std::vector<kt_events::events::AddDeviceMessage> out;
  out.reserve(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    out.push_back({user, ids[i], {d.kind, d.channels, d.variant}, std::string(d.name), d.interface, {record},
                   std::nullopt, std::nullopt});
  }
  return out;
}

}  // namespace kt_app_lib::state::mock

namespace kt_app_lib {

std::expected<void, error::Error> AppStateInner::load_mock_lab_devices(state::mock::MockLabSetup set) {
  setup(UserId::lab()).clear();
  auto messages = state::mock::to_add_device_messages(set, *this);
  // Sends from the back of the table: for Set2 PH_PROBE goes first and PUMP0 last.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    kt_events::events::GlobalEvent event = kt_events::events::AddDevice{std::move(*it)};
    // The first failed send ends the load. Messages sent before it are not taken back, and the
    // lab's setup has already been cleared.
    if (auto sent = bus_.send(std::move(event)); !sent)
      return std::unexpected(error::Error(kt_events::error::Error(
          kit::Case<"BusSend", kt_events::events::SendError>{std::move(sent.error())})));
  }
  return {};
}

}  // namespace kt_app_lib
