// The sensor family: what the pH probe, temperature probe, balance, pressure
// transducer, mass flow meter and optical-density probe share on top of DeviceModel.
//
// SignalModel, for every member: a simulation signal per quantity and channel, rebuilt
// for the channels that have none (a record read from JSON), the simulation tick, the
// recording switch and the simulation-parameter action. A member provides
//   static Inner::Defaults new_channel();
//   static std::span<const Quantity<Live, Emulated>> quantities();
// and may define restore_signal(i) for a channel whose signal is rebuilt.
//
// SensorModel, for the members with one value per channel: the simulation-parameter
// list, the recording stream, the "<type>_<id>" default name, creation, the common
// actions and the update from a vendor device's v1 frames. A member is
// `class M : public SensorModel<M, Inner>` and provides, beside new_channel():
//   static constexpr auto kValue;             pointer to the Live field holding the value
//   static constexpr Labels kLabels;          the simulation-parameter labels
//   static constexpr float kStart;            a simulated channel's first value
//   static constexpr std::optional<float> kNewStart;  a channel a set-config appends
//   using StreamCase = kit::Case<"...", S>;   its RecordableStream variant
// and, where the default does not fit it:
//   bool simulated() const;                   default: the configuration is Sim
//   own_action(code, action)                  its own action codes (default: refused)
//   set_config(action)                        default: vendor frame, or the sim set-config
//   read_status(frame)                        a vendor device's status frame
// make() asks the configuration for Config::vendor(channels).
//
// All operations run under the device's registry entry (no locks of their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/action/action.hpp"
#include "common/action/payloads.hpp"
#include "common/action/sensor.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "common/device/message.hpp"
#include "common/device/sim.hpp"
#include "common/error.hpp"
#include "kit/value.hpp"
#include "kt_events/events.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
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

// The emulated part of a one-value channel.
struct Emulated {
  common::device::sim::Signal signal;
  friend bool operator==(const Emulated&, const Emulated&) = default;
};

// One simulated quantity of a channel: its live value and its signal.
template <class Live, class Emu>
struct Quantity {
  std::optional<float> Live::*value;
  common::device::sim::Signal Emu::*signal;
};

template <class Derived, class Inner>
class SignalModel : public dev::DeviceModel<Derived, Inner> {
  using Base = dev::DeviceModel<Derived, Inner>;

 public:
  using Base::Base;

  // The simulation tick: every present value moves along its signal.
  void simulate(common::interface::Instant now) {
    restore_signals();
    auto& in = this->inner;
    for (std::size_t i = 0; i < in.live.size(); ++i) {
      for (const auto& q : Derived::quantities()) {
        auto& v = in.live[i].*q.value;
        if (v) (in.emulated[i].*q.signal).update(*v, now);
      }
    }
  }
  // The update of a simulated member: a tick moves it; any other message is no news.
  dev::Result<dev::UpdateOutcome> sim_update(const InterfaceMessage& message) {
    if (const auto* t = message.get_if<kit::Case<"Sim", common::interface::Instant>>()) simulate(t->value);
    return dev::UpdateOutcome{};
  }

  // UpdateRecord: the recording switch; the device is published.
  dev::Result<dev::ActionResponse> update_record(const kit::Value& action) {
    auto a = act::to_action<act::UpdateRecordCommand>(action);
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->record) this->update_recordable(*a->record);
    return dev::ActionResponse::publish();
  }
  // SetSimParams: the parameters through the member's set_sim_params.
  dev::Result<dev::ActionResponse> sim_params_action(const kit::Value& action) {
    auto a = act::to_action<act::SetSimParamCommands>(action);
    if (!a) return std::unexpected(std::move(a.error()));
    this->set_sim_params(dev::into_sim_params(std::move(a->command)));
    return dev::ActionResponse{};
  }

  // One signal per channel: a record read from JSON has none.
  void restore_signals() {
    auto& in = this->inner;
    for (std::size_t i = in.emulated.size(); i < in.live.size(); ++i)
      in.emulated.push_back(static_cast<const Derived&>(*this).restore_signal(i));
    if (in.emulated.size() > in.live.size()) in.emulated.resize(in.live.size());
  }
  typename Inner::emulated_type restore_signal(std::size_t) const { return Derived::new_channel().emulated; }
};

template <class Derived, class Inner>
class SensorModel : public SignalModel<Derived, Inner> {
  using Base = SignalModel<Derived, Inner>;
  using One = Quantity<typename Inner::live_type, Emulated>;

 public:
  using Base::Base;

  static std::span<const One> quantities() {
    static constexpr One kOne[] = {{Derived::kValue, &Emulated::signal}};
    return kOne;
  }

