// The sensor family: what the pH probe, temperature probe, balance and pressure
// transducer (and later members) share on top of DeviceModel - one optional float per
// channel, a simulation signal per channel, the simulation-parameter list, the
// recording stream, the "<type>_<id>" default name and the v1 frame helpers.
//
// A member is `class M : public SensorModel<M, Inner>` and provides, beside what
// DeviceModel asks for:
//   static constexpr auto kValue;             pointer to the Live field holding the value
//   static constexpr Labels kLabels;          the simulation-parameter labels
//   using StreamCase = kit::Case<"...", S>;   its RecordableStream variant
//   bool simulated() const;                   whether the configuration is Sim
// and may define restore_signal(i) for a channel read back from JSON.
//
// All operations run under the device's registry entry (no locks of their own).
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

#include "common/action/action.hpp"
#include "common/action/sensor.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "common/device/message.hpp"
#include "common/device/sim.hpp"
#include "common/error.hpp"
#include "kit/value.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/types/common.hpp"
#include "kt_types/device.hpp"
#include "kt_types/device/device_t.hpp"
#include "kt_types/recordable.hpp"

namespace kt_devices::sensor {

namespace dev = kt_types::device;
namespace act = common::action;
namespace rec = kt_types::recordable;
using common::interface::InterfaceMessage;

// The labels of a member's simulation parameters: "<name><i> value (<unit>)", ...
struct Labels {
  std::string_view name;  // with its trailing space: "Balance "
  std::string_view unit;  // "g"
};

// The simulation-parameter list of channels with these values and signals: three per
// channel (value, roc, noise). A missing signal shows roc and noise 0.
kit::Value sim_param_list(Labels labels, std::span<const std::optional<float>> values,
                          std::span<const common::device::sim::Signal> signals);

// Applies a parameter to `values`/`signals`: "value", "roc" or "noise" with a numeric
// value at a channel below the count; anything else is skipped. Gives whether it applied.
bool apply_sim_param(const dev::SimParam& param, std::vector<std::optional<float>*> values,
                     std::span<common::device::sim::Signal> signals);

// The frame of a message (Can, Serial, Ethernet, Pal), decoded; the tick and Virtual
// messages carry none and give the decoder's error for empty input.
dev::Result<kt_protocol::protocol::v1::CommandV1> parse_frame(const InterfaceMessage& message);

// The optional device name that leads a configuration frame's payload.
dev::Result<std::optional<std::string>> read_config_name(kt_protocol::protocol::v1::CommandV1& frame);

// One frame of `payload` with `code` to `device_id`, as a message on `base`'s interface.
template <class Payload>
dev::Result<dev::ActionResponse> frame_response(const common::device::DeviceBase& base, const Payload& payload,
                                               std::uint8_t device_id, std::uint16_t code) {
  auto frame = kt_protocol::command::encode_frame(payload, device_id, code);
  if (!frame) return std::unexpected(common::error::Error::protocol(std::move(frame.error())));
  return dev::ActionResponse(InterfaceMessage::from_base(base, *frame));
}

// The vendor set-config (code 1): the command's name only.
dev::Result<dev::ActionResponse> vendor_set_config(const common::device::DeviceBase& base, const kit::Value& action);

template <class Derived, class Inner>
class SensorModel : public dev::DeviceModel<Derived, Inner> {
  using Base = dev::DeviceModel<Derived, Inner>;

 public:
  using Base::Base;

  std::string default_name(std::uint8_t id) const override {
    return std::string(this->inner.base.type.view()) + "_" + std::to_string(id);
  }

  // The device JSON read back, with one simulation signal per channel.
  static std::expected<dev::DeviceObj, kit::Error> from_value(const kit::Value& json) {
    auto obj = Base::from_value(json);
    if (obj) static_cast<Derived&>(**obj).restore_signals();
    return obj;
  }

  std::optional<kit::Value> get_sim_params() const override {
    const Derived& self = derived();
    if (!self.simulated()) return std::nullopt;
    std::vector<std::optional<float>> values;
    std::vector<common::device::sim::Signal> signals;
    values.reserve(self.inner.live.size());
    for (const auto& l : self.inner.live) values.push_back(l.*Derived::kValue);
    for (const auto& e : self.inner.emulated) signals.push_back(e.signal);
    return sim_param_list(Derived::kLabels, values, signals);
  }

