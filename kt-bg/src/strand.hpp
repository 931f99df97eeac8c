// Strands for the background service's workers.
//
// The hal runtime runs one thread per core, so coroutine loops joined with || or spawned
// on a plain executor run at the same time. Every worker therefore runs all its loops on
// a strand of its own: the loops share the worker's fields without locks, and the timers,
// sockets and tasks a worker creates from its executor complete on that strand too.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kt_bg::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The executor under `ex`: the one a strand wraps, or `ex` itself when it is no strand.
// Work posted there runs in parallel on every thread of the runtime.
inline boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& ex) {
  if (const auto* s = ex.target<Strand>()) return s->get_inner_executor();
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const auto* s = ex.target<IoStrand>()) return s->get_inner_executor();
  return ex;
}

// A new strand on the threads that run `ex`. When `ex` is a strand itself (a manager
// starting one of its workers), the new strand sits beside it, not inside it, so the two
// run in parallel.
inline Strand new_strand(const boost::asio::any_io_executor& ex) { return boost::asio::make_strand(unstranded(ex)); }

// Runs `task` to its end on a new strand (see new_strand) and gives back its result; a
// cancellation of the caller reaches the task, an exception of the task reaches the
// caller. `task` must not have started.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
  auto strand = new_strand(co_await boost::asio::this_coro::executor);
  auto run = boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
  co_return co_await std::move(run);
}

}  // namespace kt_bg::detail
