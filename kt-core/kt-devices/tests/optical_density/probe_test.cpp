/*
 * Checks an optical density probe from incoming frames and ticks up to its live values. Small
 * helpers build config replies, status frames and ticks, the tests hand them to update, and
 * results are read from inner.live and inner.config. On the hardware path a config reply stores
 * calibration points and refits the curves, and later status frames go through those curves to
 * give od and McFarland values, so calibration has to come first. A simulated probe moves its
 * values on ticks instead. Further tests cover the curve fit, the simulation parameters and the
 * actions.
 */
#include "kt_devices/optical_density/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/action/action.hpp"
#include "common/error.hpp"
#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_devices/create.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/sensor.hpp"

namespace {

using common::interface::Interface;
using common::interface::InterfaceMessage;
using kt_devices::optical_density::OpticalDensityProbe;
namespace kconfig = kt_devices::optical_density::types::kestrane::config;
namespace kproto = kt_protocol::command::types::optical_density::kestrane;
namespace od_status = kt_protocol::command::optical_density::status;
namespace dev = kt_types::device;

// Collects the log records of one test.
struct LogCapture {
  std::vector<std::string> errors;
  LogCapture() {
    // The callback holds this, so the object must stay where it was built; a copy would leave the
    // callback writing to the first one.
    kit::log::set_capture([this](const kit::log::Record& r) {
      if (r.level == kit::log::Level::Error) errors.emplace_back(r.message);
    });
  }
  // Takes the callback off again. Without this it would outlive the vector it writes to, and a
  // later log record would touch freed memory.
  ~LogCapture() { kit::log::set_capture({}); }
};

// Wraps bytes as if device 4 had sent them over CAN; the id matches the one that frame() encodes.
InterfaceMessage can_frame(const kt_protocol::Data& data) {
  common::interface::CanMessage m;
  m.message.device_id = 4;
  m.message.data = data;
  return kit::Case<"Can", common::interface::CanMessage>{m};
}

template <class T>
InterfaceMessage frame(const T& payload, std::uint16_t command) {
  auto data = kt_protocol::command::encode_frame(payload, 4, command);
  EXPECT_TRUE(data.has_value());
  return can_frame(*data);
}

// Only the first channel gets points. The other two stay all zero, and such points count as
// unusable, so their curves are not refitted.
InterfaceMessage config_reply(const std::array<kconfig::CalibrationPoint, 5>& channel0) {
  kproto::set_config::Commands c;
  std::array<kproto::config::CalibrationPoints, 3> cal{};
  cal[0] = channel0;
  c.calibration = cal;
  return frame(c, 1);
}

// Code 6 marks a status frame, and entry i belongs to channel i. In an entry the second reading
// becomes transmitted and the third ninety_deg.
InterfaceMessage status_frame(std::vector<od_status::Command> entries) {
  return frame(od_status::Commands(std::move(entries)), 6);
}

// Only the distance between ticks matters to the simulation: tick(0) followed by tick(100) is a
// step of 0.1 s.
InterfaceMessage tick(int ms) {
  return common::interface::Instant{std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms))};
}

// at() throws on a bad channel index, which gtest reports as a failure of the test.
const kconfig::KestraneConfig& channel(OpticalDensityProbe& p, std::size_t i) {
  return p.inner.config.kestrane()->data().data.at(i);
}