  std::optional<kit::Value> set_sim_params(std::vector<dev::SimParam> params) override {
    Derived& self = derived();
    if (!self.simulated()) return std::nullopt;
    restore_signals();
    std::vector<std::optional<float>*> values;
    std::vector<common::device::sim::Signal> signals;
    for (auto& l : self.inner.live) values.push_back(&(l.*Derived::kValue));
    for (auto& e : self.inner.emulated) signals.push_back(e.signal);
    for (const auto& p : params) apply_sim_param(p, values, signals);
    for (std::size_t i = 0; i < signals.size(); ++i) self.inner.emulated[i].signal = signals[i];
    return std::nullopt;
  }

  std::optional<double> live_value(std::size_t channel) const {
    if (channel >= this->inner.live.size()) return std::nullopt;
    const auto& v = this->inner.live[channel].*Derived::kValue;
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  }

  std::optional<rec::RecordableStream> to_recordable_stream(std::int64_t now) override {
    auto& in = this->inner;
    using Set = typename Inner::recorded_type;
    auto stream = rec::build_stream(std::span(in.recorded), in.live.size(), [&](Set& set, std::size_t i) {
      const auto& v = in.live[i].*Derived::kValue;
      using Entry = decltype(sample(set, now, {0.0f}));
      if (!v) return std::optional<Entry>();
      return std::optional<Entry>(sample(set, now, {*v}));
    });
    return rec::RecordableStream(typename Derived::StreamCase{std::move(stream)});
  }

  // The simulation tick: every channel with a value moves along its signal.
  void simulate(common::interface::Instant now) {
    restore_signals();
    for (std::size_t i = 0; i < this->inner.live.size(); ++i) {
      auto& v = this->inner.live[i].*Derived::kValue;
      if (v) this->inner.emulated[i].signal.update(*v, now);
    }
  }

  // The common actions' handling for a simulated member: UpdateRecord; SetConfig with
  // the model's channel defaults (gives the channels appended); SetSimParams.
  dev::Result<dev::ActionResponse> update_record(const kit::Value& action) {
    auto a = act::to_action<act::UpdateRecordCommand>(action);
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->record) this->update_recordable(*a->record);
    return dev::ActionResponse::publish();
  }
  dev::Result<dev::ActionResponse> sim_params_action(const kit::Value& action) {
    auto a = act::to_action<act::SetSimParamCommands>(action);
    if (!a) return std::unexpected(std::move(a.error()));
    set_sim_params(dev::into_sim_params(std::move(a->command)));
    return dev::ActionResponse{};
  }
  // The simulated set-config; a member whose new channels start at `start` gives them it.
  dev::Result<std::size_t> sim_set_config(const kit::Value& action, std::optional<float> start = std::nullopt) {
    auto a = act::to_action<act::GenericSetConfig>(action);
    if (!a) return std::unexpected(std::move(a.error()));
    restore_signals();  // the kept channels keep their own signals
    const std::size_t added = this->handle_sim_set_config_action(a->command.base);
    if (start) {
      const std::size_t n = this->inner.live.size();
      for (std::size_t i = n - added; i < n; ++i) this->inner.live[i].*Derived::kValue = *start;
    }
    return added;
  }

  // One signal per channel: a record read from JSON has none.
  void restore_signals() {
    auto& in = this->inner;
    for (std::size_t i = in.emulated.size(); i < in.live.size(); ++i)
      in.emulated.push_back(derived().restore_signal(i));
    if (in.emulated.size() > in.live.size()) in.emulated.resize(in.live.size());
  }
  typename Inner::emulated_type restore_signal(std::size_t) const { return Derived::new_channel().emulated; }

 private:
  Derived& derived() { return static_cast<Derived&>(*this); }
  const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

// The emulated part of a one-value channel.
struct Emulated {
  common::device::sim::Signal signal;
  friend bool operator==(const Emulated&, const Emulated&) = default;
};

// The static part of a channel without static settings: JSON {}.
struct NoStatic {
  friend bool operator==(const NoStatic&, const NoStatic&) = default;
  static constexpr auto kit_record() { return kit::record("Static"); }
};

// A signal with the member's limits and noise.
inline common::device::sim::Signal signal(float noise, float min, float max) {
  common::device::sim::Signal s;
  s.noise = noise;
  s.min = min;
  s.max = max;
  return s;
}

// The family's recordable default: OnChange, off.
template <class T = float>
rec::Recordable<T> recordable() {
  return rec::Recordable<T>(false, rec::RecordableType::on_change());
}

}  // namespace kt_devices::sensor
