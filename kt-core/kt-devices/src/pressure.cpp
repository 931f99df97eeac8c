#include "kt_devices/pressure.hpp"

#include <array>

#include "kt_protocol/command/sensor.hpp"
#include "sensor/status.hpp"

namespace kt_devices::pressure::transducer {

namespace dev = kt_types::device;
namespace act = common::action;
namespace status = kt_protocol::command::pressure::transducer::status;

namespace {
// A value in torr times this factor is the value in the unit of that code.
constexpr std::array<float, 5> kFromTorr{1.0f, 0.0193368f, 0.00131579f, 133.322f, 0.00133322f};
}  // namespace

Inner::Defaults PressureTransducer::new_channel() {
  Inner::Defaults d;
  d.recorded.torr = sensor::recordable();
  d.emulated.signal = sensor::signal(0.1f, -8000.0f, 8000.0f);
  return d;
}

Config Config::vendor(std::size_t channels) {
  types::scilog::config::Config c;
  c.scilog.config.resize(channels);
  return Config{std::move(c)};
}

dev::Result<dev::ActionResponse> PressureTransducer::own_action(act::Code code, const kit::Value& action) {
  if (code != act::Code::Tare) return std::unexpected(act::invalid_action(action));
  auto a = act::to_action<act::pressure::transducer::tare::ActionCommand>(action);
  if (!a) return std::unexpected(std::move(a.error()));
  if (!simulated()) return std::unexpected(act::invalid_action(action));
  return dev::ActionResponse{};
}

dev::Result<void> PressureTransducer::read_status(kt_protocol::protocol::v1::CommandV1& frame) {
  return sensor::read_status<status::Commands>(*this, frame, [](const status::Command& e) {
    return sensor::in_units<"Pressure">(e, status::torr_per_unit, "UnrecognizedPressureUnits");
  });
}

std::optional<double> PressureTransducer::get_live(const dev::Accessor& accessor, std::size_t channel) const {
  if (accessor.variant != dev::AccessorVariant::Pressure) return std::nullopt;
  const std::uint8_t units = accessor.units.value_or(0);
  auto v = live_value(channel);
  if (!v || units >= kFromTorr.size()) return std::nullopt;
  return static_cast<double>(static_cast<float>(*v) * kFromTorr[units]);
}

}  // namespace kt_devices::pressure::transducer

namespace kit {

namespace pt = kt_devices::pressure::transducer;

namespace {
// The externally tagged form: a text names a variant without content, an object with
// exactly one key a variant with its content.
Status variant_of(const Value& v, std::string_view& name, const Value*& content) {
  if (v.is_string()) {
    name = v.as_string();
    content = nullptr;
    return {};
  }
  if (v.is_object()) {
    if (v.as_object().size() != 1) return std::unexpected(invalid_type(v, "map with a single key"));
    name = v.as_object()[0].first;
    content = &v.as_object()[0].second;
    return {};
  }
  return std::unexpected(invalid_type(v, "string or map"));
}
}  // namespace

Status Codec<pt::types::scilog::config::Config>::read(const Value& v, pt::types::scilog::config::Config& out) {
  static constexpr std::array<std::string_view, 1> kNames{"SciLog"};
  std::string_view name;
  const Value* content = nullptr;
  if (auto s = variant_of(v, name, content); !s) return s;
  if (name != "SciLog") return std::unexpected(unknown_variant(name, kNames.data(), kNames.size()));
  if (content == nullptr) return std::unexpected(invalid_type(v, "struct variant Config::SciLog"));
  return kit::read(*content, out.scilog);
}

Value Codec<pt::types::scilog::config::Config>::write(const pt::types::scilog::config::Config& c) {
  Object o;
  o.emplace_back("SciLog", kit::to_value(c.scilog));
  return Value(std::move(o));
}

void Codec<pt::types::scilog::config::Config>::debug(std::string& out, const pt::types::scilog::config::Config& c) {
  out += "SciLog(";
  kit::debug_to(out, c.scilog);
  out += ")";
}

Status Codec<pt::Config>::read(const Value& v, pt::Config& out) {
  static constexpr std::array<std::string_view, 2> kNames{"Sim", "SciLog"};
  std::string_view name;
  const Value* content = nullptr;
  if (auto s = variant_of(v, name, content); !s) return s;
  if (name == "Sim") {
    if (content != nullptr && !content->is_null()) return std::unexpected(invalid_type(*content, "unit variant"));
    out.scilog.reset();
    return {};
  }
  if (name != "SciLog") return std::unexpected(unknown_variant(name, kNames.data(), kNames.size()));
  pt::types::scilog::config::Config c;
  if (auto s = Codec<pt::types::scilog::config::Config>::read(*content, c); !s) return s;
  out.scilog = std::move(c);
  return {};
}

Value Codec<pt::Config>::write(const pt::Config& c) {
  if (!c.scilog) return Value("Sim");
  Object o;
  o.emplace_back("SciLog", Codec<pt::types::scilog::config::Config>::write(*c.scilog));
  return Value(std::move(o));
}

void Codec<pt::Config>::debug(std::string& out, const pt::Config& c) {
  if (!c.scilog) {
    out += "Sim";
    return;
  }
  out += "SciLog(";
  Codec<pt::types::scilog::config::Config>::debug(out, *c.scilog);
  out += ")";
}

}  // namespace kit
