/*
 * Creates, reads, lists, updates and deletes saved setups, layouts and recipes. One template holds
 * the SQL for them all and is instantiated per kind with a table name and two copy functions; a
 * macro then wraps each instance in free functions in the namespace of its kind. Lookups by id
 * alone do not look at the owner: update_row() and if_allowed() check it on the row they are given
 * or have read, while the operations on lists of ids put the user into the SQL. The file also
 * builds the fixed reply for an invalid model.
 */
#include "kt_app_lib/db/models.hpp"

#include "kit/log.hpp"
#include "kt_app_lib/db/timestamp.hpp"
#include "kt_app_lib/db/transaction.hpp"
#include "kt_app_lib/error.hpp"
#include "kt_app_lib/web/response.hpp"
#include "lists.hpp"
#include "sql.hpp"
#include "../log_targets.hpp"

namespace kt_app_lib::db::models {

// The text stands both at the top of the reply and in its error object, where the code
// InvalidModel goes with it. The HTTP status is 400.
web::HttpResponse invalid_model_response() {
  using namespace web::response;
  JSONResponse<Empty> reply;
  reply.message = "invalid model";
  reply.error = JSONResponseError<>{error::ResponseErrorCode::InvalidModel, "invalid model"};
  reply.status = JSONResponseStatus::Error;
  return *web::request::render::json(400, reply);  // only fixed texts: cannot fail
}

namespace {


// What differs between the three kinds of saved model.
template <class M, class Small>
struct Store {
  // Becomes part of the SQL text, quoted by t() but bare in the count of page(), so it must be a
  // fixed plain identifier and never come from a request.
  std::string_view table;
  // Runs on a fresh row in insert_request() and on a loaded one in update_row(), so it has to suit
  // both.
  void (*copy_request)(const web::models::SaveUsersModelRequestPayload&, kt_entity::ActiveModel<M>&);
  void (*copy_model)(const M&, kt_entity::ActiveModel<M>&);

  std::string t() const { return sql::quote(table); }

  // Only new rows start here and get the current time; update_row() starts from the stored row
  // instead.
  kt_entity::ActiveModel<M> create() const {
    kt_entity::ActiveModel<M> am;
    am.set(&M::timestamp, std::optional<kt_entity::DateTime>(timestamp()));
    return am;
  }

  std::expected<M, DbErr> insert_request(Connection& c, const web::models::SaveUsersModelRequestPayload& req) const {
    auto am = create();
    copy_request(req, am);
    return sql::insert(c, table, am);
  }

  std::expected<M, DbErr> insert_model(Connection& c, const M& file) const {
    auto am = create();
    copy_model(file, am);
    return sql::insert(c, table, am);
  }

  std::expected<bool, DbErr> exists(Connection& c, const std::optional<std::string>& name, std::int32_t user) const {
    if (!name) return false;  // `name` = NULL matches no row
    // EXISTS yields one row holding 0 or 1 even when nothing matches, so a name not found is a
    // plain false and not an error. The same name saved by another user does not count.
    auto n = sql::query_scalar(c, "SELECT EXISTS (SELECT 1 FROM " + t() + " WHERE \"name\" = ? AND \"user_id\" = ?)",
                               *name, user);
    if (!n) return std::unexpected(std::move(n.error()));
    return *n != 0;
  }

  // Has three outcomes: an error, an empty optional when no row has this id, or the row, whoever
  // owns it. A caller that acts for a user must compare `user_id` itself, as update_row() and
  // if_allowed() do.
  std::expected<std::optional<M>, DbErr> by_id(Connection& c, std::int32_t id) const {
    return sql::query_one<M>(c, "SELECT * FROM " + t() + " WHERE \"id\" = ? LIMIT 1", id);
  }

