// Data: the fixed-capacity buffer of one protocol v1 frame or of one encoded payload.
//
// 4096 bytes inline, a 32-bit length, no heap. It is moved and copied by value;
// a copy takes the bytes up to the length and clears the rest, as does
// from_slice: data() and operator[] reach the whole capacity, so no buffer that
// leaves this module may hold uninitialised or stale bytes (a message built from
// an empty frame holds 4096 zero bytes). Only for_overwrite() scratch buffers,
// which a codec fills at once, skip the clearing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "kit/serde.hpp"
#include "kt_protocol/error.hpp"

namespace kt_protocol::data {

class Data {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // An empty buffer, every byte zero.
  Data() noexcept : bytes_{} {}

  // An empty buffer whose bytes are left as they are, for codecs that fill it
  // at once: it saves clearing 4 KiB per frame on the hot path.
  static Data for_overwrite() noexcept { return Data(Uninitialized{}); }
  Data(const Data& other) noexcept { copy_from(other); }
  Data& operator=(const Data& other) noexcept {
    if (this != &other) copy_from(other);
    return *this;
  }

  // Copies `bytes` into a new buffer (the rest zero); more than 4096 bytes is
  // FromSliceError.
  static std::expected<Data, Error> from_slice(std::span<const std::uint8_t> bytes);

  std::size_t size() const noexcept { return len_; }
  std::uint32_t len() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  static constexpr std::size_t capacity() noexcept { return kCapacity; }

  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  std::span<const std::uint8_t> as_slice() const noexcept { return {bytes_.data(), len_}; }
  std::span<std::uint8_t> as_mut_slice() noexcept { return {bytes_.data(), len_}; }
  const std::uint8_t* begin() const noexcept { return bytes_.data(); }
  const std::uint8_t* end() const noexcept { return bytes_.data() + len_; }

  // Unchecked element access, like a slice index that the caller has bounded.
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }

  // Appends; a full buffer is PushError and leaves the buffer unchanged.
  std::expected<void, Error> push(std::uint8_t byte) noexcept;
  std::expected<void, Error> extend_from_slice(std::span<const std::uint8_t> bytes) noexcept;
  void clear() noexcept { len_ = 0; }

  // Turns a buffer holding a COBS-framed payload (ending with its 0x00) into a
  // whole protocol v1 frame addressed to `device_id` with `command` and message
  // id 0. A payload over 4085 bytes is BufferFull and no frame is produced.
  // Defined with the frame codec (protocol/v1).
  std::expected<Data, Error> to_v1_protocol(std::uint8_t device_id, std::uint16_t command) &&;
  std::expected<Data, Error> to_v1_protocol(std::uint8_t device_id, std::uint16_t command) const&;

  // For codecs that write straight into the storage: the whole capacity, and
  // the length to set afterwards (at most kCapacity).
  std::uint8_t* storage() noexcept { return bytes_.data(); }
  void set_size(std::size_t n) noexcept { len_ = static_cast<std::uint32_t>(n <= kCapacity ? n : kCapacity); }

  friend bool operator==(const Data& a, const Data& b) noexcept;

 private:
  struct Uninitialized {};
  explicit Data(Uninitialized) noexcept {}
  void copy_from(const Data& other) noexcept;

  std::uint32_t len_ = 0;
  std::array<std::uint8_t, kCapacity> bytes_;
};

}  // namespace kt_protocol::data

namespace kt_protocol {
using data::Data;
}  // namespace kt_protocol

// Debug form "Data([1, 255, 3])"; JSON form an array of byte values.
template <>
struct kit::Codec<kt_protocol::data::Data> {
  static kit::Status read(const kit::Value& v, kt_protocol::data::Data& out);
  static kit::Value write(const kt_protocol::data::Data& d);
  static void debug(std::string& out, const kt_protocol::data::Data& d);
};
