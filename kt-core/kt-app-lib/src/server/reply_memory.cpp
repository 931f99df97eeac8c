/*
 * Remembers whole 200 replies by method, target and session user, each looked up with the data
 * epoch it was kept under.
 */
#include "kt_app_lib/server/reply_memory.hpp"

#include <utility>

namespace kt_app_lib::server {

std::string ReplyMemory::key_of(const http::Context& ctx) {
  // A target holds no newline (the parser refuses one).
  std::string key(http::method_name(ctx.request.method));
  key += ' ';
  key += ctx.request.target;
  key += '\n';
  const auto& state = ctx.session.state();
  // Without a user entry the key ends at the newline, so such callers share one reply.
  if (auto it = state.find(cookie::kUserKey); it != state.end()) key += it->second;
  return key;
}

std::optional<web::HttpResponse> ReplyMemory::find(const std::string& key, std::uint64_t epoch) const {
  auto kept = kept_.find(key, epoch);
  if (!kept) return std::nullopt;
  return **kept;  // copied outside the memory's lock
}

void ReplyMemory::keep(std::string key, std::uint64_t epoch, const web::HttpResponse& reply) {
  // A streamed reply has no finished body to copy.
  if (reply.status != 200 || reply.stream || reply.body.size() > kLargestBody) return;
  kept_.keep(std::move(key), epoch, std::make_shared<const web::HttpResponse>(reply));
}

}  // namespace kt_app_lib::server
