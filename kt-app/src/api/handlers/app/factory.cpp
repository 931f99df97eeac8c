// The preset device sets of the mock lab, for trying the system without hardware.
#include <charconv>
#include <cstdint>

#include "kt_app/api/handlers/app.hpp"
#include "kt_app_lib/state/mock.hpp"
#include "reply.hpp"

namespace app::api::handlers::app::factory {

namespace {

namespace mock = kt_app_lib::state::mock;

// A decimal number 0 to 255 naming a set ("05" is set 5); none for any other text.
std::optional<mock::MockLabSetup> set_of(std::string_view text) {
  std::uint8_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return mock::from_number(n);
}

}  // namespace

http::Reply load_mock_lab(http::Context& ctx) {
  const auto set = set_of(ctx.param("mock_setup").value_or(""));
  if (!set) return std::unexpected(kt_app_lib::error::Error::generic("bad mock_setup id"));
  if (auto loaded = ctx.state->load_mock_lab_devices(*set); !loaded) return std::unexpected(std::move(loaded.error()));
  kt_app_lib::web::response::JSONResponse<> r;
  r.message = "loaded mock lab devices";
  return kt_app_lib::web::request::render::json(200, r);
}

}  // namespace app::api::handlers::app::factory
