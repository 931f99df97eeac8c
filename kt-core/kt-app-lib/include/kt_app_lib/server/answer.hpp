// Awaiting an answer that another thread gives through a callback (a worker of its own,
// a book kept on its thread).
//
// `start(answer)` hands `answer` to whoever answers; `answer(value)` may be called on any
// thread, once. The awaiting coroutine holds its executor's work until then and resumes
// there: the answer is posted to it, so the answering thread never runs the coroutine.
// The answerer's copy of the callback holds nothing of the waiter once it has answered.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kt_app_lib::server {

template <class Start>
boost::asio::awaitable<bool> await_answer(Start start) {
  namespace asio = boost::asio;
  auto initiate = [&start](auto handler) {
    using Handler = decltype(handler);
    struct Waiting {
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };
    auto executor = asio::get_associated_executor(handler);
    auto waiting = std::make_shared<Waiting>(Waiting{std::move(handler), asio::make_work_guard(executor)});
    start([waiting](bool value) mutable {
      auto held = std::move(waiting);
      auto target = held->work.get_executor();
      asio::post(target, [held = std::move(held), value]() mutable {
        auto handler = std::move(held->handler);
        held.reset();
        std::move(handler)(value);
      });
    });
  };
  // Named before it is awaited (g++ 12 may destroy a temporary of a co_await twice).
  auto answered = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiate),
                                                                                   asio::use_awaitable);
  co_return co_await std::move(answered);
}

}  // namespace kt_app_lib::server
