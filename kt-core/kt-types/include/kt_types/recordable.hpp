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
#include "kit/error.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"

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

  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("r", &Recordable::record).debug_as("record"),
                       kit::field("k", &Recordable::kind).debug_as("kind"),
                       kit::field("t", &Recordable::last_time).debug_as("last_time"),
                       kit::field("v", &Recordable::last_value).debug_as("last_value"),
                       kit::field("c", &Recordable::counter).debug_as("counter"));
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

// Recordable sets and stream entries are kit records keyed by their short keys (a stream
// entry's key is its prefix in the stream JSON), with the field names in debug text.
// Nothing reads a stream entry: its record is what RecordableStream walks to write it.

namespace balance {
struct RecordableSet {
  Recordable<float> grams;
  friend bool operator==(const RecordableSet&, const RecordableSet&) = default;
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("g", &RecordableSet::grams).debug_as("grams"));
  }
};
struct Values {
  float grams = 0;
};
struct StreamEntry {
  StreamPoint<float> grams;
  static constexpr auto kit_record() {
    return kit::record("StreamEntry", kit::field("g", &StreamEntry::grams).debug_as("grams"));
  }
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
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("v", &RecordableSet::ml_min).debug_as("ml_min"));
  }
};
struct Values {
  float ml_min = 0;
};
struct StreamEntry {
  StreamPoint<float> ml_min;
  static constexpr auto kit_record() {
    return kit::record("StreamEntry", kit::field("v", &StreamEntry::ml_min).debug_as("ml_min"));
  }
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
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("od", &RecordableSet::od),
                       kit::field("t", &RecordableSet::transmitted).debug_as("transmitted"),
                       kit::field("n", &RecordableSet::ninety_deg).debug_as("ninety_deg"),
                       kit::field("m", &RecordableSet::mcfarland).debug_as("mcfarland"));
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
  static constexpr auto kit_record() {
    return kit::record("StreamEntry", kit::field("od", &StreamEntry::od),
                       kit::field("t", &StreamEntry::transmitted).debug_as("transmitted"),
                       kit::field("n", &StreamEntry::ninety_deg).debug_as("ninety_deg"),
                       kit::field("m", &StreamEntry::mcfarland).debug_as("mcfarland"));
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
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("md", &RecordableSet::ml_done).debug_as("ml_done"),
                       kit::field("mm", &RecordableSet::ml_min).debug_as("ml_min"),
                       kit::field("s", &RecordableSet::status).debug_as("status"),
                       kit::field("m", &RecordableSet::mode).debug_as("mode"));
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
  static constexpr auto kit_record() {
    return kit::record("StreamEntry", kit::field("md", &StreamEntry::ml_done).debug_as("ml_done"),
                       kit::field("mm", &StreamEntry::ml_min).debug_as("ml_min"),
                       kit::field("d", &StreamEntry::status).debug_as("status"),
                       kit::field("m", &StreamEntry::mode).debug_as("mode"));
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
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("v", &RecordableSet::ph).debug_as("ph"));
  }
};
struct Values {
  float ph = 0;
};
struct StreamEntry {
  StreamPoint<float> ph;
  static constexpr auto kit_record() {
    return kit::record("StreamEntry", kit::field("v", &StreamEntry::ph).debug_as("ph"));
  }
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
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("p", &RecordableSet::pct_open).debug_as("pct_open"));
  }
};
struct Values {
  float pct_open = 0;
};
struct StreamEntry {
  StreamPoint<float> pct_open;
  static constexpr auto kit_record() {
    return kit::record("StreamEntry", kit::field("p", &StreamEntry::pct_open).debug_as("pct_open"));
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
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("v", &RecordableSet::torr).debug_as("torr"));
  }
};
struct Values {
  float torr = 0;
};
struct StreamEntry {
  StreamPoint<float> torr;
  static constexpr auto kit_record() {
    return kit::record("StreamEntry", kit::field("v", &StreamEntry::torr).debug_as("torr"));
  }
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
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("p", &RecordableSet::position).debug_as("position"));
  }
};
struct Values {
  std::uint8_t position = 0;
};
struct StreamEntry {
  StreamPoint<std::uint8_t> position;
  static constexpr auto kit_record() {
    return kit::record("StreamEntry", kit::field("p", &StreamEntry::position).debug_as("position"));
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
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("s", &RecordableSet::status).debug_as("status"),
                       kit::field("m", &RecordableSet::mode).debug_as("mode"),
                       kit::field("um", &RecordableSet::ul_min).debug_as("ul_min"),
                       kit::field("fv", &RecordableSet::finite_value).debug_as("finite_value"),
                       kit::field("fu", &RecordableSet::finite_units).debug_as("finite_units"),
                       kit::field("ft", &RecordableSet::finite_ul_target).debug_as("finite_ul_target"),
                       kit::field("fi", &RecordableSet::finite_ul_infused).debug_as("finite_ul_infused"),
                       kit::field("fw", &RecordableSet::finite_ul_withdrawn).debug_as("finite_ul_withdrawn"),
                       kit::field("p", &RecordableSet::position).debug_as("position"),
                       kit::field("v", &RecordableSet::valve_position).debug_as("valve_position"),
                       kit::field("pm", &RecordableSet::plunger_mode).debug_as("plunger_mode"));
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
  static constexpr auto kit_record() {
    return kit::record("StreamEntry", kit::field("s", &StreamEntry::status).debug_as("status"),
                       kit::field("m", &StreamEntry::mode).debug_as("mode"),
                       kit::field("um", &StreamEntry::ul_min).debug_as("ul_min"),
                       kit::field("fv", &StreamEntry::finite_value).debug_as("finite_value"),
                       kit::field("ft", &StreamEntry::finite_ul_target).debug_as("finite_ul_target"),
                       kit::field("fi", &StreamEntry::finite_ul_infused).debug_as("finite_ul_infused"),
                       kit::field("fw", &StreamEntry::finite_ul_withdrawn).debug_as("finite_ul_withdrawn"),
                       kit::field("p", &StreamEntry::position).debug_as("position"),
                       kit::field("v", &StreamEntry::valve_position).debug_as("valve_position"),
                       kit::field("pm", &StreamEntry::plunger_mode).debug_as("plunger_mode"));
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
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("c", &RecordableSet::celsius).debug_as("celsius"));
  }
};
struct Values {
  float celsius = 0;
};
struct StreamEntry {
  StreamPoint<float> celsius;
  static constexpr auto kit_record() {
    return kit::record("StreamEntry", kit::field("c", &StreamEntry::celsius).debug_as("celsius"));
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
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("v", &RecordableSet::value).debug_as("value"),
                       kit::field("r", &RecordableSet::roc).debug_as("roc"));
  }
};
struct Values {
  std::uint32_t value = 0;
  std::uint16_t roc = 0;
};
struct StreamEntry {
  StreamPoint<std::uint32_t> value;
  StreamPoint<std::uint16_t> roc;
  static constexpr auto kit_record() {
    return kit::record("StreamEntry", kit::field("v", &StreamEntry::value).debug_as("value"),
                       kit::field("r", &StreamEntry::roc).debug_as("roc"));
  }
};
using Stream = std::vector<StreamEntry>;
inline StreamEntry sample(RecordableSet& set, std::int64_t now, const Values& v) {
  return {set.value.sample(now, v.value), set.roc.sample(now, v.roc)};
}
}  // namespace test_device

