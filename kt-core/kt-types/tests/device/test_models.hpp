// Two small device models that show the shape every model of the system takes: a
// simulated scale (a sensor with a tagged configuration, a signal per channel and a
// recordable per channel) and a pump (an actuator with an emergency-stop snapshot and
// resumption). The kind is a parameter, so the same shape stands in for any kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/action/action.hpp"
#include "common/action/pump.hpp"
#include "common/action/set_config.hpp"
#include "common/device/config.hpp"
#include "common/device/sim.hpp"
#include "kit/record.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device/catalog.hpp"
#include "kt_types/device/device_t.hpp"
#include "kt_types/device/list.hpp"
#include "kt_types/recordable.hpp"

namespace test_models {

namespace act = common::action;
namespace dev = kt_types::device;
namespace rec = kt_types::recordable;
using common::device::kinds::Type;
using kt_events::events::AddDeviceMessage;

// ---- the scale --------------------------------------------------------------------

struct ScaleLive {
  // Empty means there is no reading yet, which is not the same as zero: get_live and
  // to_recordable_stream both skip a channel in that state.
  std::optional<float> grams;
  friend bool operator==(const ScaleLive&, const ScaleLive&) = default;
  static constexpr auto kit_record() { return kit::record("Live", kit::field("grams", &ScaleLive::grams)); }
};
// A record with no fields. The pump reuses it for two of its own DeviceT parameters.
struct ScaleStat {
  friend bool operator==(const ScaleStat&, const ScaleStat&) = default;
  static constexpr auto kit_record() { return kit::record("Stat"); }
};
struct ScaleEmulated {
  common::device::sim::Signal signal;
  friend bool operator==(const ScaleEmulated&, const ScaleEmulated&) = default;
};
struct VendorRecord {
  std::uint8_t units = 0;
  friend bool operator==(const VendorRecord&, const VendorRecord&) = default;
  static constexpr auto kit_record() { return kit::record("VendorRecord", kit::field("units", &VendorRecord::units)); }
};
// The inner level of the configuration tags. ScaleConfig nests it under a case of the same name,
// so a vendor configuration passes through two tagged enums before the list of VendorRecord is
// reached.
struct VendorVariant
    : kit::Enum<kit::Case<"Ohaus", common::device::ConfigT<std::vector<VendorRecord>>>> {
  using Enum::Enum;
  static constexpr std::string_view tagged_name = "VendorVariant";
  friend bool operator==(const VendorVariant& a, const VendorVariant& b) { return a.as_variant() == b.as_variant(); }
};
struct ScaleConfig : kit::Enum<kit::Case<"Sim">, kit::Case<"Ohaus", VendorVariant>> {
  using Enum::Enum;
  // A default-built configuration is the simulated case, so is_sim() holds until another case is
  // assigned.
  ScaleConfig() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";
  bool is_sim() const { return is<kit::Case<"Sim">>(); }
  friend bool operator==(const ScaleConfig& a, const ScaleConfig& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace test_models

// The codecs are specialised outside test_models because a specialisation must sit in a namespace
// that encloses kit. They come before Scale, since a specialisation must be declared before the
// first use that would instantiate the general template.
template <>
struct kit::Codec<test_models::VendorVariant> : common::device::TaggedCodec<test_models::VendorVariant> {};
template <>
struct kit::Codec<test_models::ScaleConfig> : common::device::TaggedCodec<test_models::ScaleConfig> {};

namespace test_models {

// K sets nothing but the kind. Whatever it is, get_live answers the Balance accessor and the
// stream is the Balance case. Because the base class depends on K, inherited members need the
// this-> prefix to be found.
template <Type K>
class Scale : public dev::DeviceModel<Scale<K>, dev::DeviceT<ScaleLive, ScaleStat, rec::balance::RecordableSet,
                                                              ScaleEmulated, ScaleConfig>> {
  using Model = dev::DeviceModel<Scale<K>, dev::DeviceT<ScaleLive, ScaleStat, rec::balance::RecordableSet,
                                                         ScaleEmulated, ScaleConfig>>;

 public:
  static constexpr Type kKind = K;
  using Inner = typename Model::inner_type;

  // One value describes all channels: create calls this once and passes the result to
  // with_channels with the channel count. Only the recordable and the emulated signal are set;
  // other defaults stay as they are.
  static typename Inner::Defaults new_channel() {
    typename Inner::Defaults d;
    d.recorded.grams = rec::Recordable<float>(false, rec::RecordableType::on_change());
    d.emulated.signal.min = -8000;
    d.emulated.signal.max = 8000;
    d.emulated.signal.noise = 0.1f;
    return d;
  }

  // Only the interface and the size are read from the message. The kind comes from kKind, so a
  // message that names another kind in its mapping still gives a device of kind K, and the
  // mapping's variant has no effect.
  static dev::DeviceObj create(const AddDeviceMessage& m) {
    auto base = common::device::DeviceBase::from_kind(kKind);
    base.interface = m.interface;
    auto d = std::make_unique<Scale>();
    d->inner = Inner::with_channels(base, m.mapping.size, new_channel());
    return dev::DeviceObj(std::move(d));
  }

  // Works in two steps: accept_code picks the code out of the raw value, then each case that needs
  // the command converts the same value again to its full type. An error from either step is
  // returned unchanged before any state is touched. The second parameter, unnamed, is ignored.
  dev::Result<dev::ActionResponse> handle_action(const kit::Value& action, std::uint8_t) override {
    auto code = act::accept_code(action, {act::Code::SetConfig, act::Code::UpdateRecord, act::Code::Tare});
    if (!code) return std::unexpected(std::move(code.error()));
    switch (*code) {
      case act::Code::SetConfig: {
        auto a = act::to_action<act::GenericSetConfig>(action);
        if (!a) return std::unexpected(std::move(a.error()));
        this->handle_sim_set_config_action(a->command.base);
        return dev::ActionResponse::publish();
      }
      case act::Code::UpdateRecord: {
        auto a = act::to_action<act::UpdateRecordCommand>(action);
        if (!a) return std::unexpected(std::move(a.error()));
        // A command without a record is accepted and changes nothing; the reply is the same
        // default response in both cases.
        if (a->record) this->update_recordable(*a->record);
        return dev::ActionResponse{};
      }
      // Stands for Tare, the one accepted code without a case of its own. The live weight is not
      // changed here; the reply carries an interface message built from the device base.
      default:
        return dev::ActionResponse(common::interface::InterfaceMessage::from_base(this->inner.base));
    }
  }

  std::optional<double> get_live(const dev::Accessor& a, std::size_t channel) const override {
    // The bounds check must come before the indexing below. With one channel, channel 0 is read
    // and channel 1 gives nullopt.
    if (a.variant != dev::AccessorVariant::Balance || channel >= this->inner.live.size()) return std::nullopt;
    const auto& v = this->inner.live[channel].grams;
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  }

  // Always returns a Balance stream, never nullopt. The callback is given each recordable set with
  // its channel index, and takes the set by mutable reference, which is why this method is not
  // const.
  std::optional<rec::RecordableStream> to_recordable_stream(std::int64_t now) override {
    auto& in = this->inner;
    auto stream = rec::build_stream(std::span(in.recorded), in.live.size(),
                                    [&](rec::balance::RecordableSet& set, std::size_t i)
                                        -> std::optional<rec::balance::StreamEntry> {
                                      // Must come before the next line, which dereferences the
                                      // reading.
                                      if (!in.live[i].grams) return std::nullopt;
                                      return rec::balance::sample(set, now, {*in.live[i].grams});
                                    });
    return rec::RecordableStream(kit::Case<"Balance", rec::balance::Stream>{std::move(stream)});
  }
};

// ---- the pump -----------------------------------------------------------------------

struct PumpLive {
  float rate = 0;
  std::uint8_t direction = 1;  // 1 clockwise, 2 counter-clockwise
  // Zero is stopped and any other value counts as running when the snapshot tests it.
  std::uint8_t running = 0;
  friend bool operator==(const PumpLive&, const PumpLive&) = default;
  static constexpr auto kit_record() {
    return kit::record("Live", kit::field("rate", &PumpLive::rate), kit::field("direction", &PumpLive::direction),
                       kit::field("running", &PumpLive::running));
  }
};
struct PumpConfig : kit::Enum<kit::Case<"Sim">> {
  using Enum::Enum;
  PumpConfig() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";
  // The only case has no payload, so any two values are equal.
  friend bool operator==(const PumpConfig&, const PumpConfig&) { return true; }
};

}  // namespace test_models

template <>
struct kit::Codec<test_models::PumpConfig> : common::device::TaggedCodec<test_models::PumpConfig> {};

namespace test_models {

// The snapshot a pump keeps after an emergency stop.
struct PumpSnapshot {
  // The channel states from just before the stop, in channel order. Their running values are the
  // ones that estop then clears in the device itself.
  std::vector<PumpLive> live;

  // Describes what a resume would do, with one message and one action per channel at the channel's
  // own position. Two channels with running 1 and 0 give the messages "resume" and "idle" and the
  // actions 1 and 0.
  std::optional<kt_types::recipe::RecipeStatusPayloadMessage> get_eresume_actions(
      const common::device::DeviceBase& base) const {
    kt_types::recipe::RecipeStatusPayloadMessage m;
    m.device_id = base.device_id;
    m.name = base.name_string();
    for (const auto& l : live) {
      m.messages.push_back(l.running ? "resume" : "idle");
      m.actions.push_back(l.running);
    }
    return m;
  }
  std::vector<kit::Value> do_eresume_actions(const common::device::DeviceBase& base,
                                             std::optional<dev::ResumeSelection> selection) const {
    // No selection gives no action at all, while an empty selection still gives one start action
    // with no channel set.
    if (!selection) return {};
    auto command = act::pump::start::ActionCommand::make(live.size());
    // Stops at the shorter of the two lists: extra selection entries are ignored, and channels
    // past its end stay unset. With two running channels and a selection holding just true,
    // channel 0 alone is set.
    for (std::size_t i = 0; i < live.size() && i < selection->size(); ++i)
      if ((*selection)[i] && live[i].running)
        command.set(i, act::pump::start::continuous(live[i].direction, 1, live[i].rate));
    // One action covers the whole device, addressed by its id, however many channels were set.
    return {act::Action(base.device_id, act::Code::Start, std::move(command)).to_value()};
  }
  friend bool operator==(const PumpSnapshot&, const PumpSnapshot&) = default;
};
// Stops the build here if a change to the snapshot makes it miss the concept.
static_assert(dev::Eresumable<PumpSnapshot>);

using PumpInner = dev::DeviceT<PumpLive, ScaleStat, rec::pump::peristaltic::RecordableSet, ScaleStat, PumpConfig,
                               std::optional<PumpSnapshot>>;

class Pump : public dev::DeviceModel<Pump, PumpInner> {
 public:
  static constexpr Type kKind = Type::PeristalticPump;

  static PumpInner::Defaults new_channel() { return {}; }
  static dev::DeviceObj create(const AddDeviceMessage& m) {
    auto d = std::make_unique<Pump>();
    d->inner = PumpInner::with_channels(common::device::DeviceBase::from_kind(kKind), m.mapping.size, new_channel());
    // Written after with_channels because the base is passed straight from from_kind, without a
    // named variable to set it on first.
    d->inner.base.interface = m.interface;
    return dev::DeviceObj(std::move(d));
  }

  // Direction is the one value that can be read this way; any other accessor, rate included, gives
  // nullopt.
  std::optional<double> get_live(const dev::Accessor& a, std::size_t channel) const override {
    if (channel >= inner.live.size()) return std::nullopt;
    if (a.variant == dev::AccessorVariant::PumpDirection) return inner.live[channel].direction;
    return std::nullopt;
  }

  // A second stop keeps the first snapshot.
  void estop() override {
    // The copy must be taken before the loop clears running. With channels at 1 and 0, the
    // snapshot keeps 1 and 0 while the device goes to 0 and 0; taken afterwards, or again on a
    // second stop, it would hold no channel to resume.
    if (!inner.cached) inner.cached = PumpSnapshot{inner.live};
    for (auto& l : inner.live) l.running = 0;
  }
  std::optional<kt_types::recipe::RecipeStatusPayloadMessage> get_eresume_actions() const override {
    if (!inner.cached) return std::nullopt;
    return inner.cached->get_eresume_actions(inner.base);
  }
  // Only builds the actions: it neither sets the channels running nor drops the snapshot, so a
  // repeated call with the same selection gives the same actions.
  std::vector<kit::Value> do_eresume_actions(std::optional<dev::ResumeSelection> selection) override {
    if (!inner.cached) return {};
    return inner.cached->do_eresume_actions(inner.base, std::move(selection));
  }
};

// A catalog with these models under the kinds they stand for.
inline dev::Catalog catalog() {
  dev::Catalog c;
  // The three Scale entries differ only in kKind, which gives tests several kinds without a model
  // for each.
  c.add(dev::model_entry<Scale<Type::Balance>>());
  c.add(dev::model_entry<Scale<Type::PressureTransducer>>());
  c.add(dev::model_entry<Scale<Type::PinchValve>>());
  c.add(dev::model_entry<Pump>());
  return c;
}

// The registry hooks of a setup whose devices bring no children.
class NoChildren final : public dev::LifecycleHooks {
 public:
  std::vector<dev::ChildDevice> after_add_device(dev::Device&, const AddDeviceMessage&) const override { return {}; }
  bool has_children(const dev::Device&) const override { return false; }
};
// Holds no state, so one object can serve all the tests that include this header.
inline const NoChildren kNoChildren;

inline AddDeviceMessage add_message(Type kind, std::uint32_t size, std::uint16_t variant = 0,
                                    common::interface::Interface interface = common::interface::Interface::Sim) {
  AddDeviceMessage m;
  m.mapping = common::device::kinds::DeviceMapping{kind, size, variant};
  m.interface = interface;
  return m;
}

// A simulated balance with `channels` channels.
inline dev::DeviceObj balance(std::uint32_t channels = 1) {
  // The kind is given twice on purpose: create uses the template argument, and the message repeats
  // it so that its mapping agrees.
  return Scale<Type::Balance>::create(add_message(Type::Balance, channels));
}

}  // namespace test_models
