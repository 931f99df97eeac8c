// The time-server client. The controller connects to the configured "host:port", sends
// nothing, reads until the server closes the connection and reads everything it got as
// one Datetime JSON document (white space around it allowed, nothing else).
//
// The exchange is bounded: it gives up after `timeout` (resolving, connecting and reading
// together) and when the answer grows past `read_cap` bytes, so a server that accepts
// and never closes cannot hold its caller for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kt_app_lib/state/datetime.hpp"

namespace kt_app_lib::state::app::datetime {

struct PingOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  std::size_t read_cap = 64 * 1024;
};

// The Datetime, or the text of what went wrong:
// - the address does not resolve: the resolution error's text, or "could not resolve to
//   any address" when it resolves to nothing;
// - no address connects: the last connection error's text;
// - reading fails: "Failed to read from time server";
// - the answer is longer than the cap: "Failed to read from time server: the answer is
//   longer than <cap> bytes";
// - the time is up: "Timed out after <n> ms waiting for the time server";
// - the answer is not a Datetime: the JSON reader's error text.
using PingAnswer = std::expected<Datetime, std::string>;
boost::asio::awaitable<PingAnswer> ping_time_server(std::string address, PingOptions options = {});

}  // namespace kt_app_lib::state::app::datetime
