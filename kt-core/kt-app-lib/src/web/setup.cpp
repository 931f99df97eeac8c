/*
 * Assembles the setup reply from the current setup and the user's session, turns device links into
 * an id mapping, and writes an activatable model as JSON or debug text. The session part is copied
 * first, then the setup parts are converted one by one. A pid that cannot be converted fails the
 * whole reply.
 */
#include "kt_app_lib/web/setup.hpp"

#include "codec_impl.hpp"
#include "kt_app_lib/session.hpp"
#include "kt_app_lib/setup.hpp"

namespace kt_app_lib::web::setup {

std::expected<GetUserSetupResponsePayload, kit::Error> GetUserSetupResponsePayload::from_user_state(
    const kt_app_lib::setup::Setup& setup, const session::KtSession& session) {
  GetUserSetupResponsePayload out;
  {
    // One read section, so the drawing and the stamp belong together.
    auto s = session.read();
    SessionPayload copy;
    copy.sandbox_data = s->sandbox_data;
    // A session without a stamp leaves the field unset, so it is not mistaken for time 0.
    if (s->session_timestamp) copy.session_timestamp = static_cast<std::int64_t>(*s->session_timestamp);
    // The stamp stands both beside and inside the session; it is read here before copy is moved
    // away.
    out.session_timestamp = copy.session_timestamp;
    out.session = std::move(copy);
  }
  out.devices = setup.devices().to_value();
  out.containers = setup.containers().to_value();
  out.connections = setup.connections().to_value();
  out.recipe = setup.recipe().to_recipe();
  auto pid = setup.pid().to_value();
  if (!pid) return std::unexpected(std::move(pid.error()));
  out.pid = std::move(*pid);
  return out;
}

std::map<std::uint8_t, std::uint8_t> DeviceLinks::into_mapping() const {
  std::map<std::uint8_t, std::uint8_t> mapping;
  // Maps simulated ids to lab ids, the form SandboxData::swap_device_id takes. A simulated device
  // linked twice keeps its last link.
  for (const auto& link : links) mapping.insert_or_assign(link.sim_device.device_id, link.lab_device.device_id);
  return mapping;
}

}  // namespace kt_app_lib::web::setup

// The inner model is written bare, with no mark of its case, while the debug text below names it.
kit::Value kit::Codec<kt_entity::ActivatableModel>::write(const kt_entity::ActivatableModel& m) {
  if (const auto* s = m.as_setup()) return kit::to_value(*s);
  // Relies on a model that is no setup being a recipe, as the pointer is not tested.
  return kit::to_value(*m.as_recipe());
}

void kit::Codec<kt_entity::ActivatableModel>::debug(std::string& out, const kt_entity::ActivatableModel& m) {
  if (const auto* s = m.as_setup()) {
    out += "Setup(";
    kit::debug_to(out, *s);
  } else {
    out += "Recipe(";
    kit::debug_to(out, *m.as_recipe());
  }
  out += ')';
}

KT_WEB_WRITER(kt_app_lib::web::setup::SessionPayload);
KT_WEB_WRITER(kt_app_lib::web::setup::GetUserSetupResponsePayload);
KT_WEB_READER(kt_app_lib::web::setup::LinkInfo);
KT_WEB_WRITER(kt_app_lib::web::setup::LinkInfo);
KT_WEB_READER(kt_app_lib::web::setup::Link);
KT_WEB_WRITER(kt_app_lib::web::setup::Link);
KT_WEB_READER(kt_app_lib::web::setup::DeviceLinks);
KT_WEB_WRITER(kt_app_lib::web::setup::DeviceLinks);
KT_WEB_READER(kt_app_lib::web::setup::ActivateModelRequestPayload);
KT_WEB_WRITER(kt_app_lib::web::setup::ActivateModelRequestPayload);
KT_WEB_WRITER(kt_app_lib::web::setup::RecipeStatusPayload);
KT_WEB_WRITER(kt_app_lib::web::setup::ActivateModelResponsePayload);
