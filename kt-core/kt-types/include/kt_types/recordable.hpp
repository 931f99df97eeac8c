// Recordables: which measured values of a device become points of its live stream.
//
// Every device model keeps one recordable set per channel; a set holds one
// `Recordable` (rule plus rule state) per recorded quantity. On each device update the
// model passes every current value through its `Recordable::sample`, and the points
// that come out form the device's `RecordableStream`, which `update_recordable_from_stream`
// (kt_types/recordable_update.hpp) sends on the bus.
//
// Threading: recordables have no locks; they change only under the exclusive access
// to their device that the registry hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/enum.hpp"
#include "kit/serde.hpp"
#include "kt_types/keyed.hpp"

namespace kt_types::recordable {

// ---- recording rule ------------------------------------------------------------------

// JSON: "Everytime", {"EveryN": n}, {"Interval": ms}, "OnChange".
struct RecordableType : kit::Enum<kit::Case<"Everytime">, kit::Case<"EveryN", std::uint32_t>,
                                  kit::Case<"Interval", std::int64_t>, kit::Case<"OnChange">> {
  using Enum::Enum;
  static RecordableType everytime() { return kit::Case<"Everytime">{}; }
  static RecordableType every_n(std::uint32_t n) { return kit::Case<"EveryN", std::uint32_t>{n}; }
  static RecordableType interval(std::int64_t ms) { return kit::Case<"Interval", std::int64_t>{ms}; }
  static RecordableType on_change() { return kit::Case<"OnChange">{}; }
};

// ---- points ----------------------------------------------------------------------------

template <class T>
struct Point {
  std::int64_t time = 0;  // ms since the Unix epoch, UTC
  T value{};
  friend bool operator==(const Point&, const Point&) = default;
};

// One evaluation's output: nothing, or (time, value).
template <class T>
using StreamPoint = std::optional<Point<T>>;

// ---- one quantity ---------------------------------------------------------------------

// The rule and rule state of one quantity of one channel. T is f32, f64, u8, u16 or u32.
// Only the rule in force changes its own state field (`last_time` for Interval,
// `last_value` for OnChange, `counter` for EveryN), so switching rules back resumes
// where the rule left off.
template <class T>
struct Recordable {
  bool record = false;
  RecordableType kind;
  std::int64_t last_time = 0;  // Interval: time of the last point, ms since the epoch
  std::optional<T> last_value;  // OnChange: previous value seen
  std::uint32_t counter = 0;    // EveryN: evaluations since the last point

  Recordable() = default;
  // A new recordable takes its flag and rule from the device model; the state starts
  // at 0 / absent / 0.
  Recordable(bool record, RecordableType kind, std::int64_t last_time = 0, std::optional<T> last_value = std::nullopt,
             std::uint32_t counter = 0)
      : record(record), kind(std::move(kind)), last_time(last_time), last_value(last_value), counter(counter) {}

  // Evaluates the rule at `now` (ms since the epoch) for the current value.
  StreamPoint<T> sample(std::int64_t now, T value);

  friend bool operator==(const Recordable&, const Recordable&) = default;

  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() {
    return keyed::fields(keyed::field("r", "record", &Recordable::record),
                         keyed::field("k", "kind", &Recordable::kind),
                         keyed::field("t", "last_time", &Recordable::last_time),
                         keyed::field("v", "last_value", &Recordable::last_value),
                         keyed::field("c", "counter", &Recordable::counter));
  }
};

template <class T>
StreamPoint<T> Recordable<T>::sample(std::int64_t now, T value) {
  if (!record) return std::nullopt;
  const Point<T> point{now, value};
  if (const auto* n = kind.get_if<kit::Case<"EveryN", std::uint32_t>>()) {
    const std::uint32_t c = counter + 1;
    if (c < n->value) {
      counter = c;
      return std::nullopt;
    }
    counter = 0;
    return point;
  }
  if (const auto* t = kind.get_if<kit::Case<"Interval", std::int64_t>>()) {
    // Wrapping difference, as the time base is signed 64-bit milliseconds.
    const auto d = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                              static_cast<std::uint64_t>(last_time));
    // `last_time` moves only when a point is emitted: were it moved on every evaluation,
    // a device updating faster than the interval would never record again after its
    // first point.
    if (d > t->value) {
      last_time = now;
      return point;
    }
    // The wall clock was set back: start the interval again from now instead of
    // staying silent until the clock has caught up with the old time.
    if (d < 0) last_time = now;
    return std::nullopt;
  }
  if (kind.is<kit::Case<"OnChange">>()) {
    if (last_value) {
      // Floats compare with !=, so NaN always counts as a change.
      const bool changed = *last_value != value;
      last_value = value;
      if (changed) return point;
      return std::nullopt;
    }
    last_value = value;
    return point;
  }
  return point;  // Everytime
}