  // Sim interface: simulated, every value kStart. Another interface with hardware
  // variant 0 (`variant` false): the vendor's device on that interface, no values.
  // Otherwise: Sim, no values.
  static Derived make(std::size_t channels, common::interface::Interface interface, bool variant) {
    Derived d;
    d.inner = Inner::with_channels(common::device::DeviceBase::from_kind(Derived::kKind), channels,
                                   Derived::new_channel());
    if (interface == common::interface::Interface::Sim) {
      for (auto& l : d.inner.live) l.*Derived::kValue = Derived::kStart;
    } else if (!variant) {
      d.inner.base.interface = interface;
      d.inner.config = Inner::config_type::vendor(channels);
    }
    return d;
  }
  static dev::DeviceObj create(const kt_events::events::AddDeviceMessage& m) {
    return dev::DeviceObj(std::make_unique<Derived>(make(m.mapping.size, m.interface, m.mapping.variant != 0)));
  }

  std::string default_name(std::uint8_t id) const override {
    return std::string(this->inner.base.type.view()) + "_" + std::to_string(id);
  }

  // The device JSON read back, with one simulation signal per channel.
  static std::expected<dev::DeviceObj, kit::Error> from_value(const kit::Value& json) {
    auto obj = Base::from_value(json);
    if (obj) static_cast<Derived&>(**obj).restore_signals();
    return obj;
  }

  bool simulated() const { return this->inner.config.is_sim(); }

  // The action codes of all members; a member's own_action refuses those it does not take.
  dev::Result<dev::ActionResponse> handle_action(const kit::Value& action, std::uint8_t) override {
    auto code = act::accept_code(action, {act::Code::SetConfig, act::Code::SetSimParams, act::Code::UpdateRecord,
                                          act::Code::Tare, act::Code::Zero, act::Code::SetCalibration});
    if (!code) return std::unexpected(std::move(code.error()));
    switch (*code) {
      case act::Code::UpdateRecord: return this->update_record(action);
      case act::Code::SetConfig: return derived().set_config(action);
      case act::Code::SetSimParams:
        if (!derived().simulated()) return std::unexpected(act::invalid_action(action));
        return this->sim_params_action(action);
      default: return derived().own_action(*code, action);
    }
  }
  dev::Result<dev::ActionResponse> own_action(act::Code, const kit::Value& action) {
    return std::unexpected(act::invalid_action(action));
  }
  // A vendor device is sent the vendor set-config; a simulated member takes the name and
  // the channel count, its appended channels starting at kNewStart.
  dev::Result<dev::ActionResponse> set_config(const kit::Value& action) {
    if (!derived().simulated()) return vendor_set_config(this->inner.base, action);
    auto a = act::to_action<act::GenericSetConfig>(action);
    if (!a) return std::unexpected(std::move(a.error()));
    this->restore_signals();  // the kept channels keep their own signals
    const std::size_t added = this->handle_sim_set_config_action(a->command.base);
    if constexpr (Derived::kNewStart.has_value()) {
      const std::size_t n = this->inner.live.size();
      for (std::size_t i = n - added; i < n; ++i) this->inner.live[i].*Derived::kValue = *Derived::kNewStart;
    }
    return dev::ActionResponse::publish();
  }

  // A simulated member ticks. A vendor device's configuration frame names the device
  // (and publishes it), its status frame goes to read_status, any other frame is only
  // reported by its code.
  dev::Result<dev::UpdateOutcome> update(const InterfaceMessage& message) override {
    if (derived().simulated()) return this->sim_update(message);
    auto frame = parse_frame(message);
    if (!frame) return std::unexpected(std::move(frame.error()));
    dev::UpdateOutcome out;
    out.command = frame->markers.command;
    if (frame->markers.command == kt_protocol::command::codes::kSetConfig) {
      auto name = read_config_name(*frame);
      if (!name) return std::unexpected(std::move(name.error()));
      if (*name) this->inner.base.set_name(**name);
      out.publish_device = true;
    } else if (frame->markers.command == kt_protocol::command::codes::kStatus) {
      if (auto s = derived().read_status(*frame); !s) return std::unexpected(std::move(s.error()));
    }
    return out;
  }
  // A member without a vendor device is always simulated and reads no frame.
  dev::Result<void> read_status(kt_protocol::protocol::v1::CommandV1&) { return {}; }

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
    this->restore_signals();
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
    auto stream = rec::build_stream(this->template reuse_stream<typename Derived::StreamCase>(), std::span(in.recorded), in.live.size(), [&](Set& set, std::size_t i) {
      const auto& v = in.live[i].*Derived::kValue;
      using Entry = decltype(sample(set, now, {0.0f}));
      if (!v) return std::optional<Entry>();
      return std::optional<Entry>(sample(set, now, {*v}));
    });
    return rec::RecordableStream(typename Derived::StreamCase{std::move(stream)});
  }

 private:
  Derived& derived() { return static_cast<Derived&>(*this); }
  const Derived& derived() const { return static_cast<const Derived&>(*this); }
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
