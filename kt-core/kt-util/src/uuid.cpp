/*
 * Creates, prints, parses and hashes UUIDs held as 16 bytes in the order of their text. The text
 * has hyphens before bytes 4, 6, 8 and 10; to_string writes them and parse accepts the same layout
 * or 32 bare digits.
 */
#include "kt_util/uuid.hpp"

#include <cstring>

#include "kt_util/password.hpp"

namespace kt_util::uuid {

namespace {
constexpr std::string_view kHex = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Uuid Uuid::v4() {
  Uuid u;
  password::random_bytes(u.bytes.data(), u.bytes.size());
  // Only the top bits are replaced, the rest stay random: 0xFF becomes 0x4F here and 0xBF in byte
  // 8.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  const bool hyphenated = text.size() == 36;
  // With the length settled here, the reads below stay in range: 32 digits plus 4 hyphens use up
  // exactly 36 characters.
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid u;
  std::size_t at = 0;
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    const int hi = hex_value(text[at]), lo = hex_value(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    at += 2;
  }
  return u;
}

std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
  // Random bytes: any eight of them are as good a hash as any.
  std::uint64_t h = 0;
  std::memcpy(&h, u.bytes.data(), sizeof h);
  return static_cast<std::size_t>(h ^ (h >> 32));
}

}  // namespace kt_util::uuid