  // Every field but the JSON documents, which read as NULL: the row without its large
  // values, for a reply that sends them from the row in pieces (stored_text.hpp).
  std::expected<std::optional<M>, DbErr> outline(Connection& c, std::int32_t id) const {
    // The select list is built from the model's own fields, so a new field is picked up without a
    // change here. A model with fields a, b and c, where b is a JSON document, gives a, NULL AS b,
    // c, with each name quoted.
    std::string list;
    kit::for_each_field<M>([&](const auto& f, auto index) {
      using T = typename std::remove_cvref_t<decltype(f)>::value_type;
      // No comma before the first field, whose index is 0.
      if (index) list += ", ";
      // The alias keeps the column under its own name, so the result has the same shape as the
      // full row. Only optional documents are replaced, since the field must be able to hold NULL.
      if constexpr (std::is_same_v<T, std::optional<kt_entity::Json>>) list += "NULL AS ";
      list += sql::quote(f.name);
    });
    return sql::query_one<M>(c, "SELECT " + list + " FROM " + t() + " WHERE \"id\" = ? LIMIT 1", id);
  }

  // The ids are bound as one JSON array that json_each() unpacks, so the SQL text is the same for
  // any number of ids and one kept statement serves them all. Ids that are unknown or belong to
  // another user are left out without an error, so the result can be shorter than `ids`. A
  // repeated id gives its row once, and the order of the rows is not fixed.
  std::expected<std::vector<M>, DbErr> by_ids(Connection& c, std::int32_t user, std::span<const std::int32_t> ids) const {
    return sql::query_all<M>(
        c, "SELECT * FROM " + t() + " WHERE \"id\" IN (SELECT value FROM json_each(?)) AND \"user_id\" = ?",
        sql::IdList{ids}, user);
  }

  // Rows come sorted by id, not in the order asked for: ids 7, 3, 7 give the rows 3 and 7, if the
  // user owns both.
  std::expected<std::vector<RowName>, DbErr> names_by_ids(Connection& c, std::int32_t user,
                                                         std::span<const std::int32_t> ids) const {
    return sql::query_all<RowName>(c,
                                   "SELECT \"id\", \"name\" FROM " + t() +
                                       " WHERE \"id\" IN (SELECT value FROM json_each(?)) AND \"user_id\" = ? ORDER BY \"id\"",
                                   sql::IdList{ids}, user);
  }

  // The loaded row gets the request's fields; written only when the user owns it.
  std::expected<std::optional<M>, DbErr> update_row(Connection& c, std::expected<std::optional<M>, DbErr> found,
                                                    std::int32_t user,
                                                    const web::models::SaveUsersModelRequestPayload& req) const {
    // The lookup's result is passed in unopened, so updates by id and by name share this code and
    // a failed read is reported here.
    if (!found) return std::unexpected(std::move(found.error()));
    // A missing row and a row of another user give the same empty result, so the caller cannot
    // tell them apart. Nothing has been written at this point.
    if (!*found || (*found)->user_id != user) return std::optional<M>{};
    // Starting from the loaded row keeps its id and the stored values of the fields that
    // copy_request() leaves alone.
    auto am = kt_entity::ActiveModel<M>::from_model(std::move(**found));
    copy_request(req, am);
    auto row = sql::update(c, table, am);
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<M>(std::move(*row));
  }

  // The user is part of the condition, so ids of other users' rows are passed over in silence and
  // those rows stay.
  std::expected<std::int64_t, DbErr> remove(Connection& c, std::int32_t user, std::span<const std::int32_t> ids) const {
    return sql::execute(c, "DELETE FROM " + t() + " WHERE \"id\" IN (SELECT value FROM json_each(?)) AND \"user_id\" = ?",
                        sql::IdList{ids}, user);
  }

  // Gives the row only to its owner or when it is public. A failed read, a missing row and a
  // refusal all come back empty; only the failed read is logged, so the log is the one place that
  // tells it from the others.
  std::optional<M> if_allowed(Connection& c, std::int32_t id, std::int32_t user) const {
    auto row = by_id(c, id);
    if (!row) {
      kit::log::error(kTarget, "Reading {} {} for activation failed: {}", table, id, kit::debug(row.error()));
      return std::nullopt;
    }
    if (!*row) return std::nullopt;
    // With user 5 asking, a row of user 9 passes only if it is public. The comparison with true
    // means that a flag without a value would count as not public.
    if ((*row)->user_id == user || (*row)->public_ == true) return std::move(*row);
    return std::nullopt;
  }

