/*
 * Checks that the errors of many modules convert into one umbrella error and keep their display
 * and debug texts. Display text is short and may drop details, while the debug form shows the
 * nested layers with their values. Operating system errors also carry a kind derived from errno,
 * which is checked number by number. The final test passes an error up through two functions to
 * show that the conversion happens on return.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <expected>

namespace common {
namespace {

using Umbrella = common::error::Error;
using DeviceError = common::device::error::Error;

TEST(CommonError, DisplayTexts) {
  struct Case {
    // The field has the umbrella type, so a row that starts from a lower error compiles only if
    // that error converts implicitly.
    Umbrella error;
    const char* text;
  };
  // Some texts keep the value and others leave it out: index 3 appears in "Invalid Index: 3", but
  // the device id 9 and the bad checksum do not. A recipe error joins its code and message, and an
  // invalid action is quoted with its quotes and newline escaped.
  const Case cases[] = {
      {DeviceError::invalid_index(3), "Invalid Index: 3"},
      {DeviceError::invalid_virtual_device_id(9), "Invalid Virtual Device Id"},
      {DeviceError::addition_error(), "Addition Error"},
      {DeviceError::invalid_type(), "Invalid Type"},
      {DeviceError::invalid_config(), "Invalid Config"},
      {interface::error::Error{kit::Case<"ProtocolError", kt_protocol::Error>{kt_protocol::Error::buffer_full()}},
       "ProtocolError"},
      {interface::error::Error::virtual_device_error(), "VirtualDeviceError"},
      {Umbrella::protocol(kt_protocol::Error::parsing(kt_protocol::ParsingError::BadChecksum)), "Protocol"},
      {Umbrella::protocol_device(kt_protocol::device::pump::Error{kit::Case<"InvalidMode", std::uint8_t>{7}}),
       "ProtocolDevice"},
      {Umbrella::recipe(error::RecipeErrorCode::QueuingError, "busy"), "Recipe Error: QueuingError - busy"},
      {Umbrella::custom("boom"), "Error: boom"},
      {user::error::Error{}, "InvalidUserId"},
      {mode::error::Error{}, "InvalidMode"},
      {update::AppUpdateError::ArchiveNotFound, "ArchiveNotFound"},
      {action::error::Error::invalid_action("say \"hi\"\n"), "Invalid Action: \"say \\\"hi\\\"\\n\""},
      {action::error::Error{kit::Case<"Valve", action::error::ValveKind>{action::error::ValveKind::Pinch}}, "Pinch"},
      {kit::Error("missing field `x`"), "missing field `x`"},
      {io::Error::os(ENOENT), "No such file or directory (os error 2)"},
      {error::TomlSerError{"unsupported None value"}, "unsupported None value"},
  };
  // The debug form is printed on failure because it names the layers that the display text can
  // hide.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text) << kit::debug(c.error);
}

TEST(CommonError, DebugForms) {
  // Each layer wraps the next one, so the outer name tells which module the error came from. The
  // display text of the same error is only "Invalid Index: 3".
  EXPECT_EQ(kit::debug(Umbrella{DeviceError::invalid_index(3)}), "Device(InvalidIndex(3))");
  EXPECT_EQ(kit::debug(Umbrella::recipe(error::RecipeErrorCode::Generic, "m")),
            R"(RecipeError(RecipeError { code: Generic, message: "m" }))");
  EXPECT_EQ(kit::debug(Umbrella::custom("m")), R"(Custom(CustomError { message: "m" }))");
  // The protocol device error gains a Pump layer that the caller did not write, and the value 5
  // stays visible, though its display text is just "ProtocolDevice".
  EXPECT_EQ(kit::debug(Umbrella::protocol_device(
                kt_protocol::device::pump::Error{kit::Case<"InvalidRateUnits", std::uint8_t>{5}})),
            "ProtocolDevice(Pump(InvalidRateUnits(5)))");
  EXPECT_EQ(kit::debug(Umbrella{user::error::Error{}}), "UserId(InvalidUserId)");
  // An error made from a kind and a message prints as Custom, while one made from errno prints as
  // Os with its number and the system's message.
  EXPECT_EQ(kit::debug(Umbrella{io::Error::custom(io::ErrorKind::NotFound, "path not found")}),
            R"(StdIo(Custom { kind: NotFound, error: "path not found" }))");
  EXPECT_EQ(io::Error::os(EACCES).debug(), R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
  EXPECT_EQ(io::Error::os(ENOTDIR).debug(), R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })");
  EXPECT_EQ(io::Error::os(ENOSPC).kind(), io::ErrorKind::StorageFull);
}

// Expected kinds: std::io::Error::from_raw_os_error(n).kind() of rustc 1.95 on Linux
// (library/std/src/sys/io/error/unix.rs); every other number is Uncategorized.
TEST(CommonError, OsErrorKindsFollowRust) {
  struct Case {
    int code;
    const char* kind;
  };
  // Lists only the numbers that have a kind of their own. The constants are used instead of plain
  // numbers, so each row stays tied to its errno name.
  const Case named[] = {
      {EPERM, "PermissionDenied"},
      {ENOENT, "NotFound"},
      {EINTR, "Interrupted"},
      {E2BIG, "ArgumentListTooLong"},
      {EAGAIN, "WouldBlock"},
      {ENOMEM, "OutOfMemory"},
      {EACCES, "PermissionDenied"},
      {EBUSY, "ResourceBusy"},
      {EEXIST, "AlreadyExists"},
      {EXDEV, "CrossesDevices"},
      {ENOTDIR, "NotADirectory"},
      {EISDIR, "IsADirectory"},
      {EINVAL, "InvalidInput"},
      {ETXTBSY, "ExecutableFileBusy"},
      {EFBIG, "FileTooLarge"},
      {ENOSPC, "StorageFull"},
      {ESPIPE, "NotSeekable"},
      {EROFS, "ReadOnlyFilesystem"},
      {EMLINK, "TooManyLinks"},
      {EPIPE, "BrokenPipe"},
      {EDEADLK, "Deadlock"},
      {ENAMETOOLONG, "InvalidFilename"},
      {ENOSYS, "Unsupported"},
      {ENOTEMPTY, "DirectoryNotEmpty"},
      {ELOOP, "FilesystemLoop"},
      {EOPNOTSUPP, "Unsupported"},
      {EADDRINUSE, "AddrInUse"},
      {EADDRNOTAVAIL, "AddrNotAvailable"},
      {ENETDOWN, "NetworkDown"},
      {ENETUNREACH, "NetworkUnreachable"},
      {ECONNABORTED, "ConnectionAborted"},
      {ECONNRESET, "ConnectionReset"},
      {ENOTCONN, "NotConnected"},
      {ETIMEDOUT, "TimedOut"},
      {ECONNREFUSED, "ConnectionRefused"},
      {EHOSTUNREACH, "HostUnreachable"},
      {EINPROGRESS, "InProgress"},
      {ESTALE, "StaleNetworkFileHandle"},
      {EDQUOT, "QuotaExceeded"},
  };
  // Runs through the whole range and not just the table, so a number that wrongly gains a kind
  // fails as well. Numbers without a row keep the default "Uncategorized"; EIO, which is 5, is one
  // of them.
  for (int code = 1; code <= 133; ++code) {
    std::string expected = "Uncategorized";
    for (const auto& c : named)
      if (c.code == code) expected = c.kind;
    const auto e = io::Error::os(code);
    EXPECT_EQ(std::string(io::kind_name(e.kind())), expected) << "errno " << code;
    // The message is taken from strerror, so the loop follows the wording of the C library. The
    // checks after the loop fix a few complete texts by hand and would notice if both sides
    // changed together.
    EXPECT_EQ(e.debug(), "Os { code: " + std::to_string(code) + ", kind: " + expected + ", message: " +
                             kit::debug(std::string(std::strerror(code))) + " }")
        << "errno " << code;
  }
  EXPECT_EQ(io::Error::os(ELOOP).debug(),
            R"(Os { code: 40, kind: FilesystemLoop, message: "Too many levels of symbolic links" })");
  EXPECT_EQ(io::Error::os(ECONNRESET).debug(),
            R"(Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" })");
  EXPECT_EQ(io::Error::os(EIO).debug(), R"(Os { code: 5, kind: Uncategorized, message: "Input/output error" })");
  // kind_text gives a phrase for readers, whereas kind_name above gives the identifier used in
  // debug output.
  EXPECT_EQ(io::kind_text(io::ErrorKind::FilesystemLoop), "filesystem loop or indirection limit (e.g. symlink loop)");
  EXPECT_EQ(io::kind_text(io::ErrorKind::Uncategorized), "uncategorized error");
}

// Expected texts: rustc 1.95's `{:?}` and `{}` of the error std::fs::read_to_string
// gives for a file that is not UTF-8.
TEST(CommonError, InvalidUtf8IsASimpleMessage) {
  const auto e = io::Error::invalid_utf8();
  // This is a third debug shape beside Os and Custom: it is called Error and has a message field
  // where Custom has an error field. The display text is the message alone, without the kind.
  EXPECT_EQ(e.debug(), R"(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" })");
  EXPECT_EQ(e.to_string(), "stream did not contain valid UTF-8");
  EXPECT_EQ(e.kind(), io::ErrorKind::InvalidData);
  EXPECT_EQ(kit::debug(Umbrella{e}), R"(StdIo(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }))");
}

// Fails every time, so the caller below takes its error path.
std::expected<int, DeviceError> lower() { return std::unexpected(DeviceError::invalid_type()); }

std::expected<int, Umbrella> upper() {
  auto v = lower();
  // The returned value holds a DeviceError while the function promises an Umbrella. The return
  // compiles only because that conversion is implicit; making it explicit would break code written
  // in this way.
  if (!v) return std::unexpected(v.error());  // one step upward
  return *v;
}

TEST(CommonError, ConvertsUpwardInOneStep) {
  auto r = upper();
  ASSERT_FALSE(r);
  // The extra parentheses are needed because the macro would otherwise split its argument at the
  // comma between the template arguments.
  EXPECT_TRUE((r.error().is<kit::Case<"Device", DeviceError>>()));
  // Wrapping leaves the display text as it was, so a message reads the same at either level.
  EXPECT_EQ(r.error().to_string(), "Invalid Type");
}

}  // namespace
}  // namespace common