// ---- recordable sets and streams per device kind ---------------------------------------
//
// For each kind: `RecordableSet` (one Recordable per quantity, JSON keys as written in
// the device JSON's "recorded" list), `Values` (the current values of one channel),
// `StreamEntry` (one channel's points, keyed by the stream's prefixes), `Stream` (one
// entry per channel) and `sample`, which evaluates one channel.

// Stream entries list their points with the stream key prefix and the field name.
template <class T>
concept StreamEntryLike = requires { T::stream_fields(); };

namespace balance {
struct RecordableSet {
  Recordable<float> grams;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() { return keyed::fields(keyed::field("g", "grams", &RecordableSet::grams)); }
};
struct Values {
  float grams = 0;
};
struct StreamEntry {
  StreamPoint<float> grams;
  static constexpr auto stream_fields() { return keyed::fields(keyed::field("g", "grams", &StreamEntry::grams)); }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.grams.sample(now, v.grams)};
}
}  // namespace balance

namespace mass_flow::meter {
struct RecordableSet {
  Recordable<float> ml_min;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() { return keyed::fields(keyed::field("v", "ml_min", &RecordableSet::ml_min)); }
};
struct Values {
  float ml_min = 0;
};
struct StreamEntry {
  StreamPoint<float> ml_min;
  static constexpr auto stream_fields() { return keyed::fields(keyed::field("v", "ml_min", &StreamEntry::ml_min)); }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.ml_min.sample(now, v.ml_min)};
}
}  // namespace mass_flow::meter

namespace optical_density {
struct RecordableSet {
  Recordable<float> od;
  Recordable<float> transmitted;
  Recordable<float> ninety_deg;
  Recordable<float> mcfarland;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() {
    return keyed::fields(keyed::field("od", "od", &RecordableSet::od),
                         keyed::field("t", "transmitted", &RecordableSet::transmitted),
                         keyed::field("n", "ninety_deg", &RecordableSet::ninety_deg),
                         keyed::field("m", "mcfarland", &RecordableSet::mcfarland));
  }
};
struct Values {
  float od = 0;
  float transmitted = 0;
  float ninety_deg = 0;
  float mcfarland = 0;
};
struct StreamEntry {
  StreamPoint<float> od;
  StreamPoint<float> transmitted;
  StreamPoint<float> ninety_deg;
  StreamPoint<float> mcfarland;
  static constexpr auto stream_fields() {
    return keyed::fields(keyed::field("od", "od", &StreamEntry::od),
                         keyed::field("t", "transmitted", &StreamEntry::transmitted),
                         keyed::field("n", "ninety_deg", &StreamEntry::ninety_deg),
                         keyed::field("m", "mcfarland", &StreamEntry::mcfarland));
  }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.od.sample(now, v.od), set.transmitted.sample(now, v.transmitted),
          set.ninety_deg.sample(now, v.ninety_deg), set.mcfarland.sample(now, v.mcfarland)};
}
}  // namespace optical_density

