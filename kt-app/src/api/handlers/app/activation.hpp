// Making a saved setup or recipe the live state of a user's sandbox ("sim") or of the
// lab ("lab"). Both routes take {"user_id", "model_id", "force", "device_links", "mode"}:
// the account asking (its own id, any id for an administrator) and a row it owns or that
// is public. Every failed lookup answers the one generic error "Missing user_id".
//
// Lab mode is a two-step exchange: a post without "device_links" changes nothing and
// answers proposed links (lab devices of the same name and kind); a post with the
// confirmed links activates, re-keying the drawing and connections to the lab's ids.
// While the target's recipe is active an activation is refused (code 12) unless forced;
// a forced recipe activation kills the running recipe, a forced setup keeps it.
// Only memory changes: the browsers see it with their room's next refresh.
#pragma once

#include <cstdint>

#include "kt_app/api/handlers/app.hpp"

namespace kt_entity {
class ActivatableModel;
}
namespace kt_app_lib::web::setup {
struct ActivateModelRequestPayload;
}

namespace app::api::handlers::app {

namespace setup {
// POST /api/app/setup/activate.
http::Reply activate_setup(http::Context& ctx);
// The step both routes share, once the row was found usable by account `user_id`.
http::Reply activate_model(http::Context& ctx, const kt_app_lib::web::setup::ActivateModelRequestPayload& payload,
                           const kt_entity::ActivatableModel& model, std::uint32_t user_id);
}  // namespace setup

namespace recipe {
// POST /api/app/recipe/activate.
http::Reply activate_recipe(http::Context& ctx);
}  // namespace recipe

}  // namespace app::api::handlers::app
