/*
 * Serves the local recipe library over HTTP: its tree, uploads of Python files, deletion and the
 * content of a single file. Deletion answers with the tree as it is afterwards, through the same
 * function as the plain listing. Paths given by a client are checked by name first, and the file
 * layer then applies its own rule about links. Uploads are read from the form piece by piece, so a
 * form's parts must be handled in the order they arrive.
 */
#include "kt_app_lib/response/libraries.hpp"

#include <cerrno>

#include "common/fs/beneath.hpp"
#include "common/fs/files.hpp"
#include "common/system/settings/recipe.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/web/multipart.hpp"
#include "kt_app_lib/web/response.hpp"
#include "kt_app_lib/web/users/models.hpp"
#include "../web/query_impl.hpp"

namespace kt_app_lib::response::libraries {

namespace {

namespace fs = common::fs;
namespace recipe = common::system::settings::recipe;
using common::io::ErrorKind;

struct GetLibraryPathQuery {
  std::string path;
  static constexpr auto kit_record() {
    return kit::record("GetLibraryPathQuery", kit::field("path", &GetLibraryPathQuery::path));
  }
};

// Reads the tree from disk at the time of the call, so a caller that changes the library must do
// so first.
http::Reply tree_reply(const http::Context& ctx, std::string message) {
  auto tree = recipe::get_local_lib_hierarchy(ctx.state->settings());
  if (!tree) return std::unexpected(error::Error(std::move(tree.error())));
  // JSON text has to be UTF-8, while a file name may hold other bytes. One such path turns the
  // whole answer into an error.
  if (auto checked = fs::check_utf8_paths(*tree); !checked) return std::unexpected(error::Error(std::move(checked.error())));
  web::response::JSONResponse<kit::Value> r;
  r.data = kit::to_value(*tree);
  r.message = std::move(message);
  return web::request::render::json(200, r);
}

// The type is compared without its parameters, so "text/plain; charset=utf-8" is accepted.
// application/octet-stream is allowed because clients send it for files whose type they do not
// know.
bool accepted_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  auto t = web::multipart::media_type(*content_type);
  if (!t) return false;
  if (t->type == "text") return t->subtype == "x-python" || t->subtype == "x-python-script" || t->subtype == "plain";
  return t->type == "application" && t->subtype == "octet-stream";
}

// A name that, with "." and ".." taken as they come, stays below the folder.
bool stays_inside(const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  // Counts folders below the start: "a/../b.py" goes 1, 0, 1 and passes, while "a/../../b.py"
  // reaches -1 and is refused at that point.
  int depth = 0;
  for (const auto& part : relative) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  // Depth 0 means that the path names the folder itself, as "." or "a/.." does, and not something
  // in it.
  return depth > 0;
}

}  // namespace

http::Reply get_local_lib_hierarchy(http::Context& ctx) { return tree_reply(ctx, "successfully fetched library"); }

namespace {

// Writes the current part of `form` to the library file `relative` as it arrives, as one
// recipe::LibraryUpload: a file of its own, renamed into place once whole. None when the
// place is refused (a link on the way or in the file's place): the part is skipped.
std::expected<bool, error::Error> write_library_part(const common::system::SystemSettings& settings,
                                                     web::multipart::Reader& form,
                                                     const std::filesystem::path& relative) {
  auto upload = recipe::LibraryUpload::begin(settings, relative);
  if (!upload) {
    // Only an InvalidInput I/O error counts as a refused place. Any other failure, such as a full
    // disk, is passed on and ends the upload.
    if (const auto* io = upload.error().get_if<kit::Case<"StdIo", common::io::Error>>();
        io != nullptr && io->value.kind() == ErrorKind::InvalidInput)
      return false;
    return std::unexpected(error::Error(std::move(upload.error())));
  }
  for (;;) {
    auto piece = form.read();
    if (!piece) return std::unexpected(error::Error(std::move(piece.error())));
    // An empty piece marks the end of the part.
    if (piece->empty()) break;
    if (auto wrote = upload->write(*piece); !wrote) return std::unexpected(error::Error(std::move(wrote.error())));
  }
  // Reached only when the whole part was read and written; an error on the way returns without a
  // commit.
  if (auto done = upload->commit(); !done) return std::unexpected(error::Error(std::move(done.error())));
  return true;
}

}  // namespace