// ---- operations over the sets of a device ------------------------------------------------

// Sets the `record` flag of every quantity of one set; rules and state stay.
template <kit::Described Set>
void set_record(Set& set, bool record) {
  kit::for_each_field<Set>([&](const auto& f, auto) { f.get(set).record = record; });
}

// `update_recordable` of a device: every quantity of every channel.
template <kit::Described Set>
void update_recordable(std::vector<Set>& sets, bool record) {
  for (auto& set : sets) set_record(set, record);
}

// Builds a stream with one entry per live channel. `sample_channel(set, i)` gives the
// entry of channel i, or std::nullopt when the channel has no current value (then no
// rule is evaluated). A channel without a recordable set (a device JSON may carry fewer
// sets than channels) gets an empty entry: it records nothing and nothing is read past
// the end of `sets`. The entries are written into `stream` (emptied first), whose
// capacity is reused.
template <class Entry, class Set, class Fn>
std::vector<Entry> build_stream(std::vector<Entry> stream, std::span<Set> sets, std::size_t channels,
                                Fn&& sample_channel) {
  stream.clear();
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

template <class Set, class Fn>
auto build_stream(std::span<Set> sets, std::size_t channels, Fn&& sample_channel) {
  using Entry = typename std::remove_cvref_t<decltype(*sample_channel(sets[0], std::size_t{0}))>;
  return build_stream(std::vector<Entry>{}, sets, channels, std::forward<Fn>(sample_channel));
}

// ---- the stream of one update --------------------------------------------------------------

namespace error {

// `Json` carries the JSON library's error (debug text `Json(Error("..."))`).
struct Error : kit::Enum<kit::Case<"Json", kit::Error>, kit::Case<"Generic", std::string>> {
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
