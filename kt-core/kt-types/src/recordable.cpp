/*
 * Tells whether a stream holds any recorded point, flattens a stream into one JSON object, and
 * converts the recording policy to and from JSON. The stream functions visit the active variant
 * alternative, and has_payload settles at compile time the ones that carry no entries. Entry
 * fields are walked by reflection, so a point's key is its field name followed by the index of its
 * entry. In the codec, policies with a number travel as a single-key object and the others as a
 * bare string.
 */
#include "kt_types/recordable.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

namespace kt_types::recordable {
namespace {

// Serves the unknown-variant errors only. read() compares against its own literals, so a new
// policy name has to be added in both places.
constexpr std::array<std::string_view, 4> kTypeNames{"Everytime", "EveryN", "Interval", "OnChange"};

template <kit::Described Entry>
bool entry_has_point(const Entry& entry) {
  // An entry counts as soon as one field is set: the negation turns "all fields are empty" around.
  return !kit::all_fields<Entry>([&](const auto& f, auto) { return !f.get(entry).has_value(); });
}

// Floats are widened (12.5f is 12.5, 0.1f is 0.10000000149011612); a non-finite one is null.
template <class T>
kit::Value point_value(const T& value) {
  if constexpr (std::is_floating_point_v<T>) return kit::to_value(static_cast<double>(value));
  else return kit::Value(static_cast<std::uint64_t>(value));
}

template <class Entry>
void append_points(const std::vector<Entry>& stream, kit::Object& out) {
  // i is the position in the stream, not a count of points written. With c set in entries 0 and 2
  // only, the keys are "c0" and "c2".
  for (std::size_t i = 0; i < stream.size(); ++i) {
    kit::for_each_field<Entry>([&](const auto& f, auto) {
      const auto& point = f.get(stream[i]);
      if (!point) return;
      // Each point becomes a two-element array, time first and then value.
      kit::Array pair;
      pair.reserve(2);
      pair.emplace_back(static_cast<std::int64_t>(point->time));
      pair.push_back(point_value(point->value));
      out.emplace_back(std::string(f.name) + std::to_string(i), kit::Value(std::move(pair)));
    });
  }
}

}  // namespace

bool RecordableStream::has_data() const {
  return std::visit(
      [](const auto& c) {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (!C::has_payload) {
          return false;
        } else {
          for (const auto& entry : c.value)
            if (entry_has_point(entry)) return true;
          return false;
        }
      },
      as_variant());
}

std::expected<kit::Value, error::Error> RecordableStream::to_json() const {
  return std::visit(
      [](const auto& c) -> std::expected<kit::Value, error::Error> {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (!C::has_payload) {
          // Null marks an alternative that has no entries at all; one with entries but no points
          // gives an empty object instead.
          return kit::Value();
        } else {
          kit::Object out;
          append_points(c.value, out);
          // Keys in ascending byte order, the order of a generic JSON object: "c0",
          // "c1", "c10", "c2". std::string compares its chars as unsigned bytes.
          std::sort(out.begin(), out.end(),
                    [](const kit::Member& a, const kit::Member& b) { return a.first < b.first; });
          return kit::Value(std::move(out));
        }
      },
      as_variant());
}

}  // namespace kt_types::recordable

namespace kit {

Status Codec<kt_types::recordable::RecordableType>::read(const Value& v,
                                                          kt_types::recordable::RecordableType& out) {
  using kt_types::recordable::kTypeNames;
  using kt_types::recordable::RecordableType;
  auto unknown = [](std::string_view name) {
    return std::unexpected(unknown_variant(name, kTypeNames.data(), kTypeNames.size()));
  };
  if (v.is_string()) {
    const std::string& name = v.as_string();
    if (name == "Everytime") {
      out = RecordableType::everytime();
      return {};
    }
    if (name == "OnChange") {
      out = RecordableType::on_change();
      return {};
    }
    // The name is known but its number is missing, so this error differs from the one for an
    // unknown name.
    if (name == "EveryN" || name == "Interval")
      return std::unexpected(custom("invalid type: unit variant, expected newtype variant"));
    return unknown(name);
  }
  if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.size() != 1) return std::unexpected(custom("invalid value: map, expected map with a single key"));
    const auto& [name, payload] = members.front();
    if (name == "Everytime" || name == "OnChange") {
      // The object form is accepted for a policy without a number if its payload is null, as in
      // {"Everytime":null}.
      if (!payload.is_null()) return std::unexpected(invalid_type(payload, "unit"));
      out = name == "Everytime" ? RecordableType::everytime() : RecordableType::on_change();
      return {};
    }
    if (name == "EveryN") {
      std::uint32_t n = 0;
      // Read into a local first, so a payload that fails leaves out as it was.
      if (auto s = Codec<std::uint32_t>::read(payload, n); !s) return s;
      out = RecordableType::every_n(n);
      return {};
    }
    if (name == "Interval") {
      std::int64_t ms = 0;
      if (auto s = Codec<std::int64_t>::read(payload, ms); !s) return s;
      out = RecordableType::interval(ms);
      return {};
    }
    return unknown(name);
  }
  return std::unexpected(invalid_type(v, "enum RecordableType"));
}

Value Codec<kt_types::recordable::RecordableType>::write(const kt_types::recordable::RecordableType& t) {
  using kt_types::recordable::RecordableType;
  // Gives {"EveryN":5} for 5, the form read() takes back. Policies without a number fall through
  // to the bare name below.
  if (const auto* n = t.get_if<Case<"EveryN", std::uint32_t>>())
    return Value(Object{{"EveryN", Value(static_cast<std::uint64_t>(n->value))}});
  if (const auto* ms = t.get_if<Case<"Interval", std::int64_t>>())
    return Value(Object{{"Interval", Value(static_cast<std::int64_t>(ms->value))}});
  return Value(t.name());
}

}  // namespace kit
