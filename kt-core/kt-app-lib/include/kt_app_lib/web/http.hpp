// A finished HTTP reply as the web layer builds it; the HTTP server turns it into its
// framework's response. Kept free of the framework so that every layer can build one.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kt_app_lib::web {

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;  // none written when empty
  std::string body;
  // Further reply headers (Allow, Content-Disposition, ...), written in this order.
  std::vector<std::pair<std::string, std::string>> headers{};
  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

}  // namespace kt_app_lib::web
