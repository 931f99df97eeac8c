// Socket addresses from text ("host:port"), resolved without blocking.
//
// The text is "ip:port", "[ipv6]:port" or "name:port". A numeric address needs no
// resolver; a host name (letters, digits, '-' and '.', at most 253 characters) is looked
// up by the system resolver on Asio's resolver thread. Any other host text is refused as
// InvalidInput "invalid socket address" without a lookup, as is text without a colon; a
// port that is not a number from 0 to 65535 is InvalidInput "invalid port value".
// A name that resolves to nothing gives an empty list: each caller words that itself.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/io.hpp"

namespace kt_util::network {

boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, common::io::Error>>
resolve_socket_address(std::string address);

}  // namespace kt_util::network
