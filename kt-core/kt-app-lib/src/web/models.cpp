/*
 * Copies the fields of a save request, or of a stored model, into the active model of a setup,
 * layout or recipe. Each update function names the columns of its record and passes them to copy,
 * which skips empty fields, then calls set_public, which writes its column regardless. The two
 * sets of overloads differ only in where the values come from.
 */
#include "kt_app_lib/web/models.hpp"

#include "codec_impl.hpp"
#include "kit/serde.hpp"

namespace kt_app_lib::web::models {
namespace {

// An empty field leaves the column alone, so nothing can be cleared this way: a request with just
// a name changes name and public_. Source member and column must share one optional type, or the
// call does not compile.
template <class M, class Src, class T>
void copy(const Src& src, std::optional<T> Src::*from, kt_entity::ActiveModel<M>& am, std::optional<T> M::*to) {
  if (src.*from) am.set(to, src.*from);
}

template <class M, class Src>
void set_public(const Src& src, std::optional<bool> Src::*from, kt_entity::ActiveModel<M>& am) {
  // Set in every case: a source that leaves the flag out makes the record non-public and does not
  // keep the earlier state.
  am.set(&M::public_, std::optional<bool>((src.*from).value_or(false)));
}

using P = SaveUsersModelRequestPayload;

}  // namespace

std::expected<SaveUsersModelRequestPayload, kit::Error> read_save_request(std::string_view body) {
  return read_json<SaveUsersModelRequestPayload>(body);
}

void update_setup_model(const P& s, kt_entity::setup::ActiveModel& am) {
  using M = kt_entity::setup::Model;
  copy(s, &P::name, am, &M::name);
  copy(s, &P::setup, am, &M::setup);
  copy(s, &P::sandbox_data, am, &M::sandbox_data);
  copy(s, &P::description, am, &M::description);
  copy(s, &P::user_id, am, &M::user_id);
  set_public(s, &P::public_, am);
}

void update_layout_model(const P& s, kt_entity::layout::ActiveModel& am) {
  using M = kt_entity::layout::Model;
  copy(s, &P::name, am, &M::name);
  copy(s, &P::layout, am, &M::layout);
  copy(s, &P::description, am, &M::description);
  copy(s, &P::user_id, am, &M::user_id);
  set_public(s, &P::public_, am);
}

// A recipe has a setup and sandbox_data of its own beside the code, so they are copied as for a
// setup.
void update_recipe_model(const P& s, kt_entity::recipe::ActiveModel& am) {
  using M = kt_entity::recipe::Model;
  copy(s, &P::name, am, &M::name);
  copy(s, &P::code, am, &M::code);
  copy(s, &P::setup, am, &M::setup);
  copy(s, &P::sandbox_data, am, &M::sandbox_data);
  copy(s, &P::description, am, &M::description);
  copy(s, &P::user_id, am, &M::user_id);
  set_public(s, &P::public_, am);
}

// Source and target have the same model type here, so one member pointer serves for both reading
// and writing.
void update_setup_model(const kt_entity::setup::Model& s, kt_entity::setup::ActiveModel& am) {
  using M = kt_entity::setup::Model;
  copy(s, &M::name, am, &M::name);
  copy(s, &M::setup, am, &M::setup);
  copy(s, &M::sandbox_data, am, &M::sandbox_data);
  copy(s, &M::description, am, &M::description);
  copy(s, &M::user_id, am, &M::user_id);
  set_public(s, &M::public_, am);
}

void update_layout_model(const kt_entity::layout::Model& s, kt_entity::layout::ActiveModel& am) {
  using M = kt_entity::layout::Model;
  copy(s, &M::name, am, &M::name);
  copy(s, &M::layout, am, &M::layout);
  copy(s, &M::description, am, &M::description);
  copy(s, &M::user_id, am, &M::user_id);
  set_public(s, &M::public_, am);
}

void update_recipe_model(const kt_entity::recipe::Model& s, kt_entity::recipe::ActiveModel& am) {
  using M = kt_entity::recipe::Model;
  copy(s, &M::name, am, &M::name);
  copy(s, &M::code, am, &M::code);
  copy(s, &M::setup, am, &M::setup);
  copy(s, &M::sandbox_data, am, &M::sandbox_data);
  copy(s, &M::description, am, &M::description);
  copy(s, &M::user_id, am, &M::user_id);
  set_public(s, &M::public_, am);
}

}  // namespace kt_app_lib::web::models
