// One page of a list and the number of rows that match it in all.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kt_app_lib/web/pagination.hpp"
#include "kt_entity/types.hpp"

namespace kt_app_lib::db {

template <class R>
struct Page {
  std::vector<R> rows;
  std::int32_t total = 0;
};

using Params = web::pagination::PaginationParams<kt_entity::Column>;
using Query = std::optional<web::pagination::PaginationRequestQuery>;

// The pagination block of a database list: the query's sort key echoed as received and
// the row count as both totals (the front end reads `total_pages` so).
web::pagination::PaginationResponsePayload block(const Params& p, const Query& q, std::int32_t total);

}  // namespace kt_app_lib::db
