/*
 * Limits how many large bodies are parsed at once through a shared atomic counter. The Slot from
 * enter() must live as long as the parse, because its destruction gives the place back.
 */
#include "kt_app_lib/web/parse_gate.hpp"

#include <string>

#include "kit/heap.hpp"
#include "kt_app_lib/web/response.hpp"

namespace kt_app_lib::web::parse_gate {

Slot::~Slot() {
  if (!gate_) return;
  gate_->taken_.fetch_sub(1, std::memory_order_acq_rel);
  kit::heap::release_freed_memory();
}

std::optional<Slot> ParseGate::enter(std::size_t bytes) {
  // A small body gets a slot without a gate, whose destructor does nothing.
  if (bytes <= kSmallBody) return Slot(nullptr);
  auto taken = taken_.load(std::memory_order_relaxed);
  // A failed exchange reloads taken, so the limit is tested again before each attempt.
  do {
    if (taken >= kLargeParses) return std::nullopt;
  } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel));
  return Slot(this);
}

HttpResponse busy_reply() {
  const std::string text = "too many large uploads at once, try again shortly";
  response::JSONResponse<> r;
  r.message = text;
  r.error = response::JSONResponseError<>{error::ResponseErrorCode::Unknown, text};
  r.status = response::JSONResponseStatus::Error;
  return HttpResponse{503, "application/json", kit::to_json(r)};
}

}  // namespace kt_app_lib::web::parse_gate