namespace pump::peristaltic {
struct RecordableSet {
  Recordable<double> ml_done;
  Recordable<float> ml_min;
  Recordable<std::uint8_t> status;
  Recordable<std::uint8_t> mode;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() {
    return keyed::fields(keyed::field("md", "ml_done", &RecordableSet::ml_done),
                         keyed::field("mm", "ml_min", &RecordableSet::ml_min),
                         keyed::field("s", "status", &RecordableSet::status),
                         keyed::field("m", "mode", &RecordableSet::mode));
  }
};
struct Values {
  double ml_done = 0;
  float ml_min = 0;
  std::uint8_t status = 0;
  std::uint8_t mode = 0;
};
// The status is keyed "d" in the stream (and "s" in the recordable set).
struct StreamEntry {
  StreamPoint<double> ml_done;
  StreamPoint<float> ml_min;
  StreamPoint<std::uint8_t> status;
  StreamPoint<std::uint8_t> mode;
  static constexpr auto stream_fields() {
    return keyed::fields(keyed::field("md", "ml_done", &StreamEntry::ml_done),
                         keyed::field("mm", "ml_min", &StreamEntry::ml_min),
                         keyed::field("d", "status", &StreamEntry::status),
                         keyed::field("m", "mode", &StreamEntry::mode));
  }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.ml_done.sample(now, v.ml_done), set.ml_min.sample(now, v.ml_min),
          set.status.sample(now, v.status), set.mode.sample(now, v.mode)};
}
}  // namespace pump::peristaltic

namespace ph {
struct RecordableSet {
  Recordable<float> ph;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() { return keyed::fields(keyed::field("v", "ph", &RecordableSet::ph)); }
};
struct Values {
  float ph = 0;
};
struct StreamEntry {
  StreamPoint<float> ph;
  static constexpr auto stream_fields() { return keyed::fields(keyed::field("v", "ph", &StreamEntry::ph)); }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.ph.sample(now, v.ph)};
}
}  // namespace ph

namespace valve::pinch {
struct RecordableSet {
  Recordable<float> pct_open;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() {
    return keyed::fields(keyed::field("p", "pct_open", &RecordableSet::pct_open));
  }
};
struct Values {
  float pct_open = 0;
};
struct StreamEntry {
  StreamPoint<float> pct_open;
  static constexpr auto stream_fields() {
    return keyed::fields(keyed::field("p", "pct_open", &StreamEntry::pct_open));
  }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.pct_open.sample(now, v.pct_open)};
}
}  // namespace valve::pinch

namespace pressure::transducer {
struct RecordableSet {
  Recordable<float> torr;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() { return keyed::fields(keyed::field("v", "torr", &RecordableSet::torr)); }
};
struct Values {
  float torr = 0;
};
struct StreamEntry {
  StreamPoint<float> torr;
  static constexpr auto stream_fields() { return keyed::fields(keyed::field("v", "torr", &StreamEntry::torr)); }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.torr.sample(now, v.torr)};
}
}  // namespace pressure::transducer

namespace valve::solenoid {
struct RecordableSet {
  Recordable<std::uint8_t> position;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() {
    return keyed::fields(keyed::field("p", "position", &RecordableSet::position));
  }
};
struct Values {
  std::uint8_t position = 0;
};
struct StreamEntry {
  StreamPoint<std::uint8_t> position;
  static constexpr auto stream_fields() {
    return keyed::fields(keyed::field("p", "position", &StreamEntry::position));
  }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.position.sample(now, v.position)};
}
}  // namespace valve::solenoid

