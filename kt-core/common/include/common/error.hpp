// The errors of the shared layer and the umbrella `common::error::Error` into which
// every one of them converts in one step (`return device_error;` in a function that
// returns std::expected<T, common::error::Error>). The display texts reach browser
// replies and log lines and are fixed; debug texts are the Rust `{:?}` forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/action/error.hpp"
#include "common/io.hpp"
#include "kit/enum.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/device/error.hpp"
#include "kt_protocol/error.hpp"
#include "rpi_hal/error.hpp"

namespace common::device::error {

struct Error : kit::Enum<kit::Case<"AdditionError">, kit::Case<"InvalidType">,
                         kit::Case<"InvalidIndex", std::size_t>, kit::Case<"InvalidConfig">,
                         kit::Case<"InvalidVirtualDeviceId", std::uint8_t>> {
  using Enum::Enum;
  std::string to_string() const;

  static Error addition_error() { return kit::Case<"AdditionError">{}; }
  static Error invalid_type() { return kit::Case<"InvalidType">{}; }
  static Error invalid_index(std::size_t i) { return kit::Case<"InvalidIndex", std::size_t>{i}; }
  static Error invalid_config() { return kit::Case<"InvalidConfig">{}; }
  static Error invalid_virtual_device_id(std::uint8_t id) {
    return kit::Case<"InvalidVirtualDeviceId", std::uint8_t>{id};
  }
  friend bool operator==(const Error& a, const Error& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace common::device::error

namespace common::user::error {
struct Error : kit::Enum<kit::Case<"InvalidUserId">> {
  using Enum::Enum;
  Error() : Enum(kit::Case<"InvalidUserId">{}) {}
  std::string to_string() const { return "InvalidUserId"; }
  friend bool operator==(const Error&, const Error&) { return true; }
};
}  // namespace common::user::error

namespace common::mode::error {
struct Error : kit::Enum<kit::Case<"InvalidMode">> {
  using Enum::Enum;
  Error() : Enum(kit::Case<"InvalidMode">{}) {}
  std::string to_string() const { return "InvalidMode"; }
  friend bool operator==(const Error&, const Error&) { return true; }
};
}  // namespace common::mode::error

namespace common::interface::error {
// The text names the variant only: a protocol error's detail is not shown.
struct Error : kit::Enum<kit::Case<"ProtocolError", kt_protocol::Error>, kit::Case<"NoMessage">,
                         kit::Case<"DataError">, kit::Case<"VirtualDeviceError">> {
  using Enum::Enum;
  std::string to_string() const { return std::string(name()); }
  static Error no_message() { return kit::Case<"NoMessage">{}; }
  static Error data_error() { return kit::Case<"DataError">{}; }
  static Error virtual_device_error() { return kit::Case<"VirtualDeviceError">{}; }
};
}  // namespace common::interface::error

namespace common::update {
// The kinds of application-update failure; the text of each is its name.
enum class AppUpdateError : std::uint8_t {
  InvalidSignature,
  InvalidArchitecture,
  ArchiveNotFound,
  PermissionsError,
  InstallError,
  CleanUpError,
  BackupBinaryCreation,
  MainBinaryReplacement,
};
}  // namespace common::update

template <>
struct kit::EnumTraits<common::update::AppUpdateError> {
  using E = common::update::AppUpdateError;
  static constexpr std::string_view name = "AppUpdateError";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 8> entries{{
      {E::InvalidSignature, "InvalidSignature"},
      {E::InvalidArchitecture, "InvalidArchitecture"},
      {E::ArchiveNotFound, "ArchiveNotFound"},
      {E::PermissionsError, "PermissionsError"},
      {E::InstallError, "InstallError"},
      {E::CleanUpError, "CleanUpError"},
      {E::BackupBinaryCreation, "BackupBinaryCreation"},
      {E::MainBinaryReplacement, "MainBinaryReplacement"},
  }};
};

namespace common::error {

// The recipe error code; the text of each is its name.
enum class RecipeErrorCode : std::uint8_t { QueuingError = 0, Generic = 1 };

}  // namespace common::error

template <>
struct kit::EnumTraits<common::error::RecipeErrorCode> {
  using E = common::error::RecipeErrorCode;
  static constexpr std::string_view name = "RecipeErrorCode";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 2> entries{{{E::QueuingError, "QueuingError"}, {E::Generic, "Generic"}}};
};

namespace common::error {

struct RecipeError {
  RecipeErrorCode code = RecipeErrorCode::Generic;
  std::string message;
  static constexpr auto kit_record() {
    return kit::record("RecipeError", kit::field("code", &RecipeError::code),
                       kit::field("message", &RecipeError::message));
  }
  friend bool operator==(const RecipeError&, const RecipeError&) = default;
};

struct CustomError {
  std::string message;
  static constexpr auto kit_record() { return kit::record("CustomError", kit::field("message", &CustomError::message)); }
  friend bool operator==(const CustomError&, const CustomError&) = default;
};

// A per-device protocol error: which family refused a command, with its reason.
// The umbrella shows none of it ("ProtocolDevice").
using ProtocolDeviceError = kt_protocol::device::Error;

// Errors of outside libraries, each with that library's own text.
struct TomlDeError {
  kit::Error inner;
  std::string to_string() const { return inner.with_path(); }
};
struct TomlSerError {
  std::string message;
  std::string to_string() const { return message; }
};
struct ZipError {
  std::string message;
  std::string to_string() const { return message; }
};

struct Error : kit::Enum<kit::Case<"Action", action::error::Error>,
                         kit::Case<"ApplicationUpdate", update::AppUpdateError>,
                         kit::Case<"Custom", CustomError>,
                         kit::Case<"Device", device::error::Error>,
                         kit::Case<"Interface", interface::error::Error>,
                         kit::Case<"UserId", user::error::Error>,
                         kit::Case<"Mode", mode::error::Error>,
                         kit::Case<"Json", kit::Error>,
                         kit::Case<"Postcard", kt_protocol::postcard::Error>,
                         kit::Case<"Protocol", kt_protocol::Error>,
                         kit::Case<"ProtocolDevice", ProtocolDeviceError>,
                         kit::Case<"RecipeError", RecipeError>,
                         kit::Case<"RpiPal", rpi_hal::error::Error>,
                         kit::Case<"StdIo", io::Error>,
                         kit::Case<"TomlDe", TomlDeError>,
                         kit::Case<"TomlSer", TomlSerError>,
                         kit::Case<"Zip", ZipError>> {
  using Enum::Enum;
  std::string to_string() const;

  static Error custom(std::string message) { return CustomError{std::move(message)}; }
  static Error recipe(RecipeErrorCode code, std::string message) { return RecipeError{code, std::move(message)}; }
  // kt_protocol::Error alone is ambiguous between Protocol and Interface(ProtocolError).
  static Error protocol(kt_protocol::Error e) { return kit::Case<"Protocol", kt_protocol::Error>{std::move(e)}; }
  // A pump conversion's refusal, in one step.
  static Error protocol_device(kt_protocol::device::pump::Error e) {
    return ProtocolDeviceError{kit::Case<"Pump", kt_protocol::device::pump::Error>{std::move(e)}};
  }
};

}  // namespace common::error

template <>
struct kit::Codec<common::error::TomlDeError> {
  static void debug(std::string& out, const common::error::TomlDeError& e) {
    out += "Error { message: ";
    kit::debug_string(out, e.inner.with_path());
    out += " }";
  }
};
template <>
struct kit::Codec<common::error::TomlSerError> {
  static void debug(std::string& out, const common::error::TomlSerError& e) { kit::debug_string(out, e.message); }
};
template <>
struct kit::Codec<common::error::ZipError> {
  static void debug(std::string& out, const common::error::ZipError& e) { kit::debug_string(out, e.message); }
};
