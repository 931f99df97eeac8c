// The data layer's one source of "now": the current UTC time from the process clock
// (kit::time::clock(), which tests replace).
#pragma once

#include "kt_entity/types.hpp"

namespace kt_app_lib::db {

kt_entity::DateTime timestamp();

}  // namespace kt_app_lib::db
