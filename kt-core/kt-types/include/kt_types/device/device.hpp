// The device interface family: every device the system knows (each device model and
// the temporary device) is one object implementing `ErasedDevice` (identity, JSON, id
// assignment, the stop snapshot) and `Device` (actions, incoming interface data,
// recording, simulation parameters, emergency stop and resumption, live values).
//
// The registry (DeviceList) owns each device as a `DeviceObj`. Every operation runs
// while the caller holds that device's entry in the registry: a read guard for the
// const operations, a write guard for the others. The operations take no locks of
// their own; update_and_record() sends on the bus.
//
// A kind is added by implementing these operations and registering the model in the
// catalog (catalog.hpp); nothing else in the system names the kinds.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/device/base.hpp"
#include "common/device/kinds.hpp"
#include "common/device/message.hpp"
#include "common/device/user.hpp"
#include "common/error.hpp"
#include "kit/value.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device.hpp"
#include "kt_types/device/accessor.hpp"
#include "kt_types/recipe_status.hpp"
#include "kt_types/recordable.hpp"

namespace kt_types::device {

using common::device::DeviceBase;
using common::interface::InterfaceMessage;

template <class T>
using Result = std::expected<T, common::error::Error>;

// What a device action gives: the messages for the device's interface (none when the
// action needs none) and whether the caller should push the device's JSON to its user.
struct ActionResponse {
  std::optional<std::vector<InterfaceMessage>> messages;
  bool publish_device = false;

  ActionResponse() = default;
  ActionResponse(std::optional<std::vector<InterfaceMessage>> m, bool publish)
      : messages(std::move(m)), publish_device(publish) {}
  // A response carrying exactly one message, flag clear.
  ActionResponse(InterfaceMessage message) : messages(std::vector<InterfaceMessage>{}) {
    messages->push_back(std::move(message));
  }
  // No messages, the device's JSON pushed to its user (a simulated set-config).
  static ActionResponse publish() { return {std::nullopt, true}; }
};

// What an update gives: messages to send on (a virtual device passes one frame per
// child), the protocol command code of the handled frame when the kind reports one,
// and whether the device's JSON should be pushed to its user.
struct UpdateOutcome {
  std::optional<std::vector<InterfaceMessage>> messages;
  std::optional<std::uint16_t> command;
  bool publish_device = false;
};

// The user's choice per channel of which stopped channels resume.
using ResumeSelection = std::vector<bool>;

// Identity part.
class ErasedDevice {
 public:
  ErasedDevice() = default;
  ErasedDevice(const ErasedDevice&) = default;
  ErasedDevice& operator=(const ErasedDevice&) = default;
  virtual ~ErasedDevice() = default;

  // A copy of the live part as a JSON value (the list of per-channel live records for a
  // model); the registry's live listing is made of these.
  virtual kit::Value into_live() const = 0;
  // Appends into_live().dump(); models write it straight from their live records.
  virtual void dump_live_to(std::string& out) const;
  virtual const DeviceBase& base() const = 0;
  virtual DeviceBase& base_mut() = 0;
  // Forgets the emergency-stop snapshot.
  virtual void clear_cache() {}

  // The device's JSON object: "type" (the tag name) first, then the kind's own keys.
  virtual kit::Value to_value() const = 0;
  // Developer-readable text form.
  virtual std::string debug() const = 0;

  // The same for every kind: sets device_id, user_id and virtual_device_id (absent
  // clears it); then the given name by DeviceBase::set_name, or, with no name, the
  // type text, "_" and the id zero-padded to six digits ("peristaltic_pump_000003").
  void assign_id(std::uint8_t id, common::user::UserId user, std::optional<std::string_view> name,
                 std::optional<std::uint8_t> virtual_device_id);

