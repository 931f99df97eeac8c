// The JSON forms of the entity records: one instantiation of the kit codecs per record.
#include "kit/serde.hpp"
#include "kit/time_serde.hpp"
#include "kt_entity/activatable.hpp"
#include "kt_entity/app_settings.hpp"
#include "kt_entity/layout.hpp"
#include "kt_entity/log_event.hpp"
#include "kt_entity/recipe.hpp"
#include "kt_entity/recordable.hpp"
#include "kt_entity/setup.hpp"
#include "kt_entity/user.hpp"
#include "kt_entity/user_permissions.hpp"
#include "kt_entity/user_settings.hpp"

namespace kt_entity {

namespace user {
// Copies the account row field by field and leaves the password hash behind, which keeps it out of
// the JSON made from the result. The values are positional: their order must follow the members of
// ModelSmall, and two neighbours of the same type could be swapped without a compile error.
ModelSmall ModelSmall::from(const Model& m) {
  return ModelSmall{m.id,
                    m.created_at,
                    m.locked,
                    m.username,
                    m.email,
                    m.password_last_updated,
                    m.password_update_requested,
                    m.password_update_granted,
                    m.failed_login_count,
                    m.failed_login_lockout_start,
                    m.role};
}
// The match is exact, with no trimming or case folding: "Admin" and "admin " are not reserved.
bool is_reserved_username(std::string_view name) { return name == "admin" || name == "guest"; }
std::string to_json(const ModelSmall& m) { return kit::to_json(m); }
}  // namespace user

namespace user_permissions {
std::string to_json(const Model& m) { return kit::to_json(m); }
}  // namespace user_permissions

namespace user_settings {
std::string to_json(const Model& m) { return kit::to_json(m); }
}  // namespace user_settings

namespace app_settings {
Model Model::new_cfr21(std::string registration_code) {
  // Positional again, so a member added to Model shifts what these numbers mean. 365 is the
  // password expiry in days and 30 the number of days before log files are purged; the id is the
  // fixed kRowId.
  return Model{kRowId, std::move(registration_code), false, 365, 5, 5, 30, std::nullopt};
}
// An id in the text is not taken over: {"id":5} yields a model whose id is 0.
std::expected<Model, kit::Error> from_json(std::string_view text) { return kit::from_json<Model>(text); }
}  // namespace app_settings

namespace setup {
std::string to_json(const Model& m) { return kit::to_json(m); }
std::string to_json(const ModelSmall& m) { return kit::to_json(m); }
std::expected<Model, kit::Error> from_json(std::string_view text) { return kit::from_json<Model>(text); }
}  // namespace setup

namespace layout {
std::string to_json(const Model& m) { return kit::to_json(m); }
std::string to_json(const ModelSmall& m) { return kit::to_json(m); }
// Only a missing id is an error here; other absent keys become empty optionals. A value of the
// wrong type comes back as the error, with no partly filled model.
std::expected<Model, kit::Error> from_json(std::string_view text) { return kit::from_json<Model>(text); }
}  // namespace layout

namespace recipe {
std::string to_json(const Model& m) { return kit::to_json(m); }
std::expected<Model, kit::Error> from_json(std::string_view text) { return kit::from_json<Model>(text); }
}  // namespace recipe

namespace log_event {
std::string to_json(const Model& m) { return kit::to_json(m); }
}  // namespace log_event

namespace recordable {
std::string to_json(const ModelSmallNamed& m) { return kit::to_json(m); }
}  // namespace recordable

// One generic lambda serves every record type the variant can hold, so each of them needs a member
// of this name and type. The result is a copy and stays valid after the model is gone.
std::optional<std::string> ActivatableModel::name() const {
  return std::visit([](const auto& m) { return m.name; }, v_);
}
std::optional<Json> ActivatableModel::setup() const {
  return std::visit([](const auto& m) { return m.setup; }, v_);
}
std::optional<Json> ActivatableModel::sandbox_data() const {
  return std::visit([](const auto& m) { return m.sandbox_data; }, v_);
}
// Writes the held record alone, with nothing that tells which kind it was; a reader has to know
// that from elsewhere.
std::string ActivatableModel::to_json() const {
  return std::visit([](const auto& m) { return kit::to_json(m); }, v_);
}

}  // namespace kt_entity
