/*
 * Checks the path from pump quantities to motor controller frames: volumes and rates become
 * microsteps and rpm, start, speed and stop messages become ordered command groups, and commands
 * become 9-byte checksummed frames. The controller object remembers each motor's mode, speed and
 * target, so later messages depend on earlier ones within a test. Expected numbers rest on 51200
 * microsteps per revolution.
 */
#include "hal_drivers/motor_control/tmcm6214.hpp"

#include <gtest/gtest.h>

#include "hal_drivers/pump/zdx.hpp"

namespace hal_drivers::motor_control::tmc::tmcm6214 {
namespace {

using Bytes = std::array<std::uint8_t, 9>;

TEST(Tmcm6214, FramesAndChecksums) {
  // The value goes out high byte first (204800 is 0x00032000), and the last byte is the low byte
  // of the sum of the first eight: 1 + 5 + 4 + 0x03 + 0x20 = 0x2d.
  EXPECT_EQ(Tmcm6214Command({1, kSap, kMaxPositioningSpeed, 0, 204800, 0}).to_bytes(),
            (Bytes{1, 5, 4, 0, 0x00, 0x03, 0x20, 0x00, 0x2d}));
  const Bytes ccw = Tmcm6214Command({1, kMvp, 0, 0, 0u - 2457600u, 0}).to_bytes();
  EXPECT_EQ(ccw, (Bytes{1, 4, 0, 0, 0xFF, 0xDA, 0x80, 0x00, static_cast<std::uint8_t>(1 + 4 + 0xFF + 0xDA + 0x80)}));
  EXPECT_EQ(Tmcm6214Command::try_from(std::span<const std::uint8_t>(ccw.data(), 8)).error(), TmcError::BadCommand);
  Bytes reply{2, 1, 100, 6, 0, 0, 1, 0, 0};
  reply[8] = static_cast<std::uint8_t>(2 + 1 + 100 + 6 + 1);
  auto r = Tmcm6214Response::try_from(reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 256u);
  reply[8] ^= 1;
  EXPECT_EQ(Tmcm6214Response::try_from(reply).error(), TmcError::Checksum);
}

TEST(Tmcm6214, FiniteStartOfTwoMillilitres) {
  pump::peristaltic::zdx::ZdxConfig config;  // 24 rev/mL
  const float rpm = *config.rate_to_rpm(3, 10.0f);
  EXPECT_FLOAT_EQ(rpm, 240.0f);
  // 2 mL at 24 rev/mL is 48 revolutions, and 48 * 51200 = 2457600.
  const std::uint64_t target = config.finite_value_to_usteps(4, 2.0f, rpm);
  EXPECT_EQ(target, 2457600u);
  for (const auto direction : {Direction::Clockwise, Direction::CounterClockwise}) {
    SCOPED_TRACE(static_cast<int>(direction));
    TMCM6214 tmc;
    StartMessage m;
    m.motors[0] = MotorStart{target, Rpm{rpm}, true, true, direction};
    auto g = tmc.start(m);
    ASSERT_TRUE(g);
    // Counter-clockwise travel is the negated target in 32-bit two's complement; unsigned
    // subtraction wraps to that pattern without overflow.
    const std::uint32_t wire = direction == Direction::Clockwise ? 2457600u : 0u - 2457600u;
    ASSERT_EQ(g->size(), 3u);
    // The position is zeroed and the speed set before the move, so the move runs from zero at the
    // new speed: 240 rpm is 4 rev/s, or 204800 microsteps per second.
    EXPECT_EQ((*g)[0], (Tmcm6214Command{1, kSap, kActualPosition, 0, 0, 0}));
    EXPECT_EQ((*g)[1], (Tmcm6214Command{1, kSap, kMaxPositioningSpeed, 0, 204800, 0}));
    EXPECT_EQ((*g)[2], (Tmcm6214Command{1, kMvp, 0, 0, wire, 0}));
    EXPECT_EQ(tmc.motors()[0].mode, Mode::Finite);
    EXPECT_TRUE(tmc.motors()[0].dirty);
    EXPECT_EQ(tmc.motors()[0].target_position, static_cast<std::int32_t>(wire));
  }
}

TEST(Tmcm6214, ContinuousStartsSpeedsAndStops) {
  TMCM6214 tmc;
  StartMessage m;
  m.motors[1] = MotorStart{std::nullopt, Rpm{60.0f}, false, true, Direction::Stopped};
  m.motors[2] = MotorStart{std::nullopt, Rpm{60.0f}, false, false, Direction::CounterClockwise};
  auto g = tmc.start(m);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ((*g)[0], (Tmcm6214Command{1, kSap, kActualPosition, 1, 0, 0})) << "a stopped start only resets";
  EXPECT_EQ((*g)[1], (Tmcm6214Command{1, kRol, 0, 2, 51200, 0}));
  EXPECT_EQ(tmc.motors()[1].pps, 51200) << "the speed is kept for a stopped start";

  ChangeSpeedMessage cs;
  cs.speeds[1] = Pps{100};
  cs.speeds[2] = Pps{200};
  g = tmc.change_speed(cs);
  ASSERT_TRUE(g);
  // Only motor 2 gets a command, because motor 1 was started as stopped; the given speed is sent
  // unscaled.
  ASSERT_EQ(g->size(), 1u);
  EXPECT_EQ((*g)[0], (Tmcm6214Command{1, kRol, 0, 2, 200, 0}));

  StopMessage s;
  // Motors 0 and 5 were never started, yet each flagged motor gets its stop command, in index
  // order.
  s.stop = {true, false, true, false, false, true};
  g = tmc.stop(s);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 3u);
  EXPECT_EQ((*g)[2], (Tmcm6214Command{1, kMst, 0, 5, 0, 0}));
}

TEST(Tmcm6214, SixFiniteMotorsFitAGroup) {
  TMCM6214 tmc;
  StartMessage m;
  for (auto& motor : m.motors) motor = MotorStart{100, Rpm{1.0f}, true, true, Direction::Clockwise};
  auto g = tmc.start(m);
  ASSERT_TRUE(g);
  // Three commands per motor (position reset, speed, move) times six motors.
  EXPECT_EQ(g->size(), 18u);
}

TEST(Zdx, Conversions) {
  pump::peristaltic::zdx::ZdxConfig c;
  EXPECT_EQ(c.finite_value_to_usteps(6, 5.0f, 100.0f), 0u) << "revolutions convert to nothing";
  EXPECT_EQ(c.finite_value_to_usteps(0, 10.0f, 0.0f), 2560u);
  // One minute at 60 rpm is 60 revolutions, or 12000 full steps of 256 microsteps.
  EXPECT_EQ(c.finite_value_to_usteps(2, 1.0f, 60.0f), 12000u * 256u);
  EXPECT_EQ(c.finite_value_to_usteps(0, -10.0f, 0.0f), 0u) << "negative steps saturate at 0";
  EXPECT_FALSE(c.rate_to_rpm(5, 1.0f));
  EXPECT_EQ(to_pps(Rpm{1e12f}), INT32_MAX);
  // -51200 / 60 is -853.33, and the fraction is cut toward zero.
  EXPECT_EQ(to_pps(Rpm{-1.0f}), -853);
}

}  // namespace
}  // namespace hal_drivers::motor_control::tmc::tmcm6214
