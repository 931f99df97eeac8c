// A user's saved setups, layouts and recipes. Only the owner may change or delete a row;
// activation takes the owner's rows and the public ones. Runs synchronously on the
// caller's thread with the connection it passes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/page.hpp"
#include "kt_app_lib/web/http.hpp"
#include "kt_app_lib/web/models.hpp"
#include "kt_entity/layout.hpp"
#include "kt_entity/recipe.hpp"
#include "kt_entity/setup.hpp"

namespace kt_app_lib::db::models {
// HTTP 400 {"message":"invalid model","error":{"code":7,"message":"invalid model"},"status":"error"}.
web::HttpResponse invalid_model_response();

// A row's id and name: what a download reads of every row first, before it reads the
// rows one at a time.
struct RowName {
  std::int32_t id = 0;
  std::optional<std::string> name;
  static constexpr auto kit_record() {
    return kit::record("RowName", kit::field("id", &RowName::id), kit::field("name", &RowName::name));
  }
};
}  // namespace kt_app_lib::db::models

#define KT_DB_MODEL_STORE(ns, Kind, Small)                                                                          \
  namespace kt_app_lib::db::ns {                                                                                     \
  using Model = kt_entity::ns::Model;                                                                                \
  using ActiveModel = kt_entity::ns::ActiveModel;                                                                    \
  using Payload = web::models::SaveUsersModelRequestPayload;                                                         \
  /* A new row with only `timestamp` set, to now. */                                                                 \
  ActiveModel create();                                                                                              \
  std::expected<Model, DbErr> create_##Kind(Connection& conn, const Payload& req);                                   \
  /* The row made from an uploaded model file (its id and timestamp ignored). */                                     \
  std::expected<Model, DbErr> create_##Kind##_from_model(Connection& conn, const Model& file);                       \
  /* Whether the user has a row of that name (an absent name matches nothing). */                                    \
  std::expected<bool, DbErr> Kind##_exists(Connection& conn, const std::optional<std::string>& name,                 \
                                           std::int32_t user_id);                                                    \
  std::expected<std::optional<Model>, DbErr> get_##Kind##_by_id(Connection& conn, std::int32_t id);                  \
  /* The row with its JSON documents (the Json fields) left out, as if NULL: for a reply */                          \
  /* that sends them from the row in pieces (stored_text.hpp). */                                                    \
  std::expected<std::optional<Model>, DbErr> get_##Kind##_outline_by_id(Connection& conn, std::int32_t id);          \
  /* The user's own rows among the ids (others' rows and unknown ids are skipped). */                                \
  std::expected<std::vector<Model>, DbErr> get_##Kind##s_by_ids(Connection& conn, std::int32_t user_id,              \
                                                                std::span<const std::int32_t> ids);                  \
  /* The ids and names of the same rows, by id. */                                                                   \
  std::expected<std::vector<models::RowName>, DbErr> get_##Kind##_names_by_ids(Connection& conn, std::int32_t user_id, \
                                                                               std::span<const std::int32_t> ids);   \
  /* None when there is no such row or it belongs to someone else; nothing is written. */                            \
  std::expected<std::optional<Model>, DbErr> update_##Kind(Connection& conn, std::int32_t id, std::int32_t user_id,  \
                                                           const Payload& req);                                      \
  std::expected<std::optional<Model>, DbErr> update_##Kind##_by_name(Connection& conn, std::string_view name,        \
                                                                     std::int32_t user_id, const Payload& req);      \
  /* Deletes the user's own rows among the ids; the number deleted. */                                               \
  std::expected<std::int64_t, DbErr> delete_user_##Kind##s(Connection& conn, std::int32_t user_id,                   \
                                                           std::span<const std::int32_t> ids);                       \
  /* Sort "name", else timestamp. */                                                                                 \
  Params parse_##Kind##_query_params(const Query& q);                                                                \
  std::expected<Page<Small>, DbErr> get_user_##Kind##s(Connection& conn, std::int32_t user_id, const Params& p);     \
  std::expected<Page<Small>, DbErr> get_public_##Kind##s_from_db(Connection& conn, const Params& p);                 \
  }

KT_DB_MODEL_STORE(setup, setup, kt_entity::setup::ModelSmall)
KT_DB_MODEL_STORE(layout, layout, kt_entity::layout::ModelSmall)
KT_DB_MODEL_STORE(recipe, recipe, kt_entity::setup::ModelSmall)
#undef KT_DB_MODEL_STORE

namespace kt_app_lib::db::setup {
// The row when the user may activate it (own or public); none otherwise, also for an
// unknown id or a database failure (which is logged).
std::optional<Model> get_user_setup_if_allowed(Connection& conn, std::int32_t id, std::int32_t user_id);
}  // namespace kt_app_lib::db::setup
namespace kt_app_lib::db::recipe {
std::optional<Model> get_user_recipe_if_allowed(Connection& conn, std::int32_t id, std::int32_t user_id);
}  // namespace kt_app_lib::db::recipe
