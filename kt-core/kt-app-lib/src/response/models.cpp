#include "kt_app_lib/response/models.hpp"

#include <fmt/format.h>

#include <climits>
#include <filesystem>
#include <limits>
#include <mutex>

#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/db/models.hpp"
#include "kt_app_lib/db/system.hpp"
#include "kt_app_lib/db/transaction.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/response/recipe_logs.hpp"
#include "kt_app_lib/response/stored_rows.hpp"
#include "kt_app_lib/response/zip_writer.hpp"
#include "kt_app_lib/setup.hpp"
#include "kt_app_lib/web/data_row.hpp"
#include "kt_app_lib/web/multipart.hpp"
#include "kt_app_lib/web/parse_gate.hpp"
#include "kt_app_lib/web/request.hpp"
#include "kt_app_lib/web/response.hpp"
#include "kt_app_lib/web/sandbox.hpp"
#include "kt_app_lib/web/users.hpp"
#include "kt_app_lib/web/users/model_paths.hpp"

namespace kt_app_lib::response::models {

namespace {

using error::ResponseErrorCode;
using web::users::models::UserModel;
using UserId = common::user::UserId;
using web::response::JSONResponse;
using web::response::JSONResponseError;
using web::response::JSONResponseStatus;
namespace wm = web::users::models;

std::unexpected<error::Error> code(ResponseErrorCode c) { return std::unexpected(error::Error::response(c)); }
std::unexpected<error::Error> generic(std::string text) { return std::unexpected(error::Error::generic(std::move(text))); }
std::unexpected<error::Error> orm(db::DbErr e) { return std::unexpected(error::Error(std::move(e))); }


// The account of a path user: none for the lab, and for a number no account can have.
std::optional<std::int32_t> account_of(const UserId& user) {
  auto n = user.user_number();
  if (!n || *n > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

http::Reply reply(std::optional<kit::Value> data, std::string message) {
  JSONResponse<kit::Value> r;
  r.data = std::move(data);
  r.message = std::move(message);
  return web::request::render::json(200, r);
}

// ---- lists and reads ---------------------------------------------------------------

template <class Row>
bool may_show(const Row& row, std::optional<std::int32_t> viewer) {
  return row.public_ == true || (viewer && row.user_id == *viewer);
}

// Documents that together hold less than this are read with their row, as any other field.
constexpr std::uint64_t kDocumentsSentInPieces = 64 * 1024;

// The row `id` read without its documents, with each one's placeholder in its place
// (stored_rows.hpp), and the documents as stored; none when they cannot be sent from the
// row in pieces, or are small enough to read whole. The row marks are taken before the
// row is read, so the outline and the documents are of one version of the row.
template <class Model>
struct Outlined {
  Model row;
  std::vector<db::StoredText> documents;
};
template <class Outline>
auto outlined(db::Connection& conn, std::string_view table, std::int32_t id, Outline outline)
    -> std::optional<Outlined<typename std::remove_cvref_t<decltype(**outline(conn, id))>>> {
  using Model = typename std::remove_cvref_t<decltype(**outline(conn, id))>;
  Model marks{};
  auto documents = stored::documents_of(conn, table, id, marks);
  if (!documents || !*documents) return std::nullopt;
  std::uint64_t size = 0;
  for (const auto& d : **documents) size += d.size;
  if (size < kDocumentsSentInPieces) return std::nullopt;
  auto row = outline(conn, id);
  if (!row || !*row) return std::nullopt;
  kit::for_each_field<Model>([&](const auto& f, auto) {
    using T = typename std::remove_cvref_t<decltype(f)>::value_type;
    if constexpr (std::is_same_v<T, std::optional<kt_entity::Json>>) f.get(**row) = f.get(marks);
  });
  return Outlined<Model>{std::move(**row), std::move(**documents)};
}

// One saved model by id, shown only to its owner (`viewer`) or when public. Its documents
// are sent from the row in pieces when they can be; else the row is read whole, as the
// reply's bytes are the same either way.
template <class Get, class Outline>
http::Reply one_model(const web::request::AppData& app, db::Connection& conn, std::int32_t id,
                      std::optional<std::int32_t> viewer, Get get, Outline outline, std::string_view table,
                      std::string_view what) {
  const std::string message = fmt::format("successfully fetched user {}", what);
  if (auto found = outlined(conn, table, id, outline); found && may_show(found->row, viewer)) {
    auto whole = reply(kit::to_value(found->row), message);
    if (whole) {
      auto streamed = stored::as_row_reply(app, conn, std::move(*whole), found->documents);
      if (streamed && *streamed) return std::move(**streamed);
    }
  }
  auto row = get(conn, id);
  if (!row) return generic(fmt::format("error fetching {}", what));
  std::optional<kit::Value> data;
  if (*row && may_show(**row, viewer)) data = kit::to_value(**row);
  return reply(std::move(data), message);
}

http::Reply read_one(const web::request::AppData& app, db::Connection& conn, UserModel kind, std::int32_t id,
                     std::optional<std::int32_t> viewer) {
  switch (kind) {
    case UserModel::Setups:
      return one_model(app, conn, id, viewer, db::setup::get_setup_by_id, db::setup::get_setup_outline_by_id,
                       kt_entity::setup::kTable, "setup");
    case UserModel::Layouts:
      return one_model(app, conn, id, viewer, db::layout::get_layout_by_id, db::layout::get_layout_outline_by_id,
                       kt_entity::layout::kTable, "layout");
    case UserModel::Recipes:
      return one_model(app, conn, id, viewer, db::recipe::get_recipe_by_id, db::recipe::get_recipe_outline_by_id,
                       kt_entity::recipe::kTable, "recipe");
    default:
      return wm::handle_bad_request(std::nullopt);
  }
}

// A paged list: the account's own rows, and the public ones where the kind has them.
// `parse` reads the list's query; the replies carry the rows under `key`.
struct ListKind {
  UserModel kind;
  db::Params (*parse)(const db::Query&);
  http::Reply (*of_user)(const ListKind&, db::Connection&, std::int32_t account, const db::Query&);
  http::Reply (*of_public)(const ListKind&, db::Connection&, const db::Query&);  // null: none
  std::string_view key;
  std::string_view noun;    // "successfully fetched user|public <noun>"
  std::string_view failed;  // an account list's error text
  bool failed_with_cause;   // ... followed by the database's error
};

template <auto fetch>
http::Reply user_list(const ListKind& k, db::Connection& c, std::int32_t account, const db::Query& q) {
  const auto p = k.parse(q);
  auto page = fetch(c, account, p);
  if (!page && k.failed_with_cause)
    return generic(fmt::format("{}: {}", k.failed, error::Error(std::move(page.error())).debug()));
  if (!page) return generic(std::string(k.failed));
  return page_reply(k.key, *page, p, q, fmt::format("successfully fetched user {}", k.noun));
}

template <auto fetch>
http::Reply public_list(const ListKind& k, db::Connection& c, const db::Query& q) {
  const auto p = k.parse(q);
  auto page = fetch(c, p);
  if (!page) return generic(page.error().to_string());
  return page_reply(k.key, *page, p, q, fmt::format("successfully fetched public {}", k.noun));
}

constexpr ListKind kLists[] = {
    {UserModel::Setups, db::setup::parse_setup_query_params, user_list<db::setup::get_user_setups>,
     public_list<db::setup::get_public_setups_from_db>, "setups", "setups", "error fetching setups", false},
    {UserModel::Layouts, db::layout::parse_layout_query_params, user_list<db::layout::get_user_layouts>,
     public_list<db::layout::get_public_layouts_from_db>, "layouts", "layouts", "error fetching layouts", false},
    {UserModel::Recipes, db::recipe::parse_recipe_query_params, user_list<db::recipe::get_user_recipes>,
     public_list<db::recipe::get_public_recipes_from_db>, "recipes", "recipes", "error fetching recipes", false},
    {UserModel::LogEvents, db::user::parse_log_event_query_params, user_list<db::user::get_user_log_events_from_db>,
     nullptr, "events", "log events", "error fetching user log events", true},
};

const ListKind* list_kind(UserModel kind) {
  for (const auto& k : kLists)
    if (k.kind == kind) return &k;
  return nullptr;
}

}  // namespace

std::expected<db::Query, web::pagination::QueryError> list_query(const http::Context& ctx) {
  auto q = web::pagination::read_query(ctx.request.query);
  if (!q) return std::unexpected(std::move(q.error()));
  return db::Query(std::move(*q));
}

http::Reply page_reply(std::string_view key, kit::Array rows, const db::Params& p, const db::Query& q,
                       std::int32_t total, std::string message) {
  return reply(web::pagination::paged(key, kit::Value(std::move(rows)), db::block(p, q, total)), std::move(message));
}

std::string content_disposition(std::string_view filename) {
  std::string out = "attachment; filename=\"";
  for (const char c : filename) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

http::Reply get_users_models(http::Context& ctx) {
  auto path = wm::get_user_id_and_model(ctx);
  if (!path) return wm::bad_request_of(path.error());
  const auto [user, kind] = *path;
  auto query = list_query(ctx);
  if (!query) return http::bad_query(query.error());
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (kind == UserModel::RecipeLogs) return recipe_logs::get_user_log_files(ctx, user, *query);
  if (user.is_lab()) return code(ResponseErrorCode::InvalidRequestContent);
  // A user number beyond the account ids is a valid user id that no account has.
  const auto account = account_of(user);
  const auto no_account = [] { return db::DbErr::custom("no user found"); };
  db::Connection& c = **conn;
  switch (kind) {
    case UserModel::Info: {
      std::expected<std::optional<kt_entity::user::Model>, db::DbErr> row = std::nullopt;
      if (account) row = db::user::get_user_by_id_from_db(c, *account);
      if (!row) return generic("error fetching user info");
      kit::Object data;
      data.emplace_back("info", *row ? kit::to_value(kt_entity::user::ModelSmall::from(**row)) : kit::Value());
      return reply(kit::Value(std::move(data)), "successfully fetched user info");
    }
    case UserModel::Settings: {
      auto row = account ? db::user::settings::get_or_create_user_settings(c, *account)
                         : std::unexpected(no_account());
      if (!row) return generic("error fetching user settings: " + kit::debug(row.error()));
      return reply(web::data_row::UserSettingsData{}.to_value(), "successfully fetched user settings");
    }
    case UserModel::Permissions: {
      auto row = account ? db::user::permissions::get_or_create_user_permissions(c, *account)
                         : std::unexpected(no_account());
      if (!row) return generic("error fetching user permissions: " + kit::debug(row.error()));
      return reply(web::data_row::UserPermissionsData::from(*row).to_value(), "successfully fetched user permissions");
    }
    default:
      break;
  }
  if (const ListKind* list = list_kind(kind)) {
    ctx.reply_keepable = true;  // rows of the database, nothing else
    if (!account) {
      const auto p = list->parse(*query);
      return page_reply(list->key, kit::Array{}, p, *query, 0, fmt::format("successfully fetched user {}", list->noun));
    }
    return list->of_user(*list, c, *account, *query);
  }
  return wm::handle_bad_request(std::nullopt);
}

http::Reply get_users(http::Context& ctx) {
  auto query = list_query(ctx);
  if (!query) return http::bad_query(query.error());
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  const auto p = db::user::parse_user_query_params(*query);
  auto page = db::user::get_users(**conn, p);
  if (!page) return generic("error fetching users");
  return page_reply("users", *page, p, *query, "successfully fetched users");
}

http::Reply get_users_model(http::Context& ctx) {
  auto path = wm::get_user_id_and_model_and_model_id(ctx);
  if (!path) return wm::bad_request_of(path.error());
  const auto [user, kind, id] = *path;
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (kind == UserModel::RecipeLogs) return recipe_logs::get_user_recipe_log(ctx, user);
  if (!id) return wm::handle_bad_request(std::nullopt);
  return read_one(ctx.app, **conn, kind, *id, account_of(user));
}

http::Reply get_public_models(http::Context& ctx) {
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto kind = wm::get_model(ctx);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto query = list_query(ctx);
  if (!query) return http::bad_query(query.error());
  const ListKind* list = list_kind(*kind);
  if (!list || !list->of_public) return db::models::invalid_model_response();
  return list->of_public(*list, **conn, *query);
}

http::Reply get_model(http::Context& ctx) {
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  const auto id = wm::parse_i32(ctx.param("model_id").value_or(""));
  auto kind = wm::get_model(ctx);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const bool readable = *kind == UserModel::Setups || *kind == UserModel::Layouts || *kind == UserModel::Recipes;
  if (!readable || !id) {
    JSONResponse<> r;
    r.message = "invalid model";
    r.error = JSONResponseError<>{ResponseErrorCode::InvalidRequestContent, "invalid model"};
    r.status = JSONResponseStatus::Error;
    return web::request::render::json(400, r);
  }
  auto viewer = ctx.session.user();
  return read_one(ctx.app, **conn, *kind, *id, viewer ? std::optional(viewer->id) : std::nullopt);
}

// ---- account models ------------------------------------------------------------------

http::Reply update_users_models(http::Context& ctx) {
  auto path = wm::get_user_id_and_model(ctx);
  if (!path) return wm::bad_request_of(path.error());
  const auto [user, kind] = *path;
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (kind != UserModel::Info && kind != UserModel::Settings && kind != UserModel::Permissions)
    return wm::handle_bad_request(std::nullopt);
  const auto account = account_of(user);
  if (!account) return code(ResponseErrorCode::InvalidRequestContent);
  auto session_user = ctx.session.user();
  if (!session_user) return code(ResponseErrorCode::Unauthorized);
  // Text that is no JSON, JSON without the kind's member and a member of the wrong type
  // are all the Json error, placed in the text; the body is read before the role is
  // checked, as the kind's reader decides what the change asks.
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  db::Connection& c = **conn;
  switch (kind) {
    case UserModel::Info: {
      auto payload = web::users::read_set_user_info(ctx.request.body);
      if (!payload) return http::bad_json(payload.error());
      const auto& info = payload->info;
      const bool administrative = info.locked || info.role || info.failed_login_count || info.password_update_granted;
      if (administrative && !session_user->is_admin) return code(ResponseErrorCode::Unauthorized);
      auto row = db::user::update_user(c, ctx.app, *account, *payload);
      if (!row) return std::unexpected(std::move(row.error()));
      kit::Object data;
      data.emplace_back("info", kit::to_value(kt_entity::user::ModelSmall::from(*row)));
      return reply(kit::Value(std::move(data)), "successfully updated user");
    }
    case UserModel::Settings: {
      auto payload = web::users::read_set_user_settings(ctx.request.body);
      if (!payload) return http::bad_json(payload.error());
      auto row = db::user::settings::update_user_settings(c, *account);
      if (!row) return orm(std::move(row.error()));
      return reply(web::data_row::UserSettingsData{}.to_value(), "successfully updated user settings");
    }
    default: {
      auto payload = web::users::read_set_user_permissions(ctx.request.body);
      if (!payload) return http::bad_json(payload.error());
      if (!session_user->is_admin) return code(ResponseErrorCode::Unauthorized);
      auto row = db::user::permissions::update_user_permissions(c, *account, payload->permissions);
      if (!row) return orm(std::move(row.error()));
      return reply(web::data_row::UserPermissionsData::from(*row).to_value(), "successfully updated user permissions");
    }
  }
}

// ---- saving --------------------------------------------------------------------------

namespace {

// Fills `setup` and `sandbox_data` from the live state of the lab ("lab") or of the
// account ("sim"), when `current` is true and a mode is given.
void update_payload_from_state(const UserId& user, web::models::SaveUsersModelRequestPayload& req,
                               const AppState& state) {
  if (req.current.value != true || !user.is_user() || !req.mode) return;
  const UserId source = *req.mode == common::mode::Mode::Sim ? user : UserId::lab();
  const auto live = state->user_state(source);
  auto sandbox = live.session().sandbox_data();
  req.sandbox_data = sandbox ? web::sandbox::to_saved_model_value(*sandbox) : kit::Value();
  req.setup = setup::SetupSmall(live.setup()).to_value();
}

struct SaveKind {
  std::expected<bool, db::DbErr> (*exists)(db::Connection&, const std::optional<std::string>&, std::int32_t);
  // Each gives whether a row was written (false: no such row of the account).
  std::expected<bool, db::DbErr> (*update)(db::Connection&, std::int32_t, std::int32_t, const web::models::SaveUsersModelRequestPayload&);
  std::expected<bool, db::DbErr> (*update_by_name)(db::Connection&, std::string_view, std::int32_t,
                                                   const web::models::SaveUsersModelRequestPayload&);
  std::expected<bool, db::DbErr> (*create)(db::Connection&, const web::models::SaveUsersModelRequestPayload&);
};

template <class R>
std::expected<bool, db::DbErr> written(std::expected<std::optional<R>, db::DbErr> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return r->has_value();
}
template <class R>
std::expected<bool, db::DbErr> created(std::expected<R, db::DbErr> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return true;
}

#define KT_SAVE_KIND(ns, Kind)                                                                                 \
  SaveKind {                                                                                                   \
    &db::ns::Kind##_exists,                                                                                    \
        [](db::Connection& c, std::int32_t id, std::int32_t u, const web::models::SaveUsersModelRequestPayload& r) { \
          return written(db::ns::update_##Kind(c, id, u, r));                                                  \
        },                                                                                                     \
        [](db::Connection& c, std::string_view n, std::int32_t u, const web::models::SaveUsersModelRequestPayload& r) { \
          return written(db::ns::update_##Kind##_by_name(c, n, u, r));                                         \
        },                                                                                                     \
        [](db::Connection& c, const web::models::SaveUsersModelRequestPayload& r) {                            \
          return created(db::ns::create_##Kind(c, r));                                                         \
        }                                                                                                      \
  }

const SaveKind* save_kind(UserModel kind) {
  static const SaveKind setups = KT_SAVE_KIND(setup, setup);
  static const SaveKind layouts = KT_SAVE_KIND(layout, layout);
  static const SaveKind recipes = KT_SAVE_KIND(recipe, recipe);
  switch (kind) {
    case UserModel::Setups:
      return &setups;
    case UserModel::Layouts:
      return &layouts;
    case UserModel::Recipes:
      return &recipes;
    default:
      return nullptr;
  }
}
#undef KT_SAVE_KIND

enum class SaveOutcome : std::uint8_t { Saved, NameTaken, NotFound };

}  // namespace

http::Reply save_users_model(http::Context& ctx) {
  auto path = wm::get_user_id_and_model_and_model_id(ctx);
  if (!path) return wm::bad_request_of(path.error());
  const auto [user, kind, id] = *path;
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  auto req = web::models::read_save_request(ctx.request.body);
  if (!req) return http::bad_json(req.error());
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  const std::string name = req->name.value_or("");
  const SaveKind* k = save_kind(kind);
  if (!k) return db::models::invalid_model_response();
  const auto account = account_of(user);
  if (!account) return code(ResponseErrorCode::InvalidRequestContent);
  if (kind != UserModel::Layouts) update_payload_from_state(user, *req, ctx.state);
  req->user_id = *account;
  const bool force = req->force.value;

  // The name check and the write in one write transaction: two saves of one new name
  // cannot both pass the check.
  db::Connection& c = **conn;
  auto outcome = db::transaction(c, db::Begin::Immediate, [&]() -> std::expected<SaveOutcome, db::DbErr> {
    if (!force) {
      auto taken = k->exists(c, req->name, *account);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (*taken) return SaveOutcome::NameTaken;
    }
    std::expected<bool, db::DbErr> wrote = true;
    if (id) wrote = k->update(c, *id, *account, *req);
    else if (req->name && force) wrote = k->update_by_name(c, *req->name, *account, *req);
    else wrote = k->create(c, *req);
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    return *wrote ? SaveOutcome::Saved : SaveOutcome::NotFound;
  });
  if (!outcome) return orm(std::move(outcome.error()));
  const auto lbl = wm::label(kind);
  switch (*outcome) {
    case SaveOutcome::NameTaken: {
      JSONResponse<web::response::Empty, std::string, std::optional<std::string>> r;
      r.message = fmt::format("{} with name {} already exists.", lbl, name);
      r.error = JSONResponseError<std::optional<std::string>>{ResponseErrorCode::RecordExists, std::nullopt};
      r.status = JSONResponseStatus::Error;
      return web::request::render::json(400, r);
    }
    case SaveOutcome::NotFound:
      return code(ResponseErrorCode::RecordNotFound);
    case SaveOutcome::Saved:
      break;
  }
  return reply(std::nullopt, fmt::format("successfully saved user {}: {}", lbl, name));
}

// ---- uploading -----------------------------------------------------------------------

namespace {

// The stem of the part's file name: its last component without the final extension;
// "untitled" when there is none.
std::string base_name(const std::optional<std::string>& filename) {
  if (!filename) return "untitled";
  std::string stem = std::filesystem::path(*filename).filename().stem().string();
  if (stem.empty() || stem == "." || stem == "..") return "untitled";
  return stem;
}

template <class Model>
std::expected<Model, std::string> read_row(std::string_view data) {
  auto row = kit::from_json<Model>(data, kit::kMaxInputValues);
  if (!row) return std::unexpected(row.error().with_path());
  return std::move(*row);
}

struct UploadKind {
  std::string_view word;  // "setup"
  std::expected<bool, db::DbErr> (*exists)(db::Connection&, const std::optional<std::string>&, std::int32_t);
  // Reads the file as a row of the kind and stores it; none when the file does not read
  // (the reader's text in `why`).
  std::expected<std::optional<std::string>, db::DbErr> (*store)(db::Connection&, std::string_view data,
                                                                 const std::string& name, std::int32_t user);
};

template <class Model, class Create>
std::expected<std::optional<std::string>, db::DbErr> store_row(db::Connection& c, std::string_view data,
                                                              const std::string& name, std::int32_t user,
                                                              Create create) {
  auto row = read_row<Model>(data);
  if (!row) return std::optional<std::string>(row.error());
  row->name = name;
  row->user_id = user;
  auto stored = create(c, *row);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::optional<std::string>{};
}

const UploadKind* upload_kind(UserModel kind) {
  static const UploadKind setups{"setup", &db::setup::setup_exists,
                                 [](db::Connection& c, std::string_view d, const std::string& n, std::int32_t u) {
                                   return store_row<kt_entity::setup::Model>(c, d, n, u,
                                                                             db::setup::create_setup_from_model);
                                 }};
  static const UploadKind layouts{"layout", &db::layout::layout_exists,
                                  [](db::Connection& c, std::string_view d, const std::string& n, std::int32_t u) {
                                    return store_row<kt_entity::layout::Model>(c, d, n, u,
                                                                               db::layout::create_layout_from_model);
                                  }};
  static const UploadKind recipes{"recipe", &db::recipe::recipe_exists,
                                  [](db::Connection& c, std::string_view d, const std::string& n, std::int32_t u) {
                                    return store_row<kt_entity::recipe::Model>(c, d, n, u,
                                                                               db::recipe::create_recipe_from_model);
                                  }};
  switch (kind) {
    case UserModel::Setups:
      return &setups;
    case UserModel::Layouts:
      return &layouts;
    case UserModel::Recipes:
      return &recipes;
    default:
      return nullptr;
  }
}

}  // namespace

http::Reply upload_users_models(http::Context& ctx) {
  auto path = wm::get_user_id_and_model(ctx);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto [user, kind] = *path;
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  const auto account = account_of(user);
  if (!account) return code(ResponseErrorCode::InvalidRequestContent);
  const UploadKind* k = upload_kind(kind);
  if (!k) return db::models::invalid_model_response();
  const auto slot = ctx.app.parses->enter(http::body_size(ctx));
  if (!slot) return web::parse_gate::busy_reply();
  auto form = http::read_form(ctx);
  if (!form) return std::unexpected(error::Error(std::move(form.error())));
  db::Connection& c = **conn;
  for (;;) {
    auto part = form->next();
    if (!part) return std::unexpected(error::Error(std::move(part.error())));
    if (!*part) return reply(std::nullopt, "ok");
    // The model file is read as JSON: held whole, within the reader's file part limit.
    auto data = form->read_all();
    if (!data) return std::unexpected(error::Error(std::move(data.error())));
    if (data->empty()) continue;
    const std::string base = base_name((*part)->filename);
    // The unique name and the insert in one write transaction, so that two uploads of
    // one file name cannot both take the same name.
    std::string stored_name;
    auto stored = db::transaction(c, db::Begin::Immediate, [&]() -> std::expected<std::optional<std::string>, db::DbErr> {
      stored_name = base;
      for (std::uint64_t counter = 1;; ++counter) {
        auto taken = k->exists(c, stored_name, *account);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (!*taken) break;
        stored_name += "." + std::to_string(counter);
      }
      return k->store(c, *data, stored_name, *account);
    });
    if (!stored) return orm(std::move(stored.error()));
    if (*stored) return generic(fmt::format("invalid {}: {}", k->word, **stored));
    return reply(std::nullopt, fmt::format("successfully uploaded {} '{}' to user files", k->word, stored_name));
  }
}

// ---- batch ---------------------------------------------------------------------------

namespace {

http::Reply batch_failure(std::string message, ResponseErrorCode c, std::string detail) {
  JSONResponse<> r;
  r.message = std::move(message);
  r.error = JSONResponseError<>{c, std::move(detail)};
  r.status = JSONResponseStatus::Error;
  return web::request::render::json(400, r);
}

http::Reply batch_reply(wm::BatchModifyUsersModelsResponsePayload data, std::string message) {
  JSONResponse<wm::BatchModifyUsersModelsResponsePayload> r;
  r.data = std::move(data);
  r.message = std::move(message);
  return web::request::render::json(200, r);
}

}  // namespace

http::Reply batch_modify_users_models(http::Context& ctx,
                                      std::expected<wm::BatchModifyUsersModelsRequestPayload, kit::Error> body) {
  auto path = wm::get_user_id_and_model(ctx);
  if (!path) return wm::bad_request_of(path.error());
  const auto [user, kind] = *path;
  if (auto bad = http::require_json(ctx.request)) return std::move(*bad);
  if (!body) return http::bad_json(body.error());
  if (!body->method) return wm::handle_bad_request(std::nullopt);
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto method = wm::model_method_from_str(*body->method);
  if (!method) return db::models::invalid_model_response();
  db::Connection& c = **conn;

  if (*method == wm::ModelMethod::Download) {
    switch (kind) {
      case UserModel::Setups:
      case UserModel::Layouts:
      case UserModel::Recipes:
      case UserModel::LogEvents:
      case UserModel::RecipeLogs:
        break;
      default:
        return db::models::invalid_model_response();
    }
    const auto& asker = ctx.session.user();
    if (!asker) return std::unexpected(asker.error());
    auto query = wm::DownloadUsersModelsRequestQuery::make(body->ids, body->paths);
    if (!query)
      return batch_failure("error generating download link", ResponseErrorCode::InvalidRequestContent, query.error());
    ctx.state->save_download_data(kind, *query, asker->id);
    auto link = ctx.url_for(kDownloadRoute, {user.to_string(), std::string(wm::path_word(kind))});
    if (!link) return generic("no route named " + std::string(kDownloadRoute));
    wm::BatchModifyUsersModelsResponsePayload data;
    data.link = *link + "?uuid=" + query->uuid->to_string();
    data.ids = std::move(body->ids);
    data.paths = std::move(body->paths);
    return batch_reply(std::move(data), "successfully generated download link");
  }

  // Deletion.
  if (kind == UserModel::LogEvents) {
    if (!body->ids) return db::models::invalid_model_response();
    // The audit log is everyone's: only an administrator may erase any of it.
    auto session_user = ctx.session.user();
    if (!session_user || !session_user->is_admin) return code(ResponseErrorCode::Unauthorized);
    auto n = db::system::delete_log_events(c, *body->ids);
    if (!n) return batch_failure("error deleting system log events", ResponseErrorCode::RecordNotFound, kit::debug(n.error()));
    wm::BatchModifyUsersModelsResponsePayload data;
    data.deleted = true;
    data.deleted_count = static_cast<std::uint64_t>(*n);
    data.ids = std::move(body->ids);
    return batch_reply(std::move(data), "successfully deleted system log events");
  }
  if (kind != UserModel::Setups && kind != UserModel::Layouts && kind != UserModel::Recipes &&
      kind != UserModel::RecipeLogs)
    return db::models::invalid_model_response();
  const auto account = account_of(user);
  if (!account) return code(ResponseErrorCode::InvalidRequestContent);
  if (kind == UserModel::RecipeLogs) {
    if (!body->paths) return db::models::invalid_model_response();
    auto removed = recipe_logs::delete_user_recipe_logs(ctx.state->settings(), user, *body->paths);
    if (!removed)
      return batch_failure("error deleting user recipe logs", ResponseErrorCode::RecordNotFound, removed.error().debug());
    wm::BatchModifyUsersModelsResponsePayload data;
    data.deleted = true;
    data.deleted_count = removed->size();
    data.paths = std::move(*removed);
    return batch_reply(std::move(data), "successfully deleted user recipe logs");
  }
  if (!body->ids) return db::models::invalid_model_response();
  std::expected<std::int64_t, db::DbErr> n = 0;
  std::string_view plural;
  switch (kind) {
    case UserModel::Setups:
      n = db::setup::delete_user_setups(c, *account, *body->ids);
      plural = "setups";
      break;
    case UserModel::Layouts:
      n = db::layout::delete_user_layouts(c, *account, *body->ids);
      plural = "layouts";
      break;
    default:
      n = db::recipe::delete_user_recipes(c, *account, *body->ids);
      plural = "recipes";
      break;
  }
  if (!n)
    return batch_failure(fmt::format("error deleting user {}", plural), ResponseErrorCode::DatabaseError,
                         kit::debug(n.error()));
  wm::BatchModifyUsersModelsResponsePayload data;
  data.deleted = true;
  data.deleted_count = static_cast<std::uint64_t>(*n);
  data.ids = std::move(body->ids);
  return batch_reply(std::move(data), fmt::format("successfully deleted user {}", plural));
}

// ---- downloads -----------------------------------------------------------------------

namespace {

web::HttpResponse file_reply(std::string_view filename, std::string body) {
  return web::HttpResponse{200,
                           "application/text",
                           std::move(body),
                           {{"Content-Encoding", "identity"}, {"Content-Disposition", content_disposition(filename)}}};
}

template <class Row>
std::string entry_name(const Row& row, std::string_view prefix, std::size_t position, std::string_view suffix) {
  const std::string base = row.name ? *row.name : std::string(prefix) + std::to_string(position);
  return base + "." + std::string(suffix);
}

// The log events' CSV as the reply's body, read kLogPage rows at a time by id, each page
// with a connection of the pool taken for it alone.
class LogCsv final : public web::ReplyBody {
 public:
  static constexpr std::int64_t kLogPage = 1000;
  LogCsv(web::request::AppData app, std::optional<std::vector<std::int32_t>> ids)
      : app_(std::move(app)), ids_(std::move(ids)) {}

  std::expected<bool, std::string> next(std::string& out) override {
    auto conn = web::request::connection(app_);
    if (!conn) return std::unexpected(conn.error().debug());
    std::optional<std::span<const std::int32_t>> ids;
    if (ids_) ids = std::span<const std::int32_t>(*ids_);
    auto n = db::system::system_logs_csv_page(**conn, ids, &after_, kLogPage, first_, out);
    if (!n) return std::unexpected(n.error().debug());
    first_ = false;
    return static_cast<std::int64_t>(*n) == kLogPage;
  }

 private:
  const web::request::AppData app_;
  const std::optional<std::vector<std::int32_t>> ids_;
  std::int32_t after_ = std::numeric_limits<std::int32_t>::min();
  bool first_ = true;
};

// Reading a row whole costs several times its text (its value tree, the record again as a
// tree, the text growing): downloads side by side, of setups, recipes and layouts alike,
// read such rows (those whose documents cannot be sent from the row in pieces) one at a
// time, so together they hold one row's reading and each its own row's text, not one
// reading each. The wait is one row's read.
std::mutex one_row_read;

// A download archive as the reply's body, written while it is sent: each entry's data is
// fetched from `source` when its turn comes.
web::HttpResponse archive_reply(std::string_view filename, const std::vector<std::string>& names,
                                zip::ArchiveStream::Source source) {
  auto reply = file_reply(filename, {});
  reply.stream = std::make_shared<zip::ArchiveStream>(names, std::move(source), kit::time::now_ms());
  return reply;
}

// The path user's rows among `ids`. A path user without an account (the lab, or a
// number no account can have) owns no row: one id is then a missing row, and any other
// number of ids an archive without entries. The ids and names are read first; each row
// is then read when its entry is written, with a connection of the pool taken for that
// read alone, its documents in pieces as the entry is sent when they can be (else the
// row whole), so a download holds one piece (or one row) at a time and a slow client
// holds neither a connection nor a read transaction. A row deleted (or no longer the
// user's) by then is left out; one written while its entry is sent breaks the download
// off.
template <class GetOne, class GetNames, class Outline>
http::Reply download_rows(const web::request::AppData& app, db::Connection& c, UserModel kind,
                          std::optional<std::int32_t> account, const std::vector<std::int32_t>& ids, GetOne get_one,
                          GetNames get_names, Outline outline, std::string_view table, std::string_view prefix,
                          std::string_view zip_name) {
  const auto failed = [kind] { return generic(fmt::format("error downloading {}", wm::display_name(kind))); };
  const auto suffix = wm::file_word(kind);
  const auto file_name = [suffix](const auto& row) {
    return (row.name ? *row.name : std::string("untitled")) + "." + std::string(suffix);
  };
  if (ids.size() == 1) {
    if (!account) return failed();
    // The row's documents from the row in pieces when they can be, else the row whole.
    if (auto found = outlined(c, table, ids.front(), outline); found && found->row.user_id == *account) {
      auto text = stored::cut(c, kit::to_json(found->row), found->documents);
      if (text && *text) {
        auto reply = file_reply(file_name(found->row), {});
        reply.stream = std::make_shared<stored::RowReply>(app, std::move(**text));
        return reply;
      }
    }
    auto row = get_one(c, ids.front());
    if (!row || !*row || (**row).user_id != *account) return failed();
    return file_reply(file_name(**row), kit::to_json(**row));
  }
  std::vector<db::models::RowName> rows;
  if (account) {
    auto found = get_names(c, *account, ids);
    if (!found) return failed();
    rows = std::move(*found);
  }
  std::vector<std::string> names;
  std::vector<std::int32_t> row_ids;
  names.reserve(rows.size());
  row_ids.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    names.push_back(entry_name(rows[i], prefix, i, suffix));
    row_ids.push_back(rows[i].id);
  }
  auto source = [app, row_ids = std::move(row_ids), owner = account.value_or(0), get_one, outline,
                 table](std::size_t i) -> std::expected<std::optional<zip::EntryData>, error::Error> {
    auto conn = web::request::connection(app);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The entry's documents from the row in pieces while it is sent, when they can be.
    if (auto found = outlined(**conn, table, row_ids[i], outline)) {
      if (found->row.user_id != owner) return std::optional<zip::EntryData>();
      auto text = stored::cut(**conn, kit::to_json(found->row), found->documents);
      if (text && *text)
        return std::optional<zip::EntryData>(std::make_unique<stored::RowEntry>(app, std::move(**text)));
    }
    std::lock_guard lock(one_row_read);
    auto row = get_one(**conn, row_ids[i]);
    if (!row) return std::unexpected(error::Error(std::move(row.error())));
    if (!*row || (**row).user_id != owner) return std::optional<zip::EntryData>();
    std::string text = kit::to_json(**row);
    row->reset();
    // The text is held while its entry is sent: not the slack of its growth too.
    if (text.capacity() > text.size() + text.size() / 8) text.shrink_to_fit();
    return std::optional<zip::EntryData>(std::move(text));
  };
  return archive_reply(zip_name, names, std::move(source));
}

}  // namespace

http::Reply download_users_models(http::Context& ctx) {
  auto path = wm::get_user_id_and_model(ctx);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto [user, kind] = *path;
  auto conn = web::request::connection(ctx.app);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto key = wm::read_download_query(ctx.request.query);
  if (!key) return generic("invalid query string " + key.error());

  // The key is spent first, whatever the download's outcome; a HEAD leaves it for the
  // GET whose head it gets (its streamed body is never made).
  std::optional<std::vector<std::int32_t>> ids;
  std::optional<std::vector<std::string>> paths;
  if (*key) {
    const bool head = ctx.request.method == http::Method::Head;
    if (auto stored = head ? ctx.state->peek_download_data(**key) : ctx.state->get_download_data(**key)) {
      ids = std::move(stored->query.ids);
      paths = std::move(stored->query.paths);
    }
  }
  db::Connection& c = **conn;
  if (kind == UserModel::LogEvents) {
    auto reply = file_reply("log_events.csv", {});
    reply.stream = std::make_shared<LogCsv>(ctx.app, std::move(ids));
    return reply;
  }
  if (ids.has_value() == paths.has_value()) {
    JSONResponse<web::response::Empty, std::string, std::optional<std::string>> r;
    r.error = JSONResponseError<std::optional<std::string>>{ResponseErrorCode::InvalidRequestContent, std::nullopt};
    r.status = JSONResponseStatus::Error;
    return web::request::render::json(400, r);
  }
  const auto failed = [kind] { return generic(fmt::format("error downloading {}", wm::display_name(kind))); };
  if (ids) {
    const auto account = account_of(user);
    switch (kind) {
      case UserModel::Setups:
        return download_rows(ctx.app, c, kind, account, *ids, db::setup::get_setup_by_id,
                             db::setup::get_setup_names_by_ids, db::setup::get_setup_outline_by_id,
                             kt_entity::setup::kTable, "setup", "setups.zip");
      case UserModel::Recipes:
        return download_rows(ctx.app, c, kind, account, *ids, db::recipe::get_recipe_by_id,
                             db::recipe::get_recipe_names_by_ids, db::recipe::get_recipe_outline_by_id,
                             kt_entity::recipe::kTable, "recipe_", "recipes.zip");
      case UserModel::Layouts:
        return download_rows(ctx.app, c, kind, account, *ids, db::layout::get_layout_by_id,
                             db::layout::get_layout_names_by_ids, db::layout::get_layout_outline_by_id,
                             kt_entity::layout::kTable, "layout_", "layouts.zip");
      default:
        return failed();
    }
  }
  if (kind != UserModel::RecipeLogs) return failed();
  // The paths are checked first; each file is opened and read when its entry is written.
  auto files = recipe_logs::LogFiles::open(ctx.state->settings(), user, *paths);
  if (!files) return failed();
  // Each file is sent from its descriptor in pieces (recipe_logs::LogText).
  if (files->size() == 1) {
    auto file = files->open_file(0);
    if (!file) return failed();
    auto reply = file_reply(file->filename(), {});
    reply.stream = recipe_logs::file_body(std::move(*file));
    return reply;
  }
  const auto logs = std::make_shared<const recipe_logs::LogFiles>(std::move(*files));
  return archive_reply("recipe_logs.zip", logs->names(),
                       [logs](std::size_t i) -> std::expected<std::optional<zip::EntryData>, error::Error> {
                         auto file = logs->open_file(i);
                         if (!file) return std::unexpected(std::move(file.error()));
                         return std::optional<zip::EntryData>(recipe_logs::file_entry(std::move(*file)));
                       });
}

}  // namespace kt_app_lib::response::models
