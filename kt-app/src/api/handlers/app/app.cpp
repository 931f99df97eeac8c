/*
 * Binds the /api/app paths to their handlers, giving each route a method, an access rule and a way
 * of running. No request is handled here: configure only fills the route table, and the handler
 * named beside a path does the work. Routes with {user_id} in the path ask for Access::PathUser,
 * the others for Access::Session.
 */
#include "kt_app/api/handlers/app.hpp"

#include "activation.hpp"

namespace app::api::handlers::app {

void configure(http::RouteConfig& config) {
  using http::Access;
  using http::Method;
  // The two type lists are constant texts: answered on the I/O thread.
  config.scope("/api/app/containers")
      .nonblocking_route(Method::Get, "/types", Access::Session, containers::get_container_types);
  config.scope("/api/app/container")
      .route(Method::Post, "/create/{user_id}", Access::PathUser, containers::add_container);
  config.scope("/api/app/devices")
      .nonblocking_route(Method::Get, "/types", Access::Session, devices::get_device_types);
  // The two /sim routes share one path: GET reads a device's parameters, POST changes them and
  // answers with the values read back.
  config.scope("/api/app/device")
      .route(Method::Post, "/add/{user_id}", Access::PathUser, devices::add_device)
      .route(Method::Get, "/sim/{user_id}", Access::PathUser, devices::get_sim_params)
      .route(Method::Post, "/sim/{user_id}", Access::PathUser, devices::update_sim_params);
  // A GET that loads devices into the application state, hence the explicit changes_state mark.
  config.scope("/api/app/factory")
      .route(Method::Get, "/mock/{mock_setup}", Access::Session, factory::load_mock_lab, /*changes_state=*/true);
  config.scope("/api/app/params")
      .route(Method::Get, "/{user_id}", Access::PathUser, params::get_stored_params)
      .route(Method::Post, "/{user_id}", Access::PathUser, params::get_stored_params_from_request);
  // Activation names its user in the body, where a path rule cannot see it, so that handler
  // compares the id with the session's account itself.
  config.scope("/api/app/recipe")
      .route(Method::Post, "/activate", Access::Session, recipe::activate_recipe)
      .nonblocking_route(Method::Get, "/status", Access::Session, recipe::get_recipe_status)
      .route(Method::Post, "/queue/{user_id}", Access::PathUser, recipe::queue_recipe)
      .route(Method::Post, "/data/{user_id}", Access::PathUser, recipe::get_recipe_data)
      .upload_route(Method::Post, "/input/{user_id}", Access::PathUser, kt_app_lib::web::multipart::kFormHeldWithFile,
                    recipe::recipe_input);
  config.scope("/api/app/sandbox")
      .route(Method::Post, "/{user_id}/update", Access::PathUser, sandbox::update_user_sandbox);
  config.scope("/api/app/setup")
      .route(Method::Post, "/activate", Access::Session, setup::activate_setup)
      .route(Method::Get, "/{user_id}", Access::PathUser, setup::get_user_setup)
      .route(Method::Post, "/clear/{user_id}", Access::PathUser, setup::clear_setup);
}

}  // namespace app::api::handlers::app