  // Only the sort key "name" is recognised; any other key, even a misspelt one, sorts by
  // timestamp. The request's text is compared but never used as a column, which keeps it out of
  // the ORDER BY. Without a query the newest rows come first.
  Params params(const Query& q) const {
    const bool by_name = q && q->sort_key == "name";
    return lists::params(q, by_name ? kt_entity::Column{"name"} : kt_entity::Column{"timestamp"},
                         web::pagination::Order::Desc);
  }

  // One page of list rows with `filter` = value, and the count beside it, read in one
  // transaction so both see the same table.
  template <class V>
  std::expected<Page<Small>, DbErr> page(Connection& c, std::string_view filter, const V& value, const Params& p) const {
    // Deferred is enough because both statements only read: SQLite fixes the snapshot at the first
    // SELECT, and no write lock is taken.
    return transaction(c, Begin::Deferred, [&]() -> std::expected<Page<Small>, DbErr> {
      // The bound values must follow the order of the question marks: the filter value first, then
      // LIMIT and OFFSET, which order_by() appends at the end.
      auto rows = sql::query_all<Small>(c,
                                        "SELECT " + kt_entity::row::select_list<Small>() + " FROM " + t() + " WHERE " +
                                            sql::quote(filter) + " = ?" + lists::order_by(p),
                                        value, std::int64_t{p.per_page}, p.offset());
      if (!rows) return std::unexpected(std::move(rows.error()));
      const std::string name(table);
      // Counts every row that matches the filter, not just this page: with 45 matches and 20 a
      // page, the first page carries 20 rows and the total 45. For a table t and the filter public
      // the inner query is SELECT t.id AS t_id FROM t WHERE ? = t.public. The names are not quoted
      // here, so `filter` must be a plain column name from the code.
      auto total = lists::count(c,
                                "SELECT count(*) AS _count FROM (SELECT " + name + ".id AS " + name +
                                    "_id \n            FROM " + name + " \n            WHERE ? = " + name + "." +
                                    std::string(filter) + ") AS anon_1",
                                value);
      if (!total) return std::unexpected(std::move(total.error()));
      return Page<Small>{std::move(*rows), *total};
    });
  }
};

// Both copy functions carry the same name: the type of each member pointer selects the overload,
// the one taking the request payload first and the one taking a model second.
const Store<kt_entity::setup::Model, kt_entity::setup::ModelSmall> kSetups{
    kt_entity::setup::kTable, &web::models::update_setup_model, &web::models::update_setup_model};
const Store<kt_entity::layout::Model, kt_entity::layout::ModelSmall> kLayouts{
    kt_entity::layout::kTable, &web::models::update_layout_model, &web::models::update_layout_model};
// Recipe lists use the small row type of setups, so each column of that type must exist in the
// recipe table as well.
const Store<kt_entity::recipe::Model, kt_entity::setup::ModelSmall> kRecipes{
    kt_entity::recipe::kTable, &web::models::update_recipe_model, &web::models::update_recipe_model};

}  // namespace
}  // namespace kt_app_lib::db::models

