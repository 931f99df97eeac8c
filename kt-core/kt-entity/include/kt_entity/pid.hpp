// Table `pid`: a saved PID controller. The table exists; nothing reads or writes it yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/record.hpp"
#include "kt_entity/active.hpp"
#include "kt_entity/types.hpp"

namespace kt_entity::pid {

// Describes one row of the table as a plain struct whose field list supplies the column names and
// member pointers that the generic row codec and ActiveModel work from.
inline constexpr std::string_view kTable = "pid";

struct Model {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<Json> pid;
  std::optional<std::string> description;
  std::optional<DateTime> timestamp;
  // The trailing underscore avoids the C++ keyword; the column is still named `public`.
  std::optional<bool> public_;
  std::optional<std::int32_t> user_id;

  friend bool operator==(const Model&, const Model&) = default;
  static constexpr auto kit_record() {
    // Reading finds columns by these names, so a renamed column must change here too, or row::read
    // fails with DbErr::Type.
    return kit::record("Model", kit::field("id", &Model::id), kit::field("name", &Model::name),
                       kit::field("pid", &Model::pid), kit::field("description", &Model::description),
                       kit::field("timestamp", &Model::timestamp), kit::field("public", &Model::public_),
                       kit::field("user_id", &Model::user_id));
  }
};

using ActiveModel = kt_entity::ActiveModel<Model>;

}  // namespace kt_entity::pid