TEST(PolyFitCurve, FitKeepsTheCurveOnFailureAndLogsTheText) {
  struct Case {
    const char* name;
    std::vector<float> x, y;
    const char* logged;  // nullptr: nothing logged
    bool changes;
  };
  // The rows also fix the order of the checks: one x value ends the fit silently before the
  // lengths are compared, as {1} against three y values logs nothing. Equal x values cannot
  // determine a quadratic, hence no unique solution. The last row lies on 1 + 2x + 3x²; for x = 3
  // that is 1 + 6 + 27 = 34.
  const Case cases[] = {
      {"one x value, lengths differ", {1}, {1, 2, 3}, nullptr, false},
      {"two points", {1, 2}, {1, 2}, "The number of data points must be greater than the degree of the polynomial.",
       false},
      {"three x, four y", {1, 2, 3}, {1, 2, 3, 4}, "X and Y values arrays must be of the same length.", false},
      {"all x zero", {0, 0, 0}, {1, 2, 3}, "No unique solution found.", false},
      {"all x five", {5, 5, 5}, {1, 2, 3}, "No unique solution found.", false},
      {"exact quadratic", {1, 2, 3, 4}, {6, 17, 34, 57}, nullptr, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The coefficients 7, 8, 9 differ from the defaults, so a failed fit that resets the curve is
    // noticed as well as one that overwrites it.
    kconfig::PolyFit f{7, 8, 9};
    f.fit(c.x, c.y);
    if (c.logged) {
      ASSERT_EQ(log.errors.size(), 1u) << c.name;
      EXPECT_EQ(log.errors[0], c.logged) << c.name;
    } else {
      EXPECT_TRUE(log.errors.empty()) << c.name;
    }
    if (!c.changes) {
      EXPECT_EQ(f, (kconfig::PolyFit{7, 8, 9})) << c.name;
    } else {
      EXPECT_NEAR(f.p0, 1, 0.001) << c.name;
      EXPECT_NEAR(f.p1, 2, 0.001) << c.name;
      EXPECT_NEAR(f.p2, 3, 0.001) << c.name;
    }
  }
}

TEST(PolyFitCurve, EvaluationAndJson) {
  const kconfig::PolyFit fresh;
  // A fresh curve has zero coefficients and gives 0 for these inputs, which is what an
  // uncalibrated probe shows.
  for (float x : {-3.0f, 0.0f, 150.0f, 1e6f}) EXPECT_EQ(fresh.evaluate(x), 0.0f) << x;
  // p0 is the constant term and p2 belongs to the square: 1 + 2·2 + 3·4 = 17.
  EXPECT_FLOAT_EQ((kconfig::PolyFit{1, 2, 3}).evaluate(2), 17.0f);
  EXPECT_EQ(kit::to_json(kconfig::PolyFit{1, 2, 3}), R"({"p0":1.0,"p1":2.0,"p2":3.0})");
  EXPECT_FALSE(kit::from_json<kconfig::PolyFit>(R"({"p0":1,"p1":2})").has_value()) << "all three keys are required";
}

TEST(OpticalDensityProbe, SimulatedProbeStartsWithValuesAndDriftsWithinBounds) {
  OpticalDensityProbe p(3, Interface::Sim, false);
  EXPECT_TRUE(p.inner.config.is_sim());
  EXPECT_EQ(kit::to_json(p.into_live()),
            R"([{"od":0.0,"t":120000.0,"n":120000.0,"m":0.5},{"od":0.0,"t":120000.0,"n":120000.0,"m":0.5},)"
            R"({"od":0.0,"t":120000.0,"n":120000.0,"m":0.5}])");
  // Fifty ticks 100 ms apart span 4.9 s of simulated time.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.update(tick(i * 100)));
  for (const auto& l : p.inner.live) {
    // transmitted starts on its upper bound and od on its lower one, so noise can move each in one
    // direction only. The bounds are exact, while the tolerances limit how far the values may
    // wander.
    EXPECT_LE(*l.transmitted, 120000.0f);
    EXPECT_NEAR(*l.transmitted, 120000.0f, 1.0f);
    EXPECT_GE(*l.od, 0.0f);
    EXPECT_NEAR(*l.mcfarland, 0.5f, 0.1f);
  }
}

TEST(OpticalDensityProbe, CreationByInterfaceAndVariant) {
  OpticalDensityProbe hw(3, Interface::Can, false);
  EXPECT_FALSE(hw.inner.config.is_sim());
  EXPECT_EQ(hw.base().interface, Interface::Can);
  // A hardware probe starts with null values, unlike a simulated one, so nothing looks measured
  // before a status frame arrives.
  EXPECT_EQ(kit::to_json(hw.into_live()), R"([{"od":null,"t":null,"n":null,"m":null},)"
                                          R"({"od":null,"t":null,"n":null,"m":null},)"
                                          R"({"od":null,"t":null,"n":null,"m":null}])");
  ASSERT_EQ(hw.inner.config.kestrane()->data().data.size(), 3u);
  for (const auto& c : hw.inner.config.kestrane()->data().data) EXPECT_EQ(c, kconfig::KestraneConfig{});

  // The last argument marks the unknown variant and outweighs the requested Can interface.
  OpticalDensityProbe other(3, Interface::Can, true);
  EXPECT_TRUE(other.inner.config.is_sim()) << "an unknown hardware variant stays simulated";
  EXPECT_EQ(other.base().interface, Interface::Sim);
  // This probe is simulated but does not get the simulated start values.
  EXPECT_FALSE(other.inner.live[0].od);
  ASSERT_TRUE(other.update(tick(0)));
  EXPECT_FALSE(other.inner.live[0].od) << "ticks change nothing without values";

  kt_events::events::AddDeviceMessage m;
  // The mapping holds kind, channel count and variant; the 2 comes back from size() below.
  m.mapping = common::device::kinds::DeviceMapping{common::device::kinds::Type::OpticalDensity, 2, 0};
  auto d = kt_devices::create_device(m);
  ASSERT_TRUE(d) << "the probe is in the catalog";
  EXPECT_EQ((*d)->size(), 2u);
  EXPECT_EQ((*d)->tag_name(), "optical_density");
}

TEST(OpticalDensityProbe, ConfigReplyRefitsAndStatusGivesOdAndMcFarland) {
  OpticalDensityProbe p(3, Interface::Can, false);

  // Before any calibration the zero curves give 0.
  auto before = p.update(status_frame({{std::nullopt, 150.0f, 7.0f}}));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->command, 6);
  // A status frame changes live values only and does not ask for the device to be published. The
  // config reply below does, as it changes the stored configuration.
  EXPECT_FALSE(before->publish_device);
  EXPECT_EQ(p.inner.live[0].od, 0.0f);
  EXPECT_EQ(p.inner.live[0].mcfarland, 0.0f);
  EXPECT_EQ(p.inner.live[0].ninety_deg, 7.0f);

  LogCapture log;
  // The three usable points lie on od = 0.00001 · tx²: 200 gives 0.4 and 300 gives 0.9. The third
  // number of each point is the McFarland value, 0 throughout, so that curve has no usable points
  // and is left alone.
  auto reply = p.update(config_reply({{{100, 0.1f, 0}, {200, 0.4f, 0}, {300, 0.9f, 0}, {0, 0, 0}, {0, 0, 0}}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->command, 1);
  EXPECT_TRUE(reply->publish_device);
  EXPECT_TRUE(log.errors.empty()) << "a curve without usable points is kept silently";
  const auto& fit = channel(p, 0).od_tx_fit;
  EXPECT_NEAR(fit.p0, 0, 1e-3);
  EXPECT_NEAR(fit.p1, 0, 1e-4);
  EXPECT_NEAR(fit.p2, 0.00001, 1e-7);
  EXPECT_EQ(channel(p, 0).mcfarland_tx_fit, kconfig::PolyFit{});

  // The same transmitted value gave 0 before the calibration. With the fitted curve it gives
  // 0.00001 · 150² = 0.225.
  ASSERT_TRUE(p.update(status_frame({{std::nullopt, 150.0f, std::nullopt}})));
  ASSERT_TRUE(p.inner.live[0].od);
  EXPECT_NEAR(*p.inner.live[0].od, 0.225f, 1e-5);
  EXPECT_EQ(p.inner.live[0].mcfarland, 0.0f);
  EXPECT_FALSE(p.inner.live[0].ninety_deg) << "an absent value is written as absent";
}

TEST(OpticalDensityProbe, ConfigReplyWithTwoUsablePointsKeepsTheCurve) {
  // Five channels against the three that a config reply carries, so the last two test what happens
  // to channels the reply does not cover.
  OpticalDensityProbe p(5, Interface::Can, false);
  LogCapture log;
  ASSERT_TRUE(p.update(config_reply({{{100, 0.1f, 1}, {200, 0.4f, 2}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}})));
  EXPECT_EQ(log.errors.size(), 2u) << "both curves refused with the degree message";
  EXPECT_EQ(channel(p, 0).od_tx_fit, kconfig::PolyFit{});
  // The points are stored even though both fits are refused.
  EXPECT_EQ(channel(p, 0).points[1].tx, 200.0f);
  EXPECT_EQ(channel(p, 4).points[0].tx, 0.0f) << "channels past the third keep their points";
}

TEST(OpticalDensityProbe, UpdateFailures) {
  OpticalDensityProbe p(2, Interface::Can, false);
  // Three entries for a two-channel probe. The channels are written in order until the index runs
  // out, and what was written is not rolled back, so a failed update does not mean unchanged live
  // values.
  auto longer = p.update(status_frame({{std::nullopt, 1.0f, 2.0f}, {std::nullopt, 3.0f, 4.0f}, {std::nullopt, 5.0f, 6.0f}}));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().to_string(), common::error::Error(common::device::error::Error::invalid_index(2)).to_string());
  EXPECT_EQ(p.inner.live[1].transmitted, 3.0f) << "the first channels are written";

  EXPECT_FALSE(p.update(tick(0))) << "a tick carries no frame";

  OpticalDensityProbe sim(1, Interface::Sim, false);
  kproto::set_config::Commands named;
  named.name = kt_protocol::Text<32>::from("reactor od");
  // A simulated probe ignores frames: only the hardware path reads them.
  EXPECT_TRUE(sim.update(frame(named, 1)));
}

TEST(OpticalDensityProbe, TwelveSimulationParametersPerChannel) {
  OpticalDensityProbe p(2, Interface::Sim, false);
  auto list = p.get_sim_params();
  ASSERT_TRUE(list);
  const auto& a = list->as_array();
  ASSERT_EQ(a.size(), 24u);
  const char* keys[] = {"od_value", "od_roc", "od_noise", "tx_value", "tx_roc", "tx_noise",
                        "90_value", "90_roc", "90_noise", "mc_value", "mc_roc", "mc_noise"};
  // The list is grouped by channel: i % 12 picks the key and i / 12 the channel. Entry 18 is key
  // 6, "90_value", of channel 1.
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(a[i].find("key")->as_string(), keys[i % 12]) << i;
    EXPECT_EQ(a[i].find("index")->as_uint(), i / 12) << i;
    EXPECT_EQ(a[i].find("dtype")->as_string(), "float") << i;
  }
  // The number in the display text is the channel index counted from 0: entry 13 belongs to
  // channel 1.
  EXPECT_EQ(a[13].find("display")->as_string(), "Probe 1 OD ROC (1/s)");
  EXPECT_EQ(a[18].find("display")->as_string(), "Probe 1 90° (counts)");
  EXPECT_EQ(kit::to_json(*a[3].find("value")), "120000.0");
  EXPECT_EQ(kit::to_json(*a[1].find("value")), "0.0") << "no rate of change reads as 0";

  auto param = [](std::string key, std::optional<std::uint32_t> index, kit::Value v) {
    dev::SimParam s;
    s.key = std::move(key);
    s.index = index;
    s.value = std::move(v);
    s.dtype = "float";
    return s;
  };
  // The first three are applied. The other four are skipped without stopping the call: one has no
  // index, one an unknown key, one a string as value, and one names channel 7 of two. Noise is set
  // to 0 so that the od values below can be predicted.
  p.set_sim_params({param("tx_value", 0, kit::Value(500)), param("od_roc", 0, kit::Value(0.01)),
                    param("od_noise", 0, kit::Value(0.0)), param("mc_value", std::nullopt, kit::Value(3.0)),
                    param("value", 0, kit::Value(9.0)), param("mc_value", 0, kit::Value("3")),
                    param("mc_value", 7, kit::Value(3.0))});
  EXPECT_EQ(p.inner.live[0].transmitted, 500.0f);
  EXPECT_EQ(p.inner.live[0].mcfarland, 0.5f) << "skipped parameters change nothing";
  ASSERT_TRUE(p.update(tick(0)));
  // Ten seconds after the first tick at a rate of 0.01 per second: 0.01 · 10 = 0.1.
  ASSERT_TRUE(p.update(tick(10'000)));
  EXPECT_NEAR(*p.inner.live[0].od, 0.1f, 1e-5) << "od rises by 0.01 per second";
  // This step of 990 s would add 9.9, far past the limit, so the result shows the clamp.
  ASSERT_TRUE(p.update(tick(1'000'000)));
  EXPECT_EQ(*p.inner.live[0].od, 1.0f) << "and stops at its maximum";

  OpticalDensityProbe hw(1, Interface::Can, false);
  EXPECT_FALSE(hw.get_sim_params());
}

TEST(OpticalDensityProbe, Actions) {
  OpticalDensityProbe p(1, Interface::Sim, false);
  // 0.7 is not a start value, so it shows whether the resize keeps channel 0 or builds it anew.
  p.inner.live[0].od = 0.7f;
  auto grow = kit::parse_json(
      R"({"device_id":1,"action":0,"command":{"base":{"size":3},"stat":{"base":{}},"config":null}})");
  ASSERT_TRUE(grow);
  auto r = p.handle_action(*grow, 1);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->publish_device);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p.inner.live[0].od, 0.7f) << "existing channels keep their values";
  // A channel added by the resize starts like one of a new simulated probe.
  EXPECT_EQ(p.inner.live[2], OpticalDensityProbe::sim_start_live());

  auto record = kit::parse_json(R"({"device_id":1,"action":2,"record":true})");
  ASSERT_TRUE(p.handle_action(*record, 1));
  // Channel 2 exists only since the resize, so this also shows that the recording flags grew with
  // the live values.
  EXPECT_TRUE(p.inner.recorded[2].mcfarland.record);

  // The first is an action code that the probe refuses, the second a valid code given as a string;
  // both end in the same kind of error.
  for (const char* bad : {R"({"device_id":1,"action":3})", R"({"device_id":1,"action":"0"})"}) {
    auto v = kit::parse_json(bad);
    auto e = p.handle_action(*v, 1);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().to_string().starts_with("Invalid Action: ")) << bad;
  }

  OpticalDensityProbe hw(3, Interface::Can, false);
  auto set = kit::parse_json(
      R"({"device_id":4,"action":0,"command":{"base":{"name":"od"},"stat":null,"config":[{"tx[0]":120000}]}})");
  // On hardware the command is turned into a CAN frame and the device is not published at this
  // point; publishing is asked for when a config reply arrives.
  auto sent = hw.handle_action(*set, 4);
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_TRUE(sent->messages);
  ASSERT_EQ(sent->messages->size(), 1u);
  EXPECT_FALSE(sent->publish_device);
  const auto* can = (*sent->messages)[0].get_if<kit::Case<"Can", common::interface::CanMessage>>();
  ASSERT_TRUE(can);
  // The sent bytes are parsed and decoded again, so the test checks what a receiver would read and
  // not a fixed byte sequence.
  auto parsed = kt_protocol::protocol::v1::parse_command(
      std::span<const std::uint8_t>(can->value.message.data.data(), can->value.message.data.size()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->markers.command, 1);
  EXPECT_EQ(parsed->markers.device_id, 4);
  auto body = kt_protocol::command::decode<kproto::set_config::Commands>(*parsed);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->name->view(), "od");
  // The first entry of the config list with the key tx[0] ends up as point 0 of channel 0.
  EXPECT_EQ((*body->update)[0][0]->tx, 120000.0f);

  auto params = kit::parse_json(R"({"device_id":4,"action":1,"command":[[1,0,0]]})");
  EXPECT_FALSE(hw.handle_action(*params, 4)) << "a hardware probe has no simulation parameters";
}

}  // namespace
