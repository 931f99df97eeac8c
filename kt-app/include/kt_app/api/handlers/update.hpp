// The application update upload and the Python package routes under /api/system.
//
// Both uploads come as a numbered series of multipart requests, one chunk each (the form
// of kt_app_lib/web/upload.hpp): chunk 1 starts the file anew, every chunk appends its
// "file" parts in arrival order, and the request whose chunk number equals the number
// of chunks finishes the upload. Every chunk is answered with its progress. Nothing
// checks that the chunks come in order or add up to the announced size.
//
// Bodies run on the request workers: they write files and, for a package, wait for the
// installer. The update's unpacking runs on a thread of its own (AppState), never in the
// request; browsers follow it in the system page's status.
#pragma once

#include "kt_app_lib/server/routes.hpp"

namespace app::api::handlers::update {

namespace http = kt_app_lib::server::http;

// POST /api/system/application/update/source: appends to the staged update archive
// (temp/.update/build.zip; the form's file_name is not used) and starts its unpacking
// after the last chunk. Needs can_update_application. Every accepted chunk is answered
// "application source upload in progress", the last one too: the unpacking's outcome is
// not this request's.
http::Reply update_application_from_source(http::Context& ctx);

// POST /api/system/python/package/upload: appends to temp/.python/<file_name> and
// installs it with the configured Python's pip after the last chunk, answering when the
// installer has ended. Needs can_update_application. A file_name that is not one plain
// name is refused with "invalid request content" before anything is touched.
http::Reply upload_python_package(http::Context& ctx);

// GET /api/system/python/packages: {"python_packages": [[name, version], ...]}.
http::Reply get_installed_python_packages(http::Context& ctx);

}  // namespace app::api::handlers::update
