// Payloads of the setup routes: a user's live setup with the session record, and the
// activation of a saved setup or recipe with the device links that pair the lab's
// devices with the saved model's.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/device/mode.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/pagination.hpp"
#include "kt_app_lib/web/sandbox.hpp"
#include "kt_entity/activatable.hpp"
#include "kt_types/recipe.hpp"

namespace kt_app_lib::setup {
class Setup;
}
namespace kt_app_lib::session {
class KtSession;
}

namespace kt_app_lib::web::setup {

// ---- a user's live setup ----------------------------------------------------------------

// A copy of the user's session record. The record keeps no setup-loading flag, so
// `setup_loading` is always null.
struct SessionPayload {
  std::optional<sandbox::SandboxData> sandbox_data;
  std::optional<std::int64_t> session_timestamp;  // UTC ms
  std::optional<bool> setup_loading;

  friend bool operator==(const SessionPayload&, const SessionPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("SessionPayload", kit::field("sandbox_data", &SessionPayload::sandbox_data),
                       kit::field("session_timestamp", &SessionPayload::session_timestamp),
                       kit::field("setup_loading", &SessionPayload::setup_loading));
  }
};

// The lists are carried in their own JSON forms (DeviceList, ContainerList,
// ConnectionList and PidControllerList to_value()).
struct GetUserSetupResponsePayload {
  bool setup_loading = false;
  std::optional<std::int64_t> session_timestamp;  // UTC ms
  bool action_queue_error = false;
  std::optional<kit::Value> devices;
  std::optional<kit::Value> containers;
  std::optional<kit::Value> connections;
  std::optional<kt_types::recipe::Recipe> recipe;
  std::optional<kit::Value> pid;
  bool logged_in = false;
  std::optional<SessionPayload> session;

  // The reply of the setup fetch: every list, the recipe and a copy of the session taken
  // under its read lock; the three flags false. Fails only when a PID controller cannot
  // be written.
  static std::expected<GetUserSetupResponsePayload, kit::Error> from_user_state(const kt_app_lib::setup::Setup& setup,
                                                                                const session::KtSession& session);

  friend bool operator==(const GetUserSetupResponsePayload&, const GetUserSetupResponsePayload&) = default;
  static constexpr auto kit_record() {
    using P = GetUserSetupResponsePayload;
    return kit::record("GetUserSetupResponsePayload", kit::field("setup_loading", &P::setup_loading),
                       kit::field("session_timestamp", &P::session_timestamp),
                       kit::field("action_queue_error", &P::action_queue_error), kit::field("devices", &P::devices),
                       kit::field("containers", &P::containers), kit::field("connections", &P::connections),
                       kit::field("recipe", &P::recipe), kit::field("pid", &P::pid),
                       kit::field("logged_in", &P::logged_in), kit::field("session", &P::session));
  }
};

// ---- activation -------------------------------------------------------------------------

// One linked device; only `device_id` takes part in the mapping, but every key is required.
struct LinkInfo {
  std::uint8_t device_id = 0;
  std::string name;
  std::string type;  // the device kind name

  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
  static constexpr auto kit_record() {
    return kit::record("LinkInfo", kit::field("device_id", &LinkInfo::device_id), kit::field("name", &LinkInfo::name),
                       kit::field("type", &LinkInfo::type));
  }
};

// A lab device paired with a device of the saved model.
struct Link {
  LinkInfo lab_device;
  LinkInfo sim_device;

  friend bool operator==(const Link&, const Link&) = default;
  static constexpr auto kit_record() {
    return kit::record("Link", kit::field("lab_device", &Link::lab_device), kit::field("sim_device", &Link::sim_device));
  }
};

// The links in the order received; JSON: a bare array of Link.
struct DeviceLinks {
  std::vector<Link> links;

  // Model device id -> lab device id: for each link in order, map[sim_device.device_id] =
  // lab_device.device_id, so a later link with the same model device wins. Several model
  // devices may map to one lab device. This is the mapping that re-keys the lab's drawing
  // and connections, which refer to the model's ids.
  std::map<std::uint8_t, std::uint8_t> into_mapping() const;

  friend bool operator==(const DeviceLinks&, const DeviceLinks&) = default;
};

// The body of both activation routes; every member may be left out. The routes convert
// `user_id` (an integer, or a text holding one) and `mode` ("lab" or "sim" exactly)
// themselves and refuse what does not convert.
struct ActivateModelRequestPayload {
  kit::Value user_id;  // any JSON value; absent reads as null
  std::optional<std::int32_t> model_id;
  prelude::OptionalBoolFromInt force;  // true, false, 0 or 1; anything else is not given
  std::optional<DeviceLinks> device_links;
  std::optional<std::string> mode;

  bool forced() const { return force.value.value_or(false); }

  friend bool operator==(const ActivateModelRequestPayload&, const ActivateModelRequestPayload&) = default;
  static constexpr auto kit_record() {
    using P = ActivateModelRequestPayload;
    return kit::record("ActivateModelRequestPayload", kit::field("user_id", &P::user_id, kit::kDefault),
                       kit::field("model_id", &P::model_id), kit::field("force", &P::force, kit::kDefault),
                       kit::field("device_links", &P::device_links), kit::field("mode", &P::mode));
  }
};

// The target's recipe status, read before the activation.
struct RecipeStatusPayload {
  std::string status;
  bool active = false;  // running, paused or emergency-stopped

  friend bool operator==(const RecipeStatusPayload&, const RecipeStatusPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("RecipeStatusPayload", kit::field("status", &RecipeStatusPayload::status),
                       kit::field("active", &RecipeStatusPayload::active));
  }
};

struct ActivateModelResponsePayload {
  // The saved setup or recipe row in its own JSON form, with no wrapper naming the kind.
  std::optional<kt_entity::ActivatableModel> model;
  std::optional<kit::Value> lab;             // lab mode: the lab's device list JSON
  std::optional<DeviceLinks> device_links;   // lab mode without posted links: the proposal
  std::optional<RecipeStatusPayload> recipe;
  common::mode::Mode mode = common::mode::Mode::Sim;

  static constexpr auto kit_record() {
    using P = ActivateModelResponsePayload;
    return kit::record("ActivateModelResponsePayload", kit::field("model", &P::model), kit::field("lab", &P::lab),
                       kit::field("device_links", &P::device_links), kit::field("recipe", &P::recipe),
                       kit::field("mode", &P::mode));
  }
};

}  // namespace kt_app_lib::web::setup

// DeviceLinks reads and writes as its bare list.
template <>
struct kit::Codec<kt_app_lib::web::setup::DeviceLinks> {
  using Links = std::vector<kt_app_lib::web::setup::Link>;
  static Status read(const Value& v, kt_app_lib::web::setup::DeviceLinks& out) {
    return Codec<Links>::read(v, out.links);
  }
  static Value write(const kt_app_lib::web::setup::DeviceLinks& d) { return Codec<Links>::write(d.links); }
  static void debug(std::string& out, const kt_app_lib::web::setup::DeviceLinks& d) {
    out += "DeviceLinks(";
    Codec<Links>::debug(out, d.links);
    out += ')';
  }
};

// A saved model is written as the row it holds; it is never read from a reply.
template <>
struct kit::Codec<kt_entity::ActivatableModel> {
  static Value write(const kt_entity::ActivatableModel& m);
  static void debug(std::string& out, const kt_entity::ActivatableModel& m);
};
