/*
 * Takes in application updates and Python packages as chunked uploads, and lists the installed
 * packages. Both uploads share one path: the chunk is parsed into a spool file after a permission
 * check, the first chunk begins the upload in the shared state, every accepted chunk is appended,
 * and the last one triggers extraction or installation. Each request carries one chunk and the
 * progress between them lives in the state, so a client has to send its chunks in order.
 */
#include "kt_app/api/handlers/update.hpp"

#include <utility>

#include "common/fs/python.hpp"
#include "kt_app_lib/server/access.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/multipart.hpp"
#include "kt_app_lib/web/response.hpp"
#include "kt_app_lib/web/system.hpp"
#include "kt_app_lib/web/upload.hpp"

namespace app::api::handlers::update {

namespace {

namespace access = kt_app_lib::server::access;
namespace web = kt_app_lib::web;
using kt_app_lib::error::Error;
using web::upload::ApplicationUpdateUpload;

// The chunk form of an account that may update the application, its file bytes in `file`.
std::expected<ApplicationUpdateUpload, Error> chunk_form(const http::Context& ctx, web::upload::Spool& file) {
  // The permission is checked before the body is parsed, so a refused caller's upload is never
  // written to the spool.
  access::Rule rule;
  rule.permission = access::Permission::UpdateApplication;
  if (auto in = access::check(ctx, rule); !in) return std::unexpected(std::move(in.error()));
  const auto type = ctx.request.header("Content-Type").value_or("");
  // A body held as a stream is read from there; otherwise the bytes already in the request are
  // wrapped to give the same reader interface.
  if (ctx.body) return ApplicationUpdateUpload::read(type, *ctx.body, file);
  web::multipart::StringBody body(ctx.request.body);
  return ApplicationUpdateUpload::read(type, body, file);
}

// HTTP 200 {"data": <the chunk's progress>, "message", "status": "success"}.
http::Reply progress(const ApplicationUpdateUpload& form, std::string message) {
  web::response::JSONResponse<kit::Value> r;
  r.data = web::write(web::upload::UploadProgress::of(form));
  r.message = std::move(message);
  return web::request::render::json(200, r);
}

}  // namespace

http::Reply update_application_from_source(http::Context& ctx) {
  auto file = web::upload::Spool::open();
  if (!file) return std::unexpected(std::move(file.error()));
  auto form = chunk_form(ctx, *file);
  if (!form) return std::unexpected(std::move(form.error()));
  auto& state = *ctx.state;
  // Begin comes before append. An upload of a single chunk is both first and last, so it passes
  // through begin, append and extraction in one request.
  if (form->is_first()) {
    if (auto begun = state.begin_application_update_upload(form->size); !begun) return std::unexpected(std::move(begun.error()));
  }
  if (auto appended = state.append_application_update_chunk(*file); !appended)
    return std::unexpected(std::move(appended.error()));
  // No result is taken from the extraction, so the reply reports the chunk's progress and not how
  // the unpacking ended.
  if (form->is_last()) state.start_application_update_extraction();
  return progress(*form, "application source upload in progress");
}

http::Reply upload_python_package(http::Context& ctx) {
  auto file = web::upload::Spool::open();
  if (!file) return std::unexpected(std::move(file.error()));
  auto form = chunk_form(ctx, *file);
  if (!form) return std::unexpected(std::move(form.error()));
  // A reference into the form, which stays alive until the handler returns; the append callback
  // relies on that too.
  const std::string& name = form->file_name;
  // Checked for every chunk, also one that touches no file, so that a refused name never
  // gets a progress reply.
  if (!common::fs::python::is_plain_file_name(name))
    return std::unexpected(Error::response(kt_app_lib::error::ResponseErrorCode::InvalidRequestContent));
  const auto& state = *ctx.state;
  if (form->is_first()) {
    if (auto begun = state.begin_python_package_upload(name); !begun) return std::unexpected(std::move(begun.error()));
  }
  auto append = [&](std::string_view bytes) { return state.append_python_package_chunk(name, bytes); };
  // The spool is handed over in pieces through the callback, and a failure ends the request before
  // any install.
  if (auto appended = file->each(append); !appended)
    return std::unexpected(std::move(appended.error()));
  if (!form->is_last()) return progress(*form, "python package source upload in progress");
  // The install finishes before the reply is built, so the last chunk's answer tells the client
  // whether it worked.
  if (auto installed = state.install_python_package_from_whl(name); !installed)
    return std::unexpected(std::move(installed.error()));
  return progress(*form, "successfully installed " + name);
}

http::Reply get_installed_python_packages(http::Context& ctx) {
  auto packages = ctx.state->get_installed_python_packages();
  if (!packages) return std::unexpected(std::move(packages.error()));
  web::system::GetPythonPackagesResponsePayload payload;
  payload.python_packages.reserve(packages->size());
  // The binding is a non-const reference, so the moves take the strings out of the fetched list,
  // which is not used again.
  for (auto& [name, version] : *packages) payload.python_packages.push_back({std::move(name), std::move(version)});
  web::response::JSONResponse<kit::Value> r;
  r.data = web::write(payload);
  r.message = "successfully fetched installed Python packages";
  return web::request::render::json(200, r);
}

}  // namespace app::api::handlers::update
