// A text of at most N bytes stored inline (no heap): device names and kind names,
// whose 32-byte limit is a hard limit of the device record.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kit/serde.hpp"

namespace common::device {

template <std::size_t N>
class ArrayString {
 public:
  static constexpr std::size_t kCapacity = N;

  constexpr ArrayString() = default;

  // The text, or nothing when it is longer than N bytes.
  static constexpr std::optional<ArrayString> from(std::string_view text) {
    ArrayString s;
    if (!s.try_set(text)) return std::nullopt;
    return s;
  }

  // Replaces the text when it fits; otherwise leaves it unchanged and returns false.
  constexpr bool try_set(std::string_view text) {
    if (text.size() > N) return false;
    for (std::size_t i = 0; i < text.size(); ++i) bytes_[i] = text[i];
    len_ = text.size();
    return true;
  }
  constexpr void clear() { len_ = 0; }

  constexpr std::string_view view() const { return {bytes_.data(), len_}; }
  std::string str() const { return std::string(view()); }
  constexpr std::size_t size() const { return len_; }
  constexpr bool empty() const { return len_ == 0; }
  static constexpr std::size_t capacity() { return N; }

  friend constexpr bool operator==(const ArrayString& a, const ArrayString& b) { return a.view() == b.view(); }
  friend constexpr bool operator==(const ArrayString& a, std::string_view b) { return a.view() == b; }

 private:
  std::array<char, N> bytes_{};
  std::size_t len_ = 0;
};

}  // namespace common::device

namespace kit {

// JSON: a string; a longer one fails with
// "invalid length 33, expected a string no more than 32 bytes long".
template <std::size_t N>
struct Codec<common::device::ArrayString<N>> {
  static Status read(const Value& v, common::device::ArrayString<N>& out) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    const std::string& s = v.as_string();
    if (!out.try_set(s))
      return std::unexpected(
          invalid_length(s.size(), "a string no more than " + std::to_string(N) + " bytes long"));
    return {};
  }
  static Value write(const common::device::ArrayString<N>& s) { return Value(s.view()); }
  static void debug(std::string& out, const common::device::ArrayString<N>& s) { debug_string(out, s.view()); }
};

}  // namespace kit
