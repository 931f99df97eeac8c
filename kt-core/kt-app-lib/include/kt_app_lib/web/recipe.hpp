// Payloads of the recipe routes: queueing a user's recipe and asking for its status. The
// recipe data route's body (common::system::settings::recipe::RecipeFileData) is read
// with read_json too, instantiated with these.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/record.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/pagination.hpp"
#include "kt_app_lib/web/query.hpp"

namespace kt_app_lib::web::recipe {

// Both members may be left out. `force` takes true, false, 0 or 1; any other value
// (2, "yes") reads as not given, so the request is not forced.
struct QueueRecipeRequestPayload {
  std::optional<std::string> code;  // the recipe code to run
  prelude::OptionalBoolFromInt force;

  bool forced() const { return force.value.value_or(false); }

  friend bool operator==(const QueueRecipeRequestPayload&, const QueueRecipeRequestPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("QueueRecipeRequestPayload", kit::field("code", &QueueRecipeRequestPayload::code),
                       kit::field("force", &QueueRecipeRequestPayload::force, kit::kDefault));
  }
};

// 1: a recipe of the user was active and nothing was queued; 0: queued.
struct QueueRecipeResponsePayload {
  std::uint32_t active_recipe = 0;

  friend bool operator==(const QueueRecipeResponsePayload&, const QueueRecipeResponsePayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("QueueRecipeResponsePayload",
                       kit::field("active_recipe", &QueueRecipeResponsePayload::active_recipe));
  }
};

// The URL query of the status route: ?user_id=<text>; the route refuses one without it.
struct GetRecipeStatusQuery {
  std::optional<std::string> user_id;

  friend bool operator==(const GetRecipeStatusQuery&, const GetRecipeStatusQuery&) = default;
  static constexpr auto kit_record() {
    return kit::record("GetRecipeStatusQuery", kit::field("user_id", &GetRecipeStatusQuery::user_id));
  }
};
std::expected<GetRecipeStatusQuery, query::QueryError> read_get_recipe_status(std::string_view query);

// The status route fills both with 0; nothing else sets them.
struct InnerPayload {
  std::uint32_t active = 0;
  std::uint32_t status = 0;

  friend bool operator==(const InnerPayload&, const InnerPayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("InnerPayload", kit::field("active", &InnerPayload::active),
                       kit::field("status", &InnerPayload::status));
  }
};

struct GetRecipeStatusResponsePayload {
  InnerPayload recipe;

  friend bool operator==(const GetRecipeStatusResponsePayload&, const GetRecipeStatusResponsePayload&) = default;
  static constexpr auto kit_record() {
    return kit::record("GetRecipeStatusResponsePayload", kit::field("recipe", &GetRecipeStatusResponsePayload::recipe));
  }
};

}  // namespace kt_app_lib::web::recipe
