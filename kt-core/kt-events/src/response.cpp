#include "kt_events/response.hpp"

#include "kit/value.hpp"

namespace kt_events::response {

std::string reply_text(std::string_view name, std::string_view payload_json) {
  return kit::Value(kit::Array{kit::Value(name), kit::Value(payload_json)}).dump_ordered();
}

std::string ack(std::string_view request_name) { return reply_text(request_name, "ack"); }

std::string ack_ok() { return ack("ok"); }

}  // namespace kt_events::response
