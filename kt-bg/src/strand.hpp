// Strands for the background service's workers.
//
// The hal runtime runs one thread per core, so coroutine loops joined with || or spawned
// on a plain executor run at the same time. Every worker therefore runs all its loops on
// a strand of its own: the loops share the worker's fields without locks, and the timers,
// sockets and tasks a worker creates from its executor complete on that strand too.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

// The caller's cancellation, carried over to the strand of a coroutine it spawned there.
// Asio 1.81's co_spawn keeps its cancellation handler in the caller's slot and hands a
// cancellation to the spawned strand as a bare pointer to that handler's signal (or,
// for a handler without an executor, emits it at once on the caller's thread). The
// caller frees that handler when it resumes, so a cancellation that is still on its way
// then emits through freed memory. Here the caller's slot posts the cancellation to the
// strand with a shared reference to this signal, which re-emits it there unless the
// coroutine is done; the coroutine's completion holds another reference. `signal` and
// `done` are touched only on `strand`.
struct CancelForward {
  explicit CancelForward(Strand s) : strand(std::move(s)) {}
  Strand strand;
  boost::asio::cancellation_signal signal;
  bool done = false;
};

// co_spawn on `strand` for a caller whose cancellation comes through CancelForward. The
// caller's slot is cleared on the caller's executor, before its handler runs.
struct SpawnOnStrand {
  template <class Handler, class T>
  void operator()(Handler handler, Strand strand, boost::asio::awaitable<T> task) const {
    auto forward = std::make_shared<CancelForward>(std::move(strand));
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([forward](boost::asio::cancellation_type type) {
        boost::asio::post(forward->strand, [forward, type] {
          if (!forward->done) forward->signal.emit(type);
        });
      });
    }
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    // The completion runs on the strand (it has no executor of its own).
    auto done = [forward, slot, handler = std::move(handler), work = std::move(work)](
                    std::exception_ptr e, auto... result) mutable {
      forward->done = true;
      const auto caller = work.get_executor();
      boost::asio::dispatch(caller, [slot, handler = std::move(handler), work = std::move(work), e,
                                     ... result = std::move(result)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(e, std::move(result)...);
      });
    };
    auto signal_slot = forward->signal.slot();
    boost::asio::co_spawn(forward->strand, std::move(task),
                          boost::asio::bind_cancellation_slot(signal_slot, std::move(done)));
  }
};

template <class T>
struct SpawnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct SpawnSignature<void> {
  using type = void(std::exception_ptr);
};

// Runs `task` to its end on a new strand (see new_strand) and gives back its result; a
// cancellation of the caller reaches the task on the task's strand (see CancelForward),
// an exception of the task reaches the caller. `task` must not have started.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
  auto strand = new_strand(co_await boost::asio::this_coro::executor);
  auto run = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, typename SpawnSignature<T>::type>(
      SpawnOnStrand{}, boost::asio::use_awaitable, std::move(strand), std::move(task));
  co_return co_await std::move(run);
}

}  // namespace kt_bg::detail