namespace pump::syringe {
// `finite_units` is recorded with the set (and its JSON) but has no place in the
// stream, so its recordable is never evaluated.
struct RecordableSet {
  Recordable<std::uint8_t> status;
  Recordable<std::uint8_t> mode;
  Recordable<float> ul_min;
  Recordable<float> finite_value;
  Recordable<std::uint8_t> finite_units;
  Recordable<float> finite_ul_target;
  Recordable<float> finite_ul_infused;
  Recordable<float> finite_ul_withdrawn;
  Recordable<float> position;
  Recordable<std::uint8_t> valve_position;
  Recordable<std::uint8_t> plunger_mode;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() {
    return keyed::fields(keyed::field("s", "status", &RecordableSet::status),
                         keyed::field("m", "mode", &RecordableSet::mode),
                         keyed::field("um", "ul_min", &RecordableSet::ul_min),
                         keyed::field("fv", "finite_value", &RecordableSet::finite_value),
                         keyed::field("fu", "finite_units", &RecordableSet::finite_units),
                         keyed::field("ft", "finite_ul_target", &RecordableSet::finite_ul_target),
                         keyed::field("fi", "finite_ul_infused", &RecordableSet::finite_ul_infused),
                         keyed::field("fw", "finite_ul_withdrawn", &RecordableSet::finite_ul_withdrawn),
                         keyed::field("p", "position", &RecordableSet::position),
                         keyed::field("v", "valve_position", &RecordableSet::valve_position),
                         keyed::field("pm", "plunger_mode", &RecordableSet::plunger_mode));
  }
};
struct Values {
  std::uint8_t status = 0;
  std::uint8_t mode = 0;
  float ul_min = 0;
  float finite_value = 0;
  float finite_ul_target = 0;
  float finite_ul_infused = 0;
  float finite_ul_withdrawn = 0;
  float position = 0;
  std::uint8_t valve_position = 0;
  std::uint8_t plunger_mode = 0;
};
struct StreamEntry {
  StreamPoint<std::uint8_t> status;
  StreamPoint<std::uint8_t> mode;
  StreamPoint<float> ul_min;
  StreamPoint<float> finite_value;
  StreamPoint<float> finite_ul_target;
  StreamPoint<float> finite_ul_infused;
  StreamPoint<float> finite_ul_withdrawn;
  StreamPoint<float> position;
  StreamPoint<std::uint8_t> valve_position;
  StreamPoint<std::uint8_t> plunger_mode;
  static constexpr auto stream_fields() {
    return keyed::fields(keyed::field("s", "status", &StreamEntry::status),
                         keyed::field("m", "mode", &StreamEntry::mode),
                         keyed::field("um", "ul_min", &StreamEntry::ul_min),
                         keyed::field("fv", "finite_value", &StreamEntry::finite_value),
                         keyed::field("ft", "finite_ul_target", &StreamEntry::finite_ul_target),
                         keyed::field("fi", "finite_ul_infused", &StreamEntry::finite_ul_infused),
                         keyed::field("fw", "finite_ul_withdrawn", &StreamEntry::finite_ul_withdrawn),
                         keyed::field("p", "position", &StreamEntry::position),
                         keyed::field("v", "valve_position", &StreamEntry::valve_position),
                         keyed::field("pm", "plunger_mode", &StreamEntry::plunger_mode));
  }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.status.sample(now, v.status),
          set.mode.sample(now, v.mode),
          set.ul_min.sample(now, v.ul_min),
          set.finite_value.sample(now, v.finite_value),
          set.finite_ul_target.sample(now, v.finite_ul_target),
          set.finite_ul_infused.sample(now, v.finite_ul_infused),
          set.finite_ul_withdrawn.sample(now, v.finite_ul_withdrawn),
          set.position.sample(now, v.position),
          set.valve_position.sample(now, v.valve_position),
          set.plunger_mode.sample(now, v.plunger_mode)};
}
}  // namespace pump::syringe

namespace temperature {
struct RecordableSet {
  Recordable<float> celsius;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() {
    return keyed::fields(keyed::field("c", "celsius", &RecordableSet::celsius));
  }
};
struct Values {
  float celsius = 0;
};
struct StreamEntry {
  StreamPoint<float> celsius;
  static constexpr auto stream_fields() {
    return keyed::fields(keyed::field("c", "celsius", &StreamEntry::celsius));
  }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.celsius.sample(now, v.celsius)};
}
}  // namespace temperature

namespace test_device {
struct RecordableSet {
  Recordable<std::uint32_t> value;
  Recordable<std::uint16_t> roc;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr std::string_view keyed_name = "Recordable";
  static constexpr auto keyed_fields() {
    return keyed::fields(keyed::field("v", "value", &RecordableSet::value),
                         keyed::field("r", "roc", &RecordableSet::roc));
  }
};
struct Values {
  std::uint32_t value = 0;
  std::uint16_t roc = 0;
};
struct StreamEntry {
  StreamPoint<std::uint32_t> value;
  StreamPoint<std::uint16_t> roc;
  static constexpr auto stream_fields() {
    return keyed::fields(keyed::field("v", "value", &StreamEntry::value),
                         keyed::field("r", "roc", &StreamEntry::roc));
  }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.value.sample(now, v.value), set.roc.sample(now, v.roc)};
}
}  // namespace test_device

