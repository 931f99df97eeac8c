// Loading a saved setup or recipe into a user's live state.
//
// Tolerant by design: entries of the wrong shape are skipped without a word; only the
// setup's own add operations, which refuse what they cannot build, are logged.
#include "kt_app_lib/state.hpp"

#include "kit/log.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/state/utils.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_entity/activatable.hpp"

namespace kt_app_lib {

namespace {

constexpr std::string_view kSetupTarget = "kt_app_lib::state::setup";

// Adds the saved devices with the Sim interface, whatever the record says. The saved type is tried
// as a v1 code first and otherwise taken as a name.
void load_devices(const setup::Setup& setup, const UserId& user, const kit::Value& section, bool record) {
  using common::device::kinds::DeviceMapping;
  for (const auto& [key, record_json] : state::utils::section_records(section, "device")) {
    const auto data = state::utils::extract_data(*record_json);
    if (!data.type) continue;
    DeviceMapping mapping;
    if (const auto code = common::device::kinds::v1::try_from(*data.type)) {
      mapping = DeviceMapping::from_v1(code);
    } else {
      // A type given by name needs a channel count to build its mapping, so such a record without
      // one is skipped; a v1 code does not need it.
      if (!data.channels) continue;
      mapping = DeviceMapping::from_name(*data.type, *data.channels, 0);
    }
    const kt_events::events::AddDeviceMessage message{user,
                                                      state::utils::read_device_id(key),
                                                      mapping,
                                                      data.name,
                                                      common::interface::Interface::Sim,
                                                      {record},
                                                      std::nullopt,
                                                      *record_json};
    if (auto added = setup.add_device(message); !added)
      kit::log::error(kSetupTarget, "{}: {}, {}", kit::debug(added.error()), kit::debug(*data.type), kit::debug(key));
  }
}

void load_containers(const setup::Setup& setup, const kit::Value& section) {
  for (const auto& [key, record_json] : state::utils::section_records(section, "container")) {
    auto data = state::utils::extract_data(*record_json);
    // The type decides what is built, so a record without one is passed over before its key is
    // even read.
    if (!data.type) continue;
    const auto id = state::utils::read_container_id(key);
    if (auto added = setup.add_container(*data.type, id, std::move(data.name)); !added)
      kit::log::error(kSetupTarget, "{}: {}, {}", kit::debug(added.error()), kit::debug(*data.type), kit::debug(id));
  }
}

}  // namespace

// Applies a saved model in a fixed order: drawing, setup, recipe, then the mode swap.
void AppStateInner::activate_model(const UserId& user, const kt_entity::ActivatableModel& model,
                                   const std::optional<std::map<std::uint8_t, std::uint8_t>>& mapping) {
  load_sandbox_data(user, model.sandbox_data());
  load_setup(user, model.setup(), user.is_user());
  // Set after load_setup, so that the clear done there for a simulated user cannot come after the
  // new code and name. A model without a recipe sets neither.
  if (const auto* recipe = model.as_recipe()) {
    set_recipe_code(user, recipe->code);
    set_recipe_name(user, recipe->name);
  }
  // Runs last because it works on the state that the steps above have just filled; without a
  // mapping, or for a user other than the lab, nothing is swapped.
  if (user.is_lab() && mapping) state::utils::swap_mode(user_state(user), *mapping);
}

void AppStateInner::load_sandbox_data(const UserId& user, const std::optional<kit::Value>& sandbox) {
  // No stored drawing leaves the present one in place, whereas one that is stored but cannot be
  // read replaces it with none.
  if (!sandbox) return;
  auto drawing = web::read<web::sandbox::SandboxData>(*sandbox);
  std::optional<web::sandbox::SandboxData> old;  // dropped after the lock is released
  const auto s = session(user);
  auto guard = s.write();
  old = std::exchange(guard->sandbox_data,
                      drawing ? std::optional<web::sandbox::SandboxData>(std::move(*drawing)) : std::nullopt);
  // Stamped under the same write lock as the swap, and also when the drawing could not be read.
  guard->session_timestamp = static_cast<std::uint64_t>(kit::time::now_ms());
}

void AppStateInner::load_setup(const UserId& user, const std::optional<kit::Value>& stored, bool simulated) {
  // Returns before anything is cleared, so a missing or non-object setup leaves the live one as it
  // was. An empty object does pass: the lab then loses its containers and connections and gets no
  // new ones.
  if (!stored || !stored->is_object()) return;
  const auto s = setup(user);
  if (simulated) {
    s.clear();
  } else {
    // The lab keeps its devices (they are the real ones), its PID controllers, recipe
    // and parameters.
    s.containers().clear();
    s.connections().clear();
  }
  const auto* devices = stored->find("devices");
  const auto* connections = stored->find("connections");
  const auto* containers = stored->find("containers");
  // Stored devices are for simulated users only, in step with the clear above: the lab kept its
  // own devices, and adding these would mix Sim devices among them.
  if (simulated && devices != nullptr) load_devices(s, user, *devices, settings_.default_record());
  if (connections != nullptr)
    for (const auto& [key, record_json] : state::utils::section_records(*connections, "connection"))
      (void)s.add_connection(*record_json);  // a connection that cannot be built is left out
  if (containers != nullptr) load_containers(s, *containers);
}

std::optional<web::setup::DeviceLinks> AppStateInner::guess_device_links(const kt_entity::ActivatableModel& model) const {
  // The links are guessed against the lab's state, whoever asks; without a lab entry there is
  // nothing to match the model with.
  const auto lab = users_.find(UserId::lab());
  if (!lab) return std::nullopt;
  return state::utils::guess_device_links(*lab, model);
}

}  // namespace kt_app_lib
