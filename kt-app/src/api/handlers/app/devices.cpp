// The device catalogue, the simulated-device route and the simulation parameters.
#include <fmt/format.h>

#include "common/device/kinds.hpp"
#include "kit/serde.hpp"
#include "kt_app/api/handlers/app.hpp"
#include "kt_app_lib/web/devices.hpp"
#include "reply.hpp"

namespace app::api::handlers::app::devices {

namespace {

using kt_app_lib::error::ResponseErrorCode;
namespace web = kt_app_lib::web;

// A family with one kind is the kind name itself; others list [label, kind name].
// "Rotary" has no device model and so no kind.
std::string device_types_text() {
  using common::device::kinds::as_str;
  using T = common::device::kinds::Type;
  // Doubled braces are literal JSON braces, and each single {} takes the next kind name by
  // position, so the arguments must keep the order of the text: the second and third fill "Meter"
  // and "Controller" of "Mass Flow". The "Valves" piece uses the delimiter j because "(Factory)"
  // followed by a quote would end a plain raw string. Names go in unescaped and so must need no
  // JSON escaping.
  return fmt::format(
      R"({{"data":{{"device_types":{{"Balance":"{}","Mass Flow":[["Meter","{}"],["Controller","{}"]],"Mixer":"{}",)"
      R"("Optical Density Probe":"{}","pH Probe":"{}","Pressure":[["Controller","{}"],["Transducer","{}"]],)"
      R"("Pumps":[["Peristaltic","{}"],["Syringe","{}"]],"Temperature Probe":"{}",)"
      R"j("Valves":[["Pinch","{}"],["Solenoid","{}"],["Rotary",""]],"(Factory)":[["Test Device","{}"]]}}}},)j"
      R"("message":"successfully fetched device types","status":"success"}})",
      as_str(T::Balance), as_str(T::MassFlowMeter), as_str(T::MassFlowController), as_str(T::Mixer),
      as_str(T::OpticalDensity), as_str(T::PhProbe), as_str(T::PressureController), as_str(T::PressureTransducer),
      as_str(T::PeristalticPump), as_str(T::SyringePump), as_str(T::TemperatureProbe), as_str(T::PinchValve),
      as_str(T::SolenoidValve), as_str(T::TestDevice));
}

}  // namespace

http::Reply get_device_types(http::Context&) {
  // Built once, by the first call, and reused after that; the text must parse as JSON, since the
  // result is dereferenced directly.
  static const std::string body = kit::parse_json(device_types_text())->dump();
  return web::HttpResponse{200, "application/json", body, {}};
}

// Nothing is added until the path user, the content type and the body have all been accepted.
http::Reply add_device(http::Context& ctx) {
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto payload = web::read_json<web::devices::AddDeviceRequestPayload>(ctx.request.body);
  if (!payload) return http::bad_json(payload.error());
  const auto setup = ctx.state->setup(*user);
  // The request has no say in recording here: the flag comes from the settings, and an unset
  // default counts as false.
  const bool record = ctx.state->settings().settings.devices.default_record.value_or(false);
  auto id = setup.add_sim_device(payload->type, *user, record);
  // Unlike the failed lookup below, this reply also carries the text of the underlying error.
  if (!id) return reply::failure("error adding new device", ResponseErrorCode::DeviceAdditionError, id.error().to_string());
  // Another request may have removed it already.
  auto device = setup.devices().get(*id);
  if (!device) return reply::failure("error adding new device: missing user_id", ResponseErrorCode::DeviceAdditionError);
  // The answer is an object with a single entry whose key is the id as decimal text, since JSON
  // keys are strings: id 7 gives {"7": ...}.
  return reply::success(kit::Value(kit::Object{{std::to_string(*id), device->to_value()}}), "successfully added device");
}

// The device is named in the query, not the path, so a query that cannot be read is refused before
// the device list is touched.
http::Reply get_sim_params(http::Context& ctx) {
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));
  auto query = web::devices::read_get_sim_params(ctx.request.query);
  if (!query) return http::bad_query(query.error());
  return reply::success(ctx.state->get_device_list(*user).get_sim_params(query->device_id), "successfully fetched sim params");
}

// The user comes from the path, the device id and the new parameters from the JSON body.
http::Reply update_sim_params(http::Context& ctx) {
  auto user = reply::path_user(ctx);
  if (!user) return std::unexpected(std::move(user.error()));
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto payload = web::read_json<web::devices::UpdateSimParamsPayload>(ctx.request.body);
  if (!payload) return http::bad_json(payload.error());
  const auto devices = ctx.state->get_device_list(*user);
  // The parameters are moved into the call, so payload->params must not be read afterwards;
  // device_id is still good for the answer.
  if (!devices.update_sim_params(payload->device_id, std::move(payload->params)))
    return reply::failure("error updating sim params", ResponseErrorCode::ErrorUpdatingSimParams);
  // Read back from the list after the update instead of echoing the request.
  return reply::success(devices.get_sim_params(payload->device_id), "successfully updated sim params");
}

}  // namespace app::api::handlers::app::devices