// ---- operations over the sets of a device ------------------------------------------------

// Sets the `record` flag of every quantity of one set; rules and state stay.
template <keyed::Keyed Set>
void set_record(Set& set, bool record) {
  keyed::for_each<Set>([&](const auto& f, auto) { (set.*(f.member)).record = record; });
}

// `update_recordable` of a device: every quantity of every channel.
template <keyed::Keyed Set>
void update_recordable(std::vector<Set>& sets, bool record) {
  for (auto& set : sets) set_record(set, record);
}

// Builds a stream with one entry per live channel. `sample_channel(set, i)` gives the
// entry of channel i, or std::nullopt when the channel has no current value (then no
// rule is evaluated). A channel without a recordable set (a device JSON may carry fewer
// sets than channels) gets an empty entry: it records nothing and nothing is read past
// the end of `sets`.
template <class Set, class Fn>
auto build_stream(std::span<Set> sets, std::size_t channels, Fn&& sample_channel) {
  using Entry = typename std::remove_cvref_t<decltype(*sample_channel(sets[0], std::size_t{0}))>;
  std::vector<Entry> stream;
  stream.reserve(channels);
  for (std::size_t i = 0; i < channels; ++i) {
    if (i >= sets.size()) {
      stream.emplace_back();
      continue;
    }
    auto entry = sample_channel(sets[i], i);
    stream.push_back(entry ? std::move(*entry) : Entry{});
  }
  return stream;
}

// ---- the stream of one update --------------------------------------------------------------

namespace error {

// The JSON library's error as carried by `Error::Json`.
struct JsonError {
  kit::Error error;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

struct Error : kit::Enum<kit::Case<"Json", JsonError>, kit::Case<"Generic", std::string>> {
  using Enum::Enum;
};

}  // namespace error

struct RecordableStream
    : kit::Enum<kit::Case<"Balance", balance::Stream>, kit::Case<"MassFlowMeter", mass_flow::meter::Stream>,
                kit::Case<"OpticalDensity", optical_density::Stream>,
                kit::Case<"PeristalticPump", pump::peristaltic::Stream>, kit::Case<"Ph", ph::Stream>,
                kit::Case<"PinchValve", valve::pinch::Stream>,
                kit::Case<"PressureTransducer", pressure::transducer::Stream>,
                kit::Case<"SolenoidValve", valve::solenoid::Stream>, kit::Case<"SyringePump", pump::syringe::Stream>,
                kit::Case<"Temperature", temperature::Stream>, kit::Case<"TestDevice", test_device::Stream>,
                kit::Case<"None">> {
  using Enum::Enum;
  // The empty stream of devices that record nothing.
  RecordableStream() : Enum(kit::Case<"None">{}) {}

  // True when at least one point of at least one channel is present.
  bool has_data() const;
  // The object {"<prefix><channel>": [time, value], ...} with its keys in ascending byte
  // order ("c0", "c1", "c10", "c2"); floats are widened to f64 and non-finite values
  // written as null; absent points have no key. `None` gives null.
  std::expected<kit::Value, error::Error> to_json() const;
};

}  // namespace kt_types::recordable

namespace kit {

template <>
struct Codec<kt_types::recordable::RecordableType> {
  static Status read(const Value& v, kt_types::recordable::RecordableType& out);
  static Value write(const kt_types::recordable::RecordableType& t);
  static void debug(std::string& out, const kt_types::recordable::RecordableType& t) { debug_enum(out, t); }
};

template <>
struct Codec<kt_types::recordable::error::JsonError> {
  static void debug(std::string& out, const kt_types::recordable::error::JsonError& e) {
    out += "Error(";
    debug_string(out, e.error.message);
    out += ')';
  }
};

template <class T>
struct Codec<kt_types::recordable::Point<T>> {
  static void debug(std::string& out, const kt_types::recordable::Point<T>& p) {
    out += '(';
    Codec<std::int64_t>::debug(out, p.time);
    out += ", ";
    Codec<T>::debug(out, p.value);
    out += ')';
  }
};

}  // namespace kit
