// The live form written straight from the models' records (what the WebSocket rooms
// send every live interval) is byte for byte the text of the generic live value, for
// every model and variant, before and after the simulation has moved its values.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "kit/serde.hpp"
#include "kt_devices/create.hpp"
#include "kt_devices/dispatch.hpp"
#include "kt_devices/sim_tick.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device/temp_device.hpp"
#include "model_test_util.hpp"
#include "test_models.hpp"

namespace {

using common::device::kinds::Type;
using common::user::UserId;
namespace dev = kt_types::device;

std::string direct_live(const dev::Device& d) {
  std::string out;
  d.dump_live_to(out);
  return out;
}

TEST(LiveForm, EveryModelWritesTheTextOfItsLiveValue) {
  const dev::DeviceList list;
  int models = 0;
  for (int code = static_cast<int>(Type::VirtualDevice); code <= static_cast<int>(Type::Switch); ++code) {
    const auto kind = static_cast<Type>(code);
    for (std::uint16_t variant = 0; variant < 3; ++variant) {
      auto message = test_models::add_message(kind, 12, variant);
      message.user_id = UserId::user(1);
      auto id = kt_devices::add_device(list, message);
      if (!id) continue;
      ++models;
      // Set pumps running so that their volumes move between ticks.
      const auto action = model_test::json(R"({"device_id":)" + std::to_string(*id) +
                                           R"(,"action":3,"command":{"commands":[[0,1,3,5,null,null]]}})");
      (void)kt_devices::json_to_interface_message(action, list);
    }
  }
  ASSERT_GE(models, 11) << "every kind with a model";
  list.insert(200, dev::DeviceObj(std::make_unique<dev::TempDevice>(dev::TempDevice::for_owner(UserId::user(1)))));

  kt_events::events::GlobalChannels bus(4096);
  for (int tick = 0; tick < 4; ++tick) {
    for (unsigned id = 0; id < 256; ++id) {
      auto d = list.get(static_cast<std::uint8_t>(id));
      if (!d) continue;
      const std::string name = std::string(d->tag_name()) + " at " + std::to_string(id) + " after " +
                               std::to_string(tick) + " ticks";
      EXPECT_EQ(direct_live(*d), d->into_live().dump()) << name;
    }
    std::string whole = "{}";  // appended after what the buffer holds
    list.dump_live_to(whole);
    EXPECT_EQ(whole, "{}" + list.to_live().dump()) << "the list after " << tick << " ticks";
    list.for_each_mut([&](std::uint8_t, dev::Device& d) {
      const common::interface::Instant now{std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000 + tick * 100))};
      (void)kt_devices::simulation_tick(d, now, 1'700'000'000'000 + tick * 100, bus.tx);
    });
  }
}

TEST(LiveForm, AnEmptyListIsAnEmptyObject) {
  std::string out;
  dev::DeviceList().dump_live_to(out);
  EXPECT_EQ(out, "{}");
}

}  // namespace
