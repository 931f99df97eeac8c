// Text<N>: a UTF-8 text of at most N bytes, stored inline (no heap).
//
// Payload texts have a fixed capacity on the wire (32 bytes for names, 16 for a
// MasterFlex serial number); holding them in a type with that capacity means an
// over-long text is refused where it enters (JSON, the binary reader, from(),
// try_set()) instead of being cut somewhere later. The device identity keeps its name
// and kind name in the same type, so a name travels from a request into a device and
// into a frame without being copied into another representation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/serde.hpp"

namespace kt_protocol {

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept {
  return is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

template <std::size_t N>
class Text {
  static_assert(N > 0 && N <= 255, "Text capacity is one length byte");

 public:
  static constexpr std::size_t kCapacity = N;

  constexpr Text() = default;

  // None when `s` is longer than N bytes or not UTF-8.
  static std::optional<Text> from(std::string_view s) {
    if (s.size() > N || !is_valid_utf8(s)) return std::nullopt;
    Text t;
    t.try_set(s);
    return t;
  }

  // Replaces the text when it fits (at most N bytes, UTF-8); otherwise leaves it
  // unchanged and returns false.
  bool try_set(std::string_view s) noexcept {
    if (s.size() > N || !is_valid_utf8(s)) return false;
    for (std::size_t i = 0; i < s.size(); ++i) buf_[i] = s[i];
    len_ = static_cast<std::uint8_t>(s.size());
    return true;
  }
  void clear() noexcept { len_ = 0; }

  std::string_view view() const noexcept { return {buf_.data(), len_}; }
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  static constexpr std::size_t capacity() noexcept { return N; }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::array<char, N> buf_{};
  std::uint8_t len_ = 0;
};

}  // namespace kt_protocol

// JSON: a string; longer than N bytes fails with
// "invalid length 33, expected a string no more than 32 bytes long".
template <std::size_t N>
struct kit::Codec<kt_protocol::Text<N>> {
  static kit::Status read(const kit::Value& v, kt_protocol::Text<N>& out) {
    if (!v.is_string()) return std::unexpected(kit::invalid_type(v, "a string"));
    const std::string& s = v.as_string();
    auto t = kt_protocol::Text<N>::from(s);
    if (!t)
      return std::unexpected(
          kit::invalid_length(s.size(), "a string no more than " + std::to_string(N) + " bytes long"));
    out = *t;
    return {};
  }
  static kit::Value write(const kt_protocol::Text<N>& t) { return kit::Value(t.view()); }
  static void debug(std::string& out, const kt_protocol::Text<N>& t) { kit::debug_string(out, t.view()); }
};
