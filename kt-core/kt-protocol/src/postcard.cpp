#include "kt_protocol/postcard.hpp"

#include <cstring>

namespace kt_protocol {

bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;       // no overlong forms
      else if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;       // no overlong forms
      else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

}  // namespace kt_protocol

namespace kt_protocol::postcard {

namespace detail {

Status take_text(Reader& r, std::string_view& out) {
  std::size_t len = 0;
  if (auto s = read_length(r, len); !s) return s;
  const std::uint8_t* p = nullptr;
  if (auto s = r.take(len, p); !s) return s;
  if (!is_valid_utf8(std::span<const std::uint8_t>(p, len))) return std::unexpected(Error::DeserializeBadUtf8);
  out = std::string_view(reinterpret_cast<const char*>(p), len);
  return {};
}

}  // namespace detail

Status cobs_encode(std::span<const std::uint8_t> bytes, Data& out) noexcept {
  CobsWriter w(out);
  for (std::uint8_t b : bytes) w.put(b);
  return w.finish();
}

std::expected<std::size_t, Error> cobs_decode_in_place(std::span<std::uint8_t> buf) noexcept {
  const auto* zero = static_cast<const std::uint8_t*>(buf.empty() ? nullptr : std::memchr(buf.data(), 0, buf.size()));
  const std::size_t end = zero ? static_cast<std::size_t>(zero - buf.data()) : buf.size();

  // The write index never passes the read index (each block's code byte is
  // consumed before its data is moved down), so decoding in place is safe.
  std::size_t src = 0;
  std::size_t dst = 0;
  while (src < end) {
    const std::size_t code = buf[src];
    if (src + code > end) return std::unexpected(Error::DeserializeBadEncoding);
    ++src;
    const std::size_t len = code - 1;
    // Payload blocks are mostly a few bytes long (every zero ends one), where a
    // plain loop beats a call to memmove.
    if (len >= 32) {
      std::memmove(buf.data() + dst, buf.data() + src, len);
    } else {
      for (std::size_t k = 0; k < len; ++k) buf[dst + k] = buf[src + k];
    }
    src += len;
    dst += len;
    // A block shorter than 254 data bytes stands for its bytes and a zero,
    // except at the very end, where the zero is the delimiter's.
    if (code != 0xFF && src < end) buf[dst++] = 0;
  }
  return dst;
}

}  // namespace kt_protocol::postcard
