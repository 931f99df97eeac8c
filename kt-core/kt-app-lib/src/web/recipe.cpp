/*
 * Binds the recipe payloads to their wire forms: the status request is read from a URL query, the
 * other bodies go through the JSON macros.
 */
#include "kt_app_lib/web/recipe.hpp"

#include "codec_impl.hpp"
#include "common/system/settings/recipe.hpp"
#include "query_impl.hpp"

namespace kt_app_lib::web::recipe {

// Stops at the first bad or repeated field; a missing required one is reported only after all
// pairs are read.
std::expected<GetRecipeStatusQuery, query::QueryError> read_get_recipe_status(std::string_view query) {
  return query::detail::read<GetRecipeStatusQuery>(query);
}

}  // namespace kt_app_lib::web::recipe

// The recipe data route's body: the read positions of a run.
KT_WEB_READER(common::system::settings::recipe::RecipeFileData);
KT_WEB_READER(kt_app_lib::web::recipe::QueueRecipeRequestPayload);
KT_WEB_WRITER(kt_app_lib::web::recipe::QueueRecipeRequestPayload);
KT_WEB_WRITER(kt_app_lib::web::recipe::QueueRecipeResponsePayload);
KT_WEB_WRITER(kt_app_lib::web::recipe::GetRecipeStatusQuery);
KT_WEB_WRITER(kt_app_lib::web::recipe::GetRecipeStatusResponsePayload);
KT_WEB_WRITER(kt_app_lib::web::recipe::InnerPayload);
