/*
 * Cuts a received byte stream into units ending in 00 0D 0A and sorts them into data frames and
 * log lines; outgoing frames get a single 0A appended.
 */
#include "kt_bg/comm/serial/codec.hpp"

#include <algorithm>
#include <array>

namespace kt_bg::comm::serial::codec {
namespace {
constexpr std::array<std::uint8_t, 3> kTerminator{0x00, 0x0D, 0x0A};
constexpr std::uint8_t kFrameStart = 0x01;
constexpr std::uint8_t kLogStart = '[';
}  // namespace

std::optional<Batch> ProtocolV1Codec::decode(std::vector<std::uint8_t>& buffer, Instant now) {
  Batch batch{{}, now};
  auto consumed = buffer.begin();
  while (buffer.end() - consumed >= 3) {
    auto term = std::search(consumed, buffer.end(), kTerminator.begin(), kTerminator.end());
    if (term == buffer.end()) break;
    const auto unit_end = term + kTerminator.size();
    // Bytes before the first marker are dropped, and a unit without a marker is dropped whole: 55
    // 01 02 00 0D 0A gives Data 01 02 00 0D 0A, terminator included.
    const auto start = std::find_if(consumed, unit_end, [](std::uint8_t b) { return b == kFrameStart || b == kLogStart; });
    if (start != unit_end) {
      std::vector<std::uint8_t> unit(start, unit_end);
      if (*start == kFrameStart) batch.messages.emplace_back(kit::Case<"Data", std::vector<std::uint8_t>>{std::move(unit)});
      else batch.messages.emplace_back(kit::Case<"Log", std::vector<std::uint8_t>>{std::move(unit)});
    }
    consumed = unit_end;
  }
  // An unfinished tail stays in the buffer, so a unit split across reads is completed by a later
  // call.
  buffer.erase(buffer.begin(), consumed);
  if (batch.messages.empty()) return std::nullopt;
  return batch;
}

void ProtocolV1Codec::encode(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + frame.size() + 1);
  out.insert(out.end(), frame.begin(), frame.end());
  out.push_back(0x0A);
}

}  // namespace kt_bg::comm::serial::codec
