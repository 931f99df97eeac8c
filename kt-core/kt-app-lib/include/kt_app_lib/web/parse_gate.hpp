// The gate in front of reading a large request body into memory: a model file into a
// value tree, a CSV table into rows, the JSON body of any other route (the server takes
// that slot before the route runs). Such a read costs several times the body, and the
// server's body budget admits eight upload bodies at once, more than a Pi holds once
// they are all parsed. At most kLargeParses of them run at a time; a request that finds
// every slot taken is answered 503 at once (busy_reply()) rather than parking one of the
// four request workers until another upload is done. A body of at most kSmallBody bytes
// (what a plain route may take) passes without a slot.
//
// When a large read ends, its slot hands the heap's free pages back to the kernel: the
// tree's many small blocks are freed in the middle of the heap, out of reach of the
// allocator's own trimming at the top, and would otherwise stay in the program's
// resident memory.
//
// Thread-safe: one counter shared by the server's request workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "kt_app_lib/web/http.hpp"

namespace kt_app_lib::web::parse_gate {

inline constexpr std::size_t kLargeParses = 2;
inline constexpr std::size_t kSmallBody = 64 * 1024;

class ParseGate;

// One admitted read; given back when it goes.
class Slot {
 public:
  Slot(Slot&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  Slot& operator=(Slot&&) = delete;
  ~Slot();

 private:
  friend class ParseGate;
  explicit Slot(ParseGate* gate) : gate_(gate) {}
  ParseGate* gate_;  // none for a small body
};

class ParseGate {
 public:
  // A slot for reading a body of `bytes`; none when the body is large and every slot is
  // taken.
  std::optional<Slot> enter(std::size_t bytes);

 private:
  friend class Slot;
  std::atomic<std::size_t> taken_{0};
};

// 503 with the error envelope: {"message":m,"error":{"code":65535,"message":m},
// "status":"error"}, m being "too many large uploads at once, try again shortly".
HttpResponse busy_reply();

}  // namespace kt_app_lib::web::parse_gate
