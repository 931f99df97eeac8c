// The compact binary form of command payloads, with COBS framing.
//
// A payload value is the concatenation of its parts, with no names or tags:
//   u8, i8, a one-byte enumeration code   1 byte
//   bool                                  1 byte, 0 or 1
//   u16 / u32 / u64                       LEB128 varint, at most 3 / 5 / 10 bytes
//   i16 / i32 / i64                       zigzag, then the unsigned varint
//   f32 / f64                             IEEE 754, little-endian
//   std::optional<T>                      0, or 1 and the value
//   Text<N>, std::string, string_view     varint byte count, then the UTF-8 bytes
//   std::vector<T>                        varint count (u32), then the elements
//   std::array<T, N>                      the N elements, no count
//   a record (kit_record())               its fields in declaration order
//
// Records are not written by hand: Binary<T> walks the field list of kit_record(),
// so one declaration gives the binary writer and reader (and, through kit/serde.hpp,
// the JSON reader, writer and debug text). A type with a wire form of its own
// specialises Binary<T> with min_size, encode(W&, const T&) and decode(Reader&, T&).
//
// Framing: the writer COBS-stuffs while it writes into a Data and closes with one
// 0x00 delimiter. A final run of exactly 254 non-zero bytes is written as
// FF <254 bytes> 01 (the block code of the empty block that follows is kept);
// the reader accepts that form and the one without the trailing 01.
//
// Safety of the reader: it never reads past its input, never allocates more
// elements than the remaining input could hold, and ignores bytes after the value.
// No I/O, no threads, no state beyond one call.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kt_protocol/data.hpp"
#include "kt_protocol/error.hpp"
#include "kt_protocol/text.hpp"

namespace kt_protocol::postcard {

using Status = std::expected<void, Error>;

// ---- writers ------------------------------------------------------------------

// Plain compact bytes, for tests and tools.
class VecWriter {
 public:
  explicit VecWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint8_t b) { out_.push_back(b); }

 private:
  std::vector<std::uint8_t>& out_;
};

// COBS-stuffs the compact bytes straight into a Data (one pass, no heap). After
// the buffer fills, further bytes are dropped and finish() reports
// SerializeBufferFull; the output (final block code and 0x00 delimiter included)
// must fit in Data::kCapacity.
class CobsWriter {
 public:
  explicit CobsWriter(Data& out) noexcept : out_(out), buf_(out.storage()) { out_.clear(); }

  void put(std::uint8_t b) noexcept {
    if (full_) return;
    if (b == 0) {
      close_block();
      return;
    }
    if (pos_ >= kCap) {
      full_ = true;
      return;
    }
    buf_[pos_++] = b;
    if (++code_ == 0xFF) close_block();
  }

  // Writes the last block code and the delimiter and sets the Data's length.
  Status finish() noexcept {
    if (!full_) {
      buf_[code_at_] = code_;
      if (pos_ >= kCap) full_ = true;
    }
    if (full_) {
      out_.clear();
      return std::unexpected(Error::SerializeBufferFull);
    }
    buf_[pos_++] = 0x00;
    out_.set_size(pos_);
    return {};
  }

 private:
  static constexpr std::size_t kCap = Data::kCapacity;

  void close_block() noexcept {
    buf_[code_at_] = code_;
    if (pos_ >= kCap) {
      full_ = true;
      return;
    }
    code_at_ = pos_++;
    code_ = 1;
  }

  Data& out_;
  std::uint8_t* buf_;
  std::size_t code_at_ = 0;  // where the code of the open block goes
  std::size_t pos_ = 1;      // next free byte
  std::uint8_t code_ = 1;    // 1 + bytes in the open block
  bool full_ = false;
};

