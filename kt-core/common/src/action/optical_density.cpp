/*
 * Turns a JSON array of per-channel objects into a table of calibration point edits and puts it
 * into a set_config command. The position in the array selects the channel; a key such as "tx[3]"
 * gives the point's index and the part of it to set. Conversion stops at the first bad key, and
 * to_commands then sends the name without any edits.
 */
#include "common/action/optical_density.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "kit/log.hpp"

namespace common::action::types::optical_density::kestrane::set_config {
namespace {

enum class Part : std::uint8_t { Tx, Od, McFarland };

// The index of a name like "tx[3]": the text after the first "[" up to the next "["
// or the end, cut before its first "]".
std::optional<std::uint32_t> parse_index(std::string_view name, std::size_t open) {
  std::string_view text = name.substr(open + 1);
  text = text.substr(0, text.find('['));
  text = text.substr(0, text.find(']'));
  // "+3" reads as 3, while a lone "+" is refused like empty text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    // Tested after each digit: n is at most 4294967295 before the next one, so n * 10 + 9 stays
    // near 4.3e10 and cannot wrap 64 bits.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Searches the whole name, brackets included, and the order of the tests decides: "od_tx[1]" is Tx
// although "od" comes first in it.
std::optional<Part> part_of(std::string_view name) {
  if (name.find("tx") != std::string_view::npos) return Part::Tx;
  if (name.find("od") != std::string_view::npos) return Part::Od;
  if (name.find("mcfarland") != std::string_view::npos) return Part::McFarland;
  return std::nullopt;
}

// A JSON number as f32 (beyond the float range: an infinity); any other kind: none.
std::optional<float> number_of(const ::kit::Value& v) {
  switch (v.kind()) {
    case ::kit::Value::Kind::UInt: return static_cast<float>(v.as_uint());
    case ::kit::Value::Kind::Int: return static_cast<float>(v.as_int());
    case ::kit::Value::Kind::Float: {
      constexpr double kMax = std::numeric_limits<float>::max();
      const double d = v.as_float();
      // The range is tested on the double, because narrowing a value beyond the float range is
      // undefined. NaN fails both tests and reaches the cast.
      if (d > kMax) return std::numeric_limits<float>::infinity();
      if (d < -kMax) return -std::numeric_limits<float>::infinity();
      return static_cast<float>(d);
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::expected<CalibrationPointUpdate, std::string> convert_to_calibration_point_update(const ::kit::Array& elements) {
  CalibrationPointUpdate table{};
  // Elements beyond the table's channels are ignored, and channels without an element keep their
  // empty entries.
  const std::size_t channels = std::min(elements.size(), table.size());
  for (std::size_t c = 0; c < channels; ++c) {
    if (!elements[c].is_object()) continue;
    // One entry per name (the last of a repeated name wins), visited in byte order.
    ::kit::Value element = elements[c];
    element.normalize();
    // The pointers refer into element, which must not change after normalize.
    std::vector<const ::kit::Member*> members;
    members.reserve(element.as_object().size());
    for (const auto& m : element.as_object()) members.push_back(&m);
    // The order settles which error is returned and which spelling of an index wins: "tx[+3]"
    // sorts before "tx[3]", so the value of "tx[3]" is kept.
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

    std::map<std::uint32_t, OptionalCalibrationPoint> updates;
    for (const auto* member : members) {
      const std::string_view name = member->first;
      const std::size_t open = name.find('[');
      if (open == std::string_view::npos) return std::unexpected("Invalid key format");
      const auto index = parse_index(name, open);
      if (!index) return std::unexpected("Invalid index format");
      // Keys with the same index fill one point, so "tx[3]" and "od[3]" end up together.
      auto& point = updates[*index];
      const auto part = part_of(name);
      if (!part) return std::unexpected("Unexpected key");
      // A value that is not a number leaves the part empty, but the point still counts as an edit.
      const auto value = number_of(member->second);
      switch (*part) {
        case Part::Tx: point.tx = value; break;
        case Part::Od: point.od = value; break;
        case Part::McFarland: point.mcfarland = value; break;
      }
    }
    // An index past the end of the channel's row is dropped without an error.
    for (const auto& [index, point] : updates)
      if (index < table[c].size()) table[c][index] = point;
  }
  return table;
}

proto::set_config::Commands to_commands(const ActionCommand& c) {
  proto::set_config::Commands out;
  out.name = c.base.name;
  if (c.config.is_array()) {
    // The name still goes out; a refused edit list is worth a line in the log.
    if (auto update = convert_to_calibration_point_update(c.config.as_array())) {
      out.update = *update;
    } else {
      kit::log::warn("common::action::types::optical_density", "calibration point update refused: {}",
                     update.error());
    }
  }
  return out;
}

}  // namespace common::action::types::optical_density::kestrane::set_config
