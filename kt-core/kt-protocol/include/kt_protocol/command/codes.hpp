// Command codes: the `command` field of a frame header. Codes 256 and above mean
// different commands for different device families; a reply carries the code of
// the command it answers, and devices report status and settings with 6 and 1.
#pragma once

#include <cstdint>

namespace kt_protocol::command::codes {

inline constexpr std::uint16_t kDeviceAnnouncement = 0;  // EdsPayload
inline constexpr std::uint16_t kSetConfig = 1;
inline constexpr std::uint16_t kStatus = 6;  // an empty payload from the system is a request
inline constexpr std::uint16_t kIdAssignment = 7;
inline constexpr std::uint16_t kReset = 8;
inline constexpr std::uint16_t kEmergencyStop = 10;  // empty payload, to id 255

// 256: pump start, pinch valve set_position, pH set_calibration, TFF action.
inline constexpr std::uint16_t kStart = 256;
inline constexpr std::uint16_t kSetPosition = 256;
inline constexpr std::uint16_t kPhSetCalibration = 256;
inline constexpr std::uint16_t kAction = 256;
// 257: pump stop, balance tare, test-device set_roc.
inline constexpr std::uint16_t kStop = 257;
inline constexpr std::uint16_t kTare = 257;
inline constexpr std::uint16_t kSetRoc = 257;
inline constexpr std::uint16_t kChangeSpeed = 258;
// 259: Kestrane calc_frequency, rotary valve set_position, balance zero.
inline constexpr std::uint16_t kCalcFrequency = 259;
inline constexpr std::uint16_t kRotarySetPosition = 259;
inline constexpr std::uint16_t kZero = 259;
// 260: MasterFlex set_calibration, TriContinent set_plunger.
inline constexpr std::uint16_t kSetCalibration = 260;
inline constexpr std::uint16_t kSetPlunger = 260;
inline constexpr std::uint16_t kInitialize = 261;

}  // namespace kt_protocol::command::codes
