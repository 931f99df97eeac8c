// Replies of database reads, kept so that the same request made again before anything is
// written is answered on its I/O thread, with neither a request worker nor a query.
//
// A route opts in (Scope::keep_replies) and its body says, reply by reply, that the reply
// depends on nothing but the database, the request's method and target and the session's
// account (Context::reply_keepable): a list of saved models does; a reply that reads files,
// the clock or the instrument does not. A reply is given back only while db::data_epoch()
// has not moved since the epoch read before its body ran, so any committed write, by any
// route or worker of this process, retires every reply kept; like the session verdicts
// this rests on the process being the only writer of its database. Only the body's reply
// is kept: the server's session check and access rule run for every request, and the
// headers it adds (a renewed cookie) are its own.
//
// Holds kCapacity replies of at most kLargestBody bytes each; the oldest goes first.
// Thread-safe; find() never blocks on I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/epoch_memory.hpp"
#include "kt_app_lib/server/routes.hpp"
#include "kt_app_lib/web/http.hpp"

namespace kt_app_lib::server {

class ReplyMemory {
 public:
  static constexpr std::size_t kCapacity = 32;
  static constexpr std::size_t kLargestBody = 64 * 1024;
  explicit ReplyMemory(std::size_t capacity = kCapacity) : kept_(capacity) {}

  // What a kept reply is found by: the method, the target (path and query) and the
  // session's account.
  static std::string key_of(const http::Context& ctx);

  // The reply kept for `key` while the data epoch is still `epoch`.
  std::optional<web::HttpResponse> find(const std::string& key, std::uint64_t epoch) const;
  // Keeps `reply`, made by a body that started after db::data_epoch() read `epoch`, when
  // it is a success (200) of at most kLargestBody bytes, made whole (not streamed).
  void keep(std::string key, std::uint64_t epoch, const web::HttpResponse& reply);
  std::size_t size() const { return kept_.size(); }

 private:
  kit::EpochMemory<std::shared_ptr<const web::HttpResponse>> kept_;
};

}  // namespace kt_app_lib::server