// ---- reader ---------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) noexcept : p_(in.data()), end_(in.data() + in.size()) {}

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  Status byte(std::uint8_t& out) noexcept {
    if (p_ == end_) return std::unexpected(Error::DeserializeUnexpectedEnd);
    out = *p_++;
    return {};
  }
  // The next n bytes, which stay in the input (views into it are valid as long as it is).
  Status take(std::size_t n, const std::uint8_t*& out) noexcept {
    if (n > remaining()) return std::unexpected(Error::DeserializeUnexpectedEnd);
    out = p_;
    p_ += n;
    return {};
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// ---- varints ----------------------------------------------------------------------

template <class W, class U>
void write_varint(W& w, U value) {
  static_assert(std::is_unsigned_v<U>);
  while (value >= 0x80) {
    w.put(static_cast<std::uint8_t>(value | 0x80));
    value = static_cast<U>(value >> 7);
  }
  w.put(static_cast<std::uint8_t>(value));
}

// At most ceil(bits/7) bytes; the last one may only carry the bits that are left
// (a u16's third byte is at most 3), else DeserializeBadVarint.
template <class U>
Status read_varint(Reader& r, U& out) {
  static_assert(std::is_unsigned_v<U>);
  constexpr std::size_t kBits = sizeof(U) * 8;
  constexpr std::size_t kMax = (kBits + 6) / 7;
  constexpr unsigned kLastMax = (1u << (kBits - 7 * (kMax - 1))) - 1;
  U value = 0;
  for (std::size_t i = 0; i < kMax; ++i) {
    std::uint8_t b = 0;
    if (auto s = r.byte(b); !s) return s;
    value = static_cast<U>(value | (static_cast<U>(b & 0x7F) << (7 * i)));
    if ((b & 0x80) == 0) {
      if (i == kMax - 1 && b > kLastMax) return std::unexpected(Error::DeserializeBadVarint);
      out = value;
      return {};
    }
  }
  return std::unexpected(Error::DeserializeBadVarint);
}

// ---- the walker -------------------------------------------------------------------

template <class T>
struct Binary;  // specialised below and by types with a wire form of their own

// The fewest bytes a value of T takes on the wire; bounds list allocations.
template <class T>
inline constexpr std::size_t min_size_v = Binary<T>::min_size;

template <class T>
concept Encodable = requires { Binary<T>::min_size; };

template <>
struct Binary<std::uint8_t> {
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, std::uint8_t v) { w.put(v); }
  static Status decode(Reader& r, std::uint8_t& v) { return r.byte(v); }
};

template <>
struct Binary<std::int8_t> {
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, std::int8_t v) { w.put(static_cast<std::uint8_t>(v)); }
  static Status decode(Reader& r, std::int8_t& v) {
    std::uint8_t b = 0;
    if (auto s = r.byte(b); !s) return s;
    v = static_cast<std::int8_t>(b);
    return {};
  }
};

template <>
struct Binary<bool> {
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, bool v) { w.put(v ? 1 : 0); }
  static Status decode(Reader& r, bool& v) {
    std::uint8_t b = 0;
    if (auto s = r.byte(b); !s) return s;
    if (b > 1) return std::unexpected(Error::DeserializeBadBool);
    v = b == 1;
    return {};
  }
};

template <class U>
  requires(std::is_same_v<U, std::uint16_t> || std::is_same_v<U, std::uint32_t> ||
           std::is_same_v<U, std::uint64_t>)
struct Binary<U> {
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, U v) { write_varint(w, v); }
  static Status decode(Reader& r, U& v) { return read_varint(r, v); }
};

template <class I>
  requires(std::is_same_v<I, std::int16_t> || std::is_same_v<I, std::int32_t> ||
           std::is_same_v<I, std::int64_t>)
struct Binary<I> {
  using U = std::make_unsigned_t<I>;
  static constexpr std::size_t min_size = 1;
  // 0, -1, 1, -2, ... become 0, 1, 2, 3, ...
  static constexpr U zigzag(I v) {
    return static_cast<U>((static_cast<U>(v) << 1) ^ static_cast<U>(v < 0 ? ~U{0} : U{0}));
  }
  static constexpr I unzigzag(U u) { return static_cast<I>((u >> 1) ^ (~(u & 1) + 1)); }
  template <class W>
  static void encode(W& w, I v) { write_varint(w, zigzag(v)); }
  static Status decode(Reader& r, I& v) {
    U u = 0;
    if (auto s = read_varint(r, u); !s) return s;
    v = unzigzag(u);
    return {};
  }
};

namespace detail {
template <class W, class U>
void put_le(W& w, U bits) {
  for (std::size_t i = 0; i < sizeof(U); ++i) w.put(static_cast<std::uint8_t>(bits >> (8 * i)));
}
template <class U>
Status take_le(Reader& r, U& bits) {
  const std::uint8_t* p = nullptr;
  if (auto s = r.take(sizeof(U), p); !s) return s;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | (static_cast<U>(p[i]) << (8 * i)));
  bits = v;
  return {};
}
}  // namespace detail

