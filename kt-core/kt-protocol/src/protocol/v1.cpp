/*
 * Builds and parses frames made of an 11-byte header and a payload that ends at its first zero.
 * Two-byte header fields are stored as three nonzero bytes, so a command or checksum cannot look
 * like the end marker. Encoding shifts the payload up inside its own buffer and fills the header
 * in front of it; parsing finds the start byte, checks the sum and keeps offsets into a copy of
 * the input. Both directions share the same field and checksum functions.
 */
#include "kt_protocol/protocol/v1.hpp"

#include <cstring>

namespace kt_protocol::protocol::v1 {

namespace {

// Zero becomes 1 and a real 1 stays 1; the flag byte tells the two apart.
std::uint8_t substitute(std::uint8_t b) noexcept { return b <= 1 ? 1 : b; }

}  // namespace

// For 256, hi is 1 and lo is 0, giving 05 01 01: the base bit 0x01 plus 0x04 for the zero low
// byte.
void encode_field(std::uint16_t value, std::uint8_t out[3]) noexcept {
  const auto hi = static_cast<std::uint8_t>(value >> 8);
  const auto lo = static_cast<std::uint8_t>(value & 0xFF);
  out[0] = static_cast<std::uint8_t>(0x01 | (hi == 0 ? 0x02 : 0) | (lo == 0 ? 0x04 : 0));
  out[1] = substitute(hi);
  out[2] = substitute(lo);
}

// The tests for > 0 keep a raw zero in malformed input from wrapping to 255.
std::uint16_t decode_field(const std::uint8_t in[3]) noexcept {
  std::uint8_t hi = in[1];
  std::uint8_t lo = in[2];
  if ((in[0] & 0x02) && hi > 0) --hi;
  if ((in[0] & 0x04) && lo > 0) --lo;
  return static_cast<std::uint16_t>(hi * 256 + lo);
}

std::uint16_t checksum(std::span<const std::uint8_t> frame) noexcept {
  std::uint32_t sum = 0;
  const std::size_t head = frame.size() < 5 ? frame.size() : 5;
  for (std::size_t i = 0; i < head; ++i) {
    // A zero within the first five bytes ends the sum at once, and the payload is then not added
    // either.
    if (frame[i] == 0) return static_cast<std::uint16_t>(sum);
    sum += frame[i];
  }
  // Offsets 5 to 10 (message id and checksum) are not summed.
  if (frame.size() <= kHeaderLen) return static_cast<std::uint16_t>(sum);
  const auto* payload = frame.data() + kHeaderLen;
  const std::size_t rest = frame.size() - kHeaderLen;
  const auto* zero = static_cast<const std::uint8_t*>(std::memchr(payload, 0x00, rest));
  const std::size_t n = zero ? static_cast<std::size_t>(zero - payload) : rest;
  // A 32-bit accumulator cannot overflow within 4096 bytes; reduced to 16 bits at the end.
  for (std::size_t i = 0; i < n; ++i) sum += payload[i];
  return static_cast<std::uint16_t>(sum);
}

std::expected<CommandV1, Error> parse_command(std::span<const std::uint8_t> bytes) {
  const auto* begin = bytes.data();
  const auto* start = static_cast<const std::uint8_t*>(
      bytes.empty() ? nullptr : std::memchr(begin, kStartByte, bytes.size()));
  if (start == nullptr) return std::unexpected(Error::parsing(ParsingError::MissingAll));

  const std::size_t i = static_cast<std::size_t>(start - begin);
  const std::size_t l = bytes.size() - i;
  if (l == 1) return std::unexpected(Error::parsing(ParsingError::MissingId));
  if (l == 2) return std::unexpected(Error::parsing(ParsingError::MissingCommand));
  if (l <= 5) return std::unexpected(Error::parsing(ParsingError::MissingMessageId));
  if (l <= 10) return std::unexpected(Error::parsing(ParsingError::MissingAll));
  if (l == kHeaderLen) return std::unexpected(Error::parsing(ParsingError::MissingEndMarker));

  Markers markers;
  markers.device_id = start[1];
  markers.command = decode_field(start + 2);
  markers.message_id = decode_field(start + 5);
  // Offsets 8 to 10 hold the checksum field.
  const std::uint16_t expected_sum = decode_field(start + 8);

  const auto* payload = start + kHeaderLen;
  const auto* zero = static_cast<const std::uint8_t*>(std::memchr(payload, 0x00, l - kHeaderLen));
  if (zero == nullptr) return std::unexpected(Error::parsing(ParsingError::MissingEndMarker));
  const std::size_t frame_end = static_cast<std::size_t>(zero - begin) + 1;
  markers.payload_marker = {i + kHeaderLen, frame_end};

  if (checksum(bytes.subspan(i, frame_end - i)) != expected_sum)
    return std::unexpected(Error::parsing(ParsingError::BadChecksum));

  // The whole input is copied, leading noise included, because payload_marker counts from its
  // start. Size is checked only here, so a damaged frame in an oversized input reports its frame
  // error first.
  auto buffer = Data::from_slice(bytes);
  if (!buffer) return std::unexpected(buffer.error());
  return CommandV1{markers, std::move(*buffer)};
}

}  // namespace kt_protocol::protocol::v1

namespace kt_protocol::data {

std::expected<Data, Error> Data::to_v1_protocol(std::uint8_t device_id, std::uint16_t command) && {
  using namespace kt_protocol::protocol::v1;
  // Checked once up front so that a failure leaves no half-built frame behind.
  if (len_ > kMaxPayloadLen) return std::unexpected(Error::buffer_full());
  // The ranges overlap, hence memmove. The payload must already carry its closing zero, as none is
  // added here.
  std::memmove(bytes_.data() + kHeaderLen, bytes_.data(), len_);
  len_ += kHeaderLen;
  bytes_[0] = kStartByte;
  bytes_[1] = device_id;
  encode_field(command, bytes_.data() + 2);
  encode_field(0, bytes_.data() + 5);  // message id
  encode_field(0, bytes_.data() + 8);  // placeholder, not summed
  if (len_ < kHeaderLen) return std::unexpected(Error::out_of_bounds());
  // Runs last because the sum needs the final start byte, device id, command and payload.
  encode_field(checksum(as_slice()), bytes_.data() + 8);
  return std::move(*this);
}

// The copy is a temporary, so this call picks the overload above and leaves the original
// untouched.
std::expected<Data, Error> Data::to_v1_protocol(std::uint8_t device_id, std::uint16_t command) const& {
  return Data(*this).to_v1_protocol(device_id, command);
}

}  // namespace kt_protocol::data