// Defines the free functions of one kind as thin calls into its store. `Kind` is pasted into the
// names: recipe gives create_recipe, get_recipes_by_ids and delete_user_recipes. The namespace
// `ns` must already have Model, ActiveModel, Payload and the other types used here. The stores
// live in an unnamed namespace, so the macro can only be expanded in this file. Do not put a //
// comment inside: the backslash at the end of its line would pull the next line into it.
#define KT_DB_MODEL_STORE_IMPL(ns, Kind, Small, store)                                                              \
  namespace kt_app_lib::db::ns {                                                                                     \
  using models::store;                                                                                               \
  ActiveModel create() { return store.create(); }                                                                    \
  std::expected<Model, DbErr> create_##Kind(Connection& conn, const Payload& req) {                                  \
    return store.insert_request(conn, req);                                                                          \
  }                                                                                                                  \
  std::expected<Model, DbErr> create_##Kind##_from_model(Connection& conn, const Model& file) {                      \
    return store.insert_model(conn, file);                                                                           \
  }                                                                                                                  \
  std::expected<bool, DbErr> Kind##_exists(Connection& conn, const std::optional<std::string>& name,                 \
                                           std::int32_t user_id) {                                                   \
    return store.exists(conn, name, user_id);                                                                        \
  }                                                                                                                  \
  std::expected<std::optional<Model>, DbErr> get_##Kind##_by_id(Connection& conn, std::int32_t id) {                 \
    return store.by_id(conn, id);                                                                                    \
  }                                                                                                                  \
  std::expected<std::optional<Model>, DbErr> get_##Kind##_outline_by_id(Connection& conn, std::int32_t id) {         \
    return store.outline(conn, id);                                                                                  \
  }                                                                                                                  \
  std::expected<std::vector<Model>, DbErr> get_##Kind##s_by_ids(Connection& conn, std::int32_t user_id,              \
                                                                std::span<const std::int32_t> ids) {                 \
    return store.by_ids(conn, user_id, ids);                                                                         \
  }                                                                                                                  \
  std::expected<std::vector<models::RowName>, DbErr> get_##Kind##_names_by_ids(Connection& conn, std::int32_t user_id, \
                                                                               std::span<const std::int32_t> ids) {  \
    return store.names_by_ids(conn, user_id, ids);                                                                   \
  }                                                                                                                  \
  std::expected<std::optional<Model>, DbErr> update_##Kind(Connection& conn, std::int32_t id, std::int32_t user_id,  \
                                                           const Payload& req) {                                     \
    return store.update_row(conn, store.by_id(conn, id), user_id, req);                                              \
  }                                                                                                                  \
  std::expected<std::optional<Model>, DbErr> update_##Kind##_by_name(Connection& conn, std::string_view name,        \
                                                                     std::int32_t user_id, const Payload& req) {     \
    return store.update_row(                                                                                         \
        conn,                                                                                                        \
        sql::query_one<Model>(conn,                                                                                  \
                              "SELECT * FROM " + store.t() + " WHERE \"name\" = ? AND \"user_id\" = ? LIMIT 1",      \
                              std::string(name), user_id),                                                           \
        user_id, req);                                                                                               \
  }                                                                                                                  \
  std::expected<std::int64_t, DbErr> delete_user_##Kind##s(Connection& conn, std::int32_t user_id,                   \
                                                           std::span<const std::int32_t> ids) {                      \
    return store.remove(conn, user_id, ids);                                                                         \
  }                                                                                                                  \
  Params parse_##Kind##_query_params(const Query& q) { return store.params(q); }                                     \
  std::expected<Page<Small>, DbErr> get_user_##Kind##s(Connection& conn, std::int32_t user_id, const Params& p) {    \
    return store.page(conn, "user_id", user_id, p);                                                                  \
  }                                                                                                                  \
  std::expected<Page<Small>, DbErr> get_public_##Kind##s_from_db(Connection& conn, const Params& p) {                \
    return store.page(conn, "public", true, p);                                                                      \
  }                                                                                                                  \
  }

// The small type named here must be the one its store was declared with, or the returned Page
// types do not match and the build fails. A new kind needs a store above and a line here.
KT_DB_MODEL_STORE_IMPL(setup, setup, kt_entity::setup::ModelSmall, kSetups)
KT_DB_MODEL_STORE_IMPL(layout, layout, kt_entity::layout::ModelSmall, kLayouts)
KT_DB_MODEL_STORE_IMPL(recipe, recipe, kt_entity::setup::ModelSmall, kRecipes)
#undef KT_DB_MODEL_STORE_IMPL

namespace kt_app_lib::db::setup {
// Setups and recipes have this lookup, layouts do not. An empty result may also mean that the read
// failed, so it does not prove that the setup is gone.
std::optional<Model> get_user_setup_if_allowed(Connection& conn, std::int32_t id, std::int32_t user_id) {
  return kSetups.if_allowed(conn, id, user_id);
}
}  // namespace kt_app_lib::db::setup
namespace kt_app_lib::db::recipe {
// Follows the same rule as for setups: the owner gets the recipe, others only when it is public.
std::optional<Model> get_user_recipe_if_allowed(Connection& conn, std::int32_t id, std::int32_t user_id) {
  return kRecipes.if_allowed(conn, id, user_id);
}
}  // namespace kt_app_lib::db::recipe