template <>
struct Binary<float> {
  static constexpr std::size_t min_size = 4;
  template <class W>
  static void encode(W& w, float v) { detail::put_le(w, std::bit_cast<std::uint32_t>(v)); }
  static Status decode(Reader& r, float& v) {
    std::uint32_t bits = 0;
    if (auto s = detail::take_le(r, bits); !s) return s;
    v = std::bit_cast<float>(bits);
    return {};
  }
};

template <>
struct Binary<double> {
  static constexpr std::size_t min_size = 8;
  template <class W>
  static void encode(W& w, double v) { detail::put_le(w, std::bit_cast<std::uint64_t>(v)); }
  static Status decode(Reader& r, double& v) {
    std::uint64_t bits = 0;
    if (auto s = detail::take_le(r, bits); !s) return s;
    v = std::bit_cast<double>(bits);
    return {};
  }
};

template <Encodable T>
struct Binary<std::optional<T>> {
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, const std::optional<T>& v) {
    if (!v) {
      w.put(0);
      return;
    }
    w.put(1);
    Binary<T>::encode(w, *v);
  }
  static Status decode(Reader& r, std::optional<T>& v) {
    std::uint8_t tag = 0;
    if (auto s = r.byte(tag); !s) return s;
    if (tag == 0) {
      v.reset();
      return {};
    }
    if (tag != 1) return std::unexpected(Error::DeserializeBadOption);
    v.emplace();
    return Binary<T>::decode(r, *v);
  }
};

// Lengths and counts are usize on the device side, which is 32 bits wide there.
template <class W>
void write_length(W& w, std::size_t n) {
  write_varint(w, static_cast<std::uint32_t>(n));
}
inline Status read_length(Reader& r, std::size_t& n) {
  std::uint32_t v = 0;
  if (auto s = read_varint(r, v); !s) return s;
  n = v;
  return {};
}

template <Encodable T>
struct Binary<std::vector<T>> {
  static_assert(min_size_v<T> > 0, "list elements must take at least one byte");
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, const std::vector<T>& v) {
    write_length(w, v.size());
    for (const auto& item : v) Binary<T>::encode(w, item);
  }
  static Status decode(Reader& r, std::vector<T>& v) {
    std::size_t count = 0;
    if (auto s = read_length(r, count); !s) return s;
    v.clear();
    // A hostile count costs no memory: reserve only what the input can hold.
    // The elements themselves are still read one by one, so the first error in
    // the input is the one reported.
    const std::size_t fits = r.remaining() / min_size_v<T>;
    v.reserve(count < fits ? count : fits);
    for (std::size_t i = 0; i < count; ++i) {
      T item{};
      if (auto s = Binary<T>::decode(r, item); !s) return s;
      v.push_back(std::move(item));
    }
    return {};
  }
};

template <Encodable T, std::size_t N>
struct Binary<std::array<T, N>> {
  static constexpr std::size_t min_size = N * min_size_v<T>;
  template <class W>
  static void encode(W& w, const std::array<T, N>& v) {
    for (const auto& item : v) Binary<T>::encode(w, item);
  }
  static Status decode(Reader& r, std::array<T, N>& v) {
    for (auto& item : v)
      if (auto s = Binary<T>::decode(r, item); !s) return s;
    return {};
  }
};

namespace detail {
template <class W>
void put_text(W& w, std::string_view s) {
  write_length(w, s.size());
  for (char c : s) w.put(static_cast<std::uint8_t>(c));
}
// The text's bytes, checked for UTF-8, as a view into the input.
Status take_text(Reader& r, std::string_view& out);
}  // namespace detail

// A text longer than its capacity is refused by the text type itself, which the
// serializer reports as its custom deserialization error.
template <std::size_t N>
struct Binary<Text<N>> {
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, const Text<N>& v) { detail::put_text(w, v.view()); }
  static Status decode(Reader& r, Text<N>& v) {
    std::string_view s;
    if (auto st = detail::take_text(r, s); !st) return st;
    auto t = Text<N>::from(s);
    if (!t) return std::unexpected(Error::SerdeDeCustom);
    v = *t;
    return {};
  }
};

