// Reply texts. A response is the compact JSON array of two strings: the response name
// and the payload's own JSON text (so a reader decodes the array, then its second
// element again). An acknowledgement is the same form with fixed texts.
#pragma once

#include <string>
#include <string_view>

namespace kt_events::response {

// [name, payload_json] with both escaped as JSON strings: ["deleted_devices","{...}"].
std::string reply_text(std::string_view name, std::string_view payload_json);

// [request_name, "ack"], e.g. ["clear_setup","ack"].
std::string ack(std::string_view request_name);
// ["ok","ack"].
std::string ack_ok();

}  // namespace kt_events::response