http::Reply upload_user_library(http::Context& ctx) {
  const auto& settings = ctx.state->settings();
  auto form = http::read_form(ctx);
  if (!form) return std::unexpected(error::Error(std::move(form.error())));
  std::uint64_t written = 0;
  for (;;) {
    auto part = form->next();
    if (!part) return std::unexpected(error::Error(std::move(part.error())));
    if (!*part) break;
    const auto& p = **part;
    // Parts without a file name, with another type or without the .py ending are passed over
    // without an error; the reply's count is the only sign of it.
    if (!p.filename || !accepted_type(p.content_type) || !p.filename->ends_with(".py")) continue;
    const std::filesystem::path relative(*p.filename);
    if (!stays_inside(relative)) continue;
    // The normalised path is used, so "a/../b.py" is written as "b.py" and no folder "a" is
    // needed. An error here ends the request, while files from earlier parts stay written.
    auto wrote = write_library_part(settings, *form, relative.lexically_normal());
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    if (*wrote) ++written;
  }
  web::response::JSONResponse<> r;
  r.message = "successfully uploaded library: wrote " + std::to_string(written) + " files";
  return web::request::render::json(200, r);
}

http::Reply delete_from_local_lib(http::Context& ctx) {
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto body = web::users::models::read_batch(ctx.request.body);
  if (!body) return http::bad_json(body.error());
  const bool all = body->all && body->all->value;
  std::optional<std::vector<std::filesystem::path>> paths;
  // A missing list and an empty one differ: without `all`, the first leads to "no files
  // specified", the second to a delete call with no paths and the message "successfully deleted:
  // []".
  if (body->paths) paths.emplace(body->paths->begin(), body->paths->end());
  // With neither `all` nor paths nothing is deleted, and the tree is still returned.
  if (all || paths) {
    if (auto done = recipe::delete_from_local_lib(ctx.state->settings(), all, paths); !done)
      return std::unexpected(error::Error(std::move(done.error())));
  }
  // `all` decides the message even when paths were given too.
  if (all) return tree_reply(ctx, "successfully cleared libraries");
  if (!paths) return tree_reply(ctx, "no files specified");
  std::string listed = "[";
  for (std::size_t i = 0; i < body->paths->size(); ++i) {
    if (i) listed += ", ";
    kit::debug_string(listed, (*body->paths)[i]);
  }
  listed += "]";
  return tree_reply(ctx, "successfully deleted: " + listed);
}

http::Reply get_file_from_local_lib(http::Context& ctx) {
  auto q = web::query::detail::read<GetLibraryPathQuery>(ctx.request.query);
  if (!q) return web::HttpResponse{400, "text/plain; charset=utf-8", q.error().to_string(), {}};
  // A path outside the library and a file that does not exist get the same answer, so the reply
  // does not tell them apart.
  const auto missing = [&] {
    return std::unexpected(error::Error(common::io::Error::custom(ErrorKind::NotFound, "no such library file: " + q->path)));
  };
  // The path as the library tree gives it: the folder's path, then names below it, each
  // reached from the folder without following a link.
  const auto lib = ctx.state->settings().local_lib_path();
  const std::filesystem::path asked(q->path);
  // With the library at /srv/lib, "/srv/lib/a/../b.py" gives "b.py" and "/srv/other/x.py" gives
  // "../other/x.py", which must not pass the components test. A relative path gives an empty
  // result when the library's path is absolute.
  auto relative = asked.lexically_normal().lexically_relative(lib.lexically_normal());
  if (relative.empty() || !fs::beneath::components(relative)) return missing();
  // A library folder that cannot be opened is reported as an error of its own, not as a missing
  // file.
  auto folder = fs::beneath::open_folder(lib);
  if (!folder) return std::unexpected(error::Error(std::move(folder.error())));
  auto fd = fs::beneath::open(folder->get(), relative, fs::beneath::Kind::File);
  if (!fd) {
    if (fs::beneath::is_no_file(fd.error())) return missing();
    return std::unexpected(error::Error(std::move(fd.error())));
  }
  // The content comes from the descriptor opened above and not from a second lookup of the path,
  // so what is read is the file that passed the checks.
  auto file = fs::read_file_content_and_filename(fd->get(), asked);
  if (!file) return std::unexpected(error::Error(std::move(file.error())));
  kit::Object data;
  data.emplace_back("content", kit::Value(std::move(file->content)));
  data.emplace_back("filename", kit::Value(std::move(file->filename)));
  web::response::JSONResponse<kit::Value> r;
  r.data = kit::Value(std::move(data));
  r.message = "successfully fetched library file";
  return web::request::render::json(200, r);
}

}  // namespace kt_app_lib::response::libraries