  // The name assign_id() gives when none is given. Default: the padded form above; a
  // kind whose names read "<type>_<id>" (balance_3) overrides it.
  virtual std::string default_name(std::uint8_t id) const;
};

// Behaviour part. Every slot but kind/size/tag_name has the default the comment gives.
class Device : public ErasedDevice {
 public:
  // The JSON action (its "device_id" is `target`; a virtual device uses it to find the
  // child the action is meant for). Default: success, no messages, flag clear.
  virtual Result<ActionResponse> handle_action(const kit::Value& action, std::uint8_t target);
  // One incoming frame or the simulation tick. Default: success, nothing.
  virtual Result<UpdateOutcome> update(const InterfaceMessage& message);
  // The recording points of this moment. Default: none.
  virtual std::optional<recordable::RecordableStream> to_recordable_stream(std::int64_t now_ms);
  // Sets the record flag of every recordable of every channel. Default: nothing.
  virtual void update_recordable(bool record);
  // The simulation parameter list. Default: none.
  virtual std::optional<kit::Value> get_sim_params() const;
  // Applies parameters by key and channel. Default: discards them; none. Callers
  // discard the result.
  virtual std::optional<kit::Value> set_sim_params(std::vector<SimParam> params);
  // Emergency stop. Default: nothing.
  virtual void estop();
  // The question put to the user before resuming. Default: none.
  virtual std::optional<recipe::RecipeStatusPayloadMessage> get_eresume_actions() const;
  // The JSON actions that restart what ran before the stop. Default: none.
  virtual std::vector<kit::Value> do_eresume_actions(std::optional<ResumeSelection> selection);
  // The channel's live value for the accessor, widened to 64 bits. Default: none.
  virtual std::optional<double> get_live(const Accessor& accessor, std::size_t channel) const;

  virtual common::device::kinds::Type kind() const = 0;
  // Channel count; for a model the length of its live list.
  virtual std::size_t size() const = 0;
  // The JSON "type" tag: the kind's text name.
  virtual std::string_view tag_name() const = 0;

  // The same for every kind: update(), then the recording points of `now_ms` sent on the
  // bus (nothing is sent for a stream without points), then update()'s outcome. An
  // update error ends it with that error and records nothing.
  Result<UpdateOutcome> update_and_record(const InterfaceMessage& message, std::int64_t now_ms,
                                          kt_events::events::Sender bus);

 protected:
  // The channel list of the stream that update_and_record() last sent, emptied, for
  // to_recordable_stream() to fill again: a device that records every tick then
  // allocates no stream per tick. Empty when the last stream was of another case (or
  // there was none). `Case` is the kit::Case of this kind's RecordableStream.
  template <class Case>
  auto reuse_stream() {
    decltype(Case::value) entries;
    if (auto* spare = std::get_if<Case>(&spare_stream_.as_variant())) {
      entries = std::move(spare->value);
      entries.clear();
    }
    return entries;
  }

 private:
  // The last stream sent, one entry per channel: its size is bounded by the channel
  // count.
  recordable::RecordableStream spare_stream_;
};

// The emergency-stop snapshot of a pump: the question put to the user (one text per
// channel) and the actions that restart what ran before the stop. A pump's
// get_eresume_actions/do_eresume_actions give the empty defaults while it holds no
// snapshot and delegate to the snapshot otherwise.
template <class S>
concept Eresumable = requires(const S& snapshot, const DeviceBase& base, std::optional<ResumeSelection> selection) {
  { snapshot.get_eresume_actions(base) } -> std::same_as<std::optional<recipe::RecipeStatusPayloadMessage>>;
  { snapshot.do_eresume_actions(base, selection) } -> std::same_as<std::vector<kit::Value>>;
};

// One owned device of any kind. JSON: {"device": <the device's JSON>}.
struct DeviceObj {
  std::unique_ptr<Device> device;

  DeviceObj() = default;
  explicit DeviceObj(std::unique_ptr<Device> d) : device(std::move(d)) {}
  template <class D, class... Args>
  static DeviceObj make(Args&&... args) {
    return DeviceObj(std::make_unique<D>(std::forward<Args>(args)...));
  }

  Device& operator*() const { return *device; }
  Device* operator->() const { return device.get(); }
  explicit operator bool() const { return device != nullptr; }
};

// {"device": <the device's JSON>}; the text forms keep the device's own key order.
kit::Value device_obj_value(const Device& device);
std::string device_obj_json(const Device& device);

// The concrete kind behind a device, or nullptr when it is another kind.
template <class T>
const T* device_cast(const Device& device) {
  return dynamic_cast<const T*>(&device);
}
template <class T>
T* device_cast(Device& device) {
  return dynamic_cast<T*>(&device);
}

}  // namespace kt_types::device