template <>
struct Binary<std::string> {
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, const std::string& v) { detail::put_text(w, v); }
  static Status decode(Reader& r, std::string& v) {
    std::string_view s;
    if (auto st = detail::take_text(r, s); !st) return st;
    v.assign(s);
    return {};
  }
};

// Borrowed text: decoding yields a view into the input buffer, which must outlive it.
template <>
struct Binary<std::string_view> {
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, std::string_view v) { detail::put_text(w, v); }
  static Status decode(Reader& r, std::string_view& v) { return detail::take_text(r, v); }
};

// One-byte enumeration codes; a code without a variant is refused by the
// enumeration, which the serializer reports as its custom deserialization error.
template <kit::DescribedEnum E>
  requires(sizeof(std::underlying_type_t<E>) == 1)
struct Binary<E> {
  static constexpr std::size_t min_size = 1;
  template <class W>
  static void encode(W& w, E v) { w.put(static_cast<std::uint8_t>(v)); }
  static Status decode(Reader& r, E& v) {
    std::uint8_t b = 0;
    if (auto s = r.byte(b); !s) return s;
    auto e = kit::enum_from_integer<E>(static_cast<std::int64_t>(static_cast<std::underlying_type_t<E>>(b)));
    if (!e) return std::unexpected(Error::SerdeDeCustom);
    v = *e;
    return {};
  }
};

// Records: their fields in declaration order.
template <kit::Described T>
struct Binary<T> {
  static constexpr std::size_t min_size = [] {
    std::size_t n = 0;
    kit::for_each_field<T>([&](const auto& f, auto) {
      n += min_size_v<typename std::remove_cvref_t<decltype(f)>::value_type>;
    });
    return n;
  }();
  template <class W>
  static void encode(W& w, const T& v) {
    kit::for_each_field<T>([&](const auto& f, auto) {
      Binary<typename std::remove_cvref_t<decltype(f)>::value_type>::encode(w, f.get(v));
    });
  }
  static Status decode(Reader& r, T& v) {
    std::optional<Error> failed;
    kit::all_fields<T>([&](const auto& f, auto) {
      auto status = Binary<typename std::remove_cvref_t<decltype(f)>::value_type>::decode(r, f.get(v));
      if (!status) failed = status.error();
      return !failed;
    });
    if (failed) return std::unexpected(*failed);
    return {};
  }
};

// ---- entry points -------------------------------------------------------------------

// The compact bytes of a value, without framing.
template <Encodable T>
std::vector<std::uint8_t> to_vec(const T& value) {
  std::vector<std::uint8_t> out;
  VecWriter w(out);
  Binary<T>::encode(w, value);
  return out;
}

// Reads a value from compact bytes; bytes after it are ignored.
template <Encodable T>
std::expected<T, Error> from_bytes(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  T value{};
  if (auto s = Binary<T>::decode(r, value); !s) return std::unexpected(s.error());
  return value;
}

// Writes a value COBS-framed into `out`, 0x00 delimiter included. On
// SerializeBufferFull `out` is left empty.
template <Encodable T>
Status to_cobs(const T& value, Data& out) noexcept {
  CobsWriter w(out);
  Binary<T>::encode(w, value);
  return w.finish();
}

template <Encodable T>
std::expected<Data, Error> to_cobs(const T& value) {
  auto out = Data::for_overwrite();
  if (auto s = to_cobs(value, out); !s) return std::unexpected(s.error());
  return out;
}

// COBS-frames raw bytes into `out` (the 0x00 delimiter included).
Status cobs_encode(std::span<const std::uint8_t> bytes, Data& out) noexcept;

// Undoes COBS in place, up to the first 0x00 (or the end) of `buf`; returns the
// decoded length (the decoded bytes start at buf[0]). A block that runs past the
// end is DeserializeBadEncoding.
std::expected<std::size_t, Error> cobs_decode_in_place(std::span<std::uint8_t> buf) noexcept;

// COBS-decodes `buf` in place and reads a value from it. Borrowed texts in the
// value point into `buf`.
template <Encodable T>
std::expected<T, Error> from_bytes_cobs(std::span<std::uint8_t> buf) {
  auto n = cobs_decode_in_place(buf);
  if (!n) return std::unexpected(n.error());
  return from_bytes<T>(std::span<const std::uint8_t>(buf.data(), *n));
}

}  // namespace kt_protocol::postcard
