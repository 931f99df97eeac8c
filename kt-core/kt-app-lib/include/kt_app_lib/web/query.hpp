// The error of a URL query string that cannot be read into its record. Its text is the
// reply the routes give (HTTP 400): "Query deserialize error: " followed by the cause.
#pragma once

#include <string>

namespace kt_app_lib::web::query {

struct QueryError {
  std::string cause;
  std::string to_string() const { return "Query deserialize error: " + cause; }
};

}  // namespace kt_app_lib::web::query
