/*
 * Implements a fixed-capacity byte buffer and its JSON and debug forms. A length marks the bytes
 * in use; copying and building from a slice also zero the rest, while appending writes only after
 * the current length. Input that does not fit is refused whole, never truncated.
 */
#include "kt_protocol/data.hpp"

#include <algorithm>
#include <cstring>

namespace kt_protocol::data {

void Data::copy_from(const Data& other) noexcept {
  len_ = other.len_;
  std::memcpy(bytes_.data(), other.bytes_.data(), len_);
  // The source may be a for_overwrite() buffer whose tail was never written;
  // copying only its length would leave this buffer's tail uninitialised.
  std::memset(bytes_.data() + len_, 0, kCapacity - len_);
}

std::expected<Data, Error> Data::from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kCapacity) return std::unexpected(Error::from_slice_error());
  // The new buffer starts unwritten, so the copy and the memset below must together cover all
  // kCapacity bytes.
  auto d = for_overwrite();
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(d.bytes_.data(), bytes.data(), bytes.size());
  std::memset(d.bytes_.data() + bytes.size(), 0, kCapacity - bytes.size());
  d.len_ = static_cast<std::uint32_t>(bytes.size());
  return d;
}

std::expected<void, Error> Data::push(std::uint8_t byte) noexcept {
  if (len_ >= kCapacity) return std::unexpected(Error::push_error());
  bytes_[len_++] = byte;
  return {};
}

std::expected<void, Error> Data::extend_from_slice(std::span<const std::uint8_t> bytes) noexcept {
  // Comparing with the free space avoids an overflow in the addition; len_ never exceeds
  // kCapacity, so the subtraction cannot wrap.
  if (bytes.size() > kCapacity - len_) return std::unexpected(Error::push_error());
  if (!bytes.empty()) std::memcpy(bytes_.data() + len_, bytes.data(), bytes.size());
  len_ += static_cast<std::uint32_t>(bytes.size());
  return {};
}

// The length test comes first because std::equal takes no end for b.
bool operator==(const Data& a, const Data& b) noexcept {
  return a.len_ == b.len_ && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace kt_protocol::data

kit::Status kit::Codec<kt_protocol::data::Data>::read(const kit::Value& v, kt_protocol::data::Data& out) {
  if (!v.is_array()) return std::unexpected(kit::invalid_type(v, "a sequence"));
  const auto& items = v.as_array();
  if (items.size() > kt_protocol::data::Data::kCapacity)
    return std::unexpected(kit::invalid_length(items.size(), "a sequence of at most 4096 bytes"));
  // Items collect in a local, so a bad element leaves out unchanged. The size check above means
  // push cannot run out of room.
  kt_protocol::data::Data d;
  for (const auto& item : items) {
    std::uint8_t b = 0;
    if (auto s = kit::Codec<std::uint8_t>::read(item, b); !s) return s;
    (void)d.push(b);
  }
  out = d;
  return {};
}

kit::Value kit::Codec<kt_protocol::data::Data>::write(const kt_protocol::data::Data& d) {
  kit::Array a;
  a.reserve(d.size());
  for (std::uint8_t b : d) a.emplace_back(static_cast<std::uint64_t>(b));
  return kit::Value(std::move(a));
}

void kit::Codec<kt_protocol::data::Data>::debug(std::string& out, const kt_protocol::data::Data& d) {
  out += "Data([";
  bool first = true;
  for (std::uint8_t b : d) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(b);
  }
  out += "])";
}
