// The container catalogue and the container route.
#include "kit/serde.hpp"
#include "kt_app/api/handlers/app.hpp"
#include "kt_app_lib/web/containers.hpp"
#include "reply.hpp"

namespace app::api::handlers::app::containers {

namespace {

using kt_app_lib::error::ResponseErrorCode;

// Every entry is [label, kind name]; the families and entries in the order shown.
constexpr std::string_view kContainerTypes = R"({"data":{"container_types":{
  "Beakers":[["100 mL beaker","100 mL beaker"],["20 mL beaker","20 mL beaker"],["50 mL beaker","50 mL beaker"]],
  "Bottles":[["100 mL bottle","100 mL bottle"],["500 mL bottle","500 mL bottle"]],
  "Filters":[["TFF filter","TFF filter"]],
  "Jacketed Vessels":[["10 L Jacketed Vessel","10 L Jacketed Vessel"]],
  "Unions":[["T junction","T junction"]],
  "Vials":[["10 mL vial","10 mL vial"],["20 mL vial","20 mL vial"],["30 mL vial","30 mL vial"],["4 mL vial","4 mL vial"],["8 mL vial","8 mL vial"]],
  "Wells":[["F type well","F type well"]]}},
  "message":"successfully fetched container types","status":"success"})";

}  // namespace

// The first call builds the text, and C++ makes concurrent first calls wait until it is ready;
// later calls reuse it. kContainerTypes must stay valid JSON, because the parse result is
// dereferenced directly.
http::Reply get_container_types(http::Context&) {
  // Parsed and written again once: compact, keys in ascending order.
  static const std::string body = kit::parse_json(kContainerTypes)->dump();
  return kt_app_lib::web::HttpResponse{200, "application/json", body, {}};
}

// The path user, the content type and the body are checked in that order, each with an early
// return, so a refused request leaves the setup untouched.
http::Reply add_container(http::Context& ctx) {
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto payload = kt_app_lib::web::read_json<kt_app_lib::web::containers::AddContainerRequestPayload>(ctx.request.body);
  if (!payload) return http::bad_json(payload.error());
  const auto setup = ctx.state->setup(*user);
  // Only the type comes from the request; both optional arguments stay empty. The id returned is
  // the key for the lookup below.
  auto id = setup.add_container(payload->type, std::nullopt, std::nullopt);
  if (!id) return reply::failure("error adding new container", ResponseErrorCode::ContainerAdditionError);
  // Another request may have removed it already.
  auto added = setup.containers().get(*id);
  // The addition itself succeeded by this point, so this error does not mean that nothing was ever
  // added.
  if (!added)
    return reply::failure("error adding new container: missing user_id", ResponseErrorCode::MissingRequestContent);
  // Built from the entry read back under the new id, not from the request, so the browser gets
  // what the setup holds.
  return reply::success(kt_app_lib::web::write(kt_app_lib::web::containers::added_container(*id, **added)),
                        "successfully added container");
}

}  // namespace app::api::handlers::app::containers
