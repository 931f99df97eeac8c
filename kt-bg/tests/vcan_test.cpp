// Runs against a real virtual CAN interface (vcan0 by default, KT_VCAN to change it):
// the kernel's raw sockets and ISO-TP under the real ports, and the manager with one
// worker against a small simulated node, on the real clock. Not part of the host's ctest
// (the host kernel has no CAN); scripts/can_vm.sh runs it inside a small VM.
#include <gtest/gtest.h>

#include <linux/can.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <numeric>
#include <optional>
#include <vector>

#include "fake_lab.hpp"
#include "kt_bg/comm/can/mod.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "src/comm/can/async_raw.hpp"

namespace kt_bg::comm::can {
namespace {

namespace asio = boost::asio;
namespace ev = kt_events::events;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

std::string vcan() {
  const char* name = std::getenv("KT_VCAN");
  return name ? name : "vcan0";
}

// Runs `body` on a fresh io_context with an overall deadline; fails the test when the
// deadline passes first.
template <class F>
void run(F body, std::chrono::seconds deadline = 60s) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(io, deadline);
        auto r = co_await (body(io.get_executor()) || limit.async_wait(asio::use_awaitable));
        finished = r.index() == 0;
        io.stop();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(finished) << "deadline passed";
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  return v;
}

// A raw socket as the worker and the manager see it.
detail::AsyncRaw raw(const asio::any_io_executor& ex, std::optional<CanFilter> filter = std::nullopt) {
  SocketCanPlatform platform;
  auto s = platform.open_raw(vcan());
  EXPECT_TRUE(s) << kit::debug(s.error());
  if (filter) {
    EXPECT_TRUE((*s)->set_filter(std::span(&*filter, 1)));
  }
  return *detail::AsyncRaw::make(ex, std::move(*s));
}

// Reads frames until `until` (real time); what arrived.
asio::awaitable<std::vector<CanFrame>> collect(detail::AsyncRaw& s, std::chrono::milliseconds window) {
  std::vector<CanFrame> got;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer end(ex, window);
  for (;;) {
    auto r = co_await (s.read() || end.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return got;
    auto& frame = std::get<0>(r);
    if (frame) got.push_back(*frame);
  }
}

TEST(Vcan, RawSocketsApplyTheirFilters) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto nmt = raw(ex, CanFilter{0x000, 0x780});
    auto lss = raw(ex, CanFilter{0x7E4, 0xFFF});
    auto writer = raw(ex);
    for (std::uint32_t id : {0x000u, 0x07Fu, 0x080u, 0x7E4u, 0x7E5u, 0x705u})
      EXPECT_TRUE(writer.write(*CanFrame::standard(id, std::vector<std::uint8_t>{1, 2})));
    auto got_nmt = co_await collect(nmt, 500ms);
    auto got_lss = co_await collect(lss, 100ms);
    std::vector<std::uint32_t> nmt_ids, lss_ids;
    for (auto& f : got_nmt) nmt_ids.push_back(f.id);
    for (auto& f : got_lss) lss_ids.push_back(f.id);
    EXPECT_EQ(nmt_ids, (std::vector<std::uint32_t>{0x000, 0x07F})) << "(0x000, 0x780) passes 0x000 to 0x07F";
    EXPECT_EQ(lss_ids, (std::vector<std::uint32_t>{0x7E4})) << "(0x7E4, 0xFFF) passes 0x7E4 only";
  });
}

TEST(Vcan, IsoTpTransfersWithTheNodesOptions) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto mine = isotp_socket::IsoTpSocketA::open(ex, vcan(), 0x201, 0x181);
    auto node = isotp_socket::IsoTpSocketA::open(ex, vcan(), 0x181, 0x201);
    EXPECT_TRUE(mine) << kit::debug(mine.error());
    EXPECT_TRUE(node) << kit::debug(node.error());
    if (!mine || !node) co_return;
    // The peer plays the node and takes maximum-size PDUs.
    int big = 1 << 20;
    ::setsockopt(node->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    auto sniff = raw(ex, CanFilter{0x181, 0xFFF});

    for (std::size_t n : {3u, 100u, 4095u}) {
      auto w = mine->write(bytes(n));
      EXPECT_TRUE(w);
      auto [sent, received] = co_await (w->run() && node->next());
      EXPECT_TRUE(sent) << n << ": " << (sent ? "" : kit::debug(sent.error()));
      EXPECT_TRUE(received) << n;
      auto got = node->get_buffer();
      EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), bytes(n)) << n << " bytes to the node";

      auto back = node->write(bytes(n));
      auto [sent_back, got_back] = co_await (back->run() && mine->next());
      EXPECT_TRUE(sent_back && got_back) << n << " bytes from the node";
      auto mine_got = mine->get_buffer();
      EXPECT_EQ(std::vector<std::uint8_t>(mine_got.begin(), mine_got.end()), bytes(n)) << n << " bytes from the node";
    }
    auto frames = co_await collect(sniff, 200ms);
    EXPECT_GE(frames.size(), 16u);
    if (frames.size() < 16) co_return;
    // No padding: the single frame of 3 bytes goes out as 4 bytes (PCI and data).
    EXPECT_EQ(frames.front().len, 4) << "single frame at its natural length";
    // Classic CAN with 8-byte frames: 100 bytes are a first frame and 14 consecutive
    // frames, the last one short.
    EXPECT_EQ(frames[1].len, 8) << "first frame";
    EXPECT_EQ(frames[1].data[0] & 0xF0, 0x10);
    EXPECT_EQ(frames[15].len, 100 - 6 - 13 * 7 + 1) << "last consecutive frame unpadded";
  });
}

using comm::testing::FakeLab;

template <class C>
asio::awaitable<std::optional<typename C::value_type>> wait_for(ev::Receiver& rx, std::chrono::milliseconds within) {
  asio::steady_timer end(co_await asio::this_coro::executor, within);
  for (;;) {
    auto r = co_await (kt_events::broadcast::recv(rx) || end.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    auto& got = std::get<0>(r);
    if (got)
      if (const auto* c = (*got)->template get_if<C>()) co_return c->value;
  }
}

TEST(Vcan, ManagerAndWorkerServeASimulatedNode) {
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto lab = std::make_shared<FakeLab>();
        ev::GlobalChannels bus(256);
        auto [hal_tx, hal_rx] = kt_events::queue::channel<EventPtr>(1024);
        DeviceCommManager manager(CanContext{std::make_shared<SocketCanPlatform>(), lab, steady_time(), bus.tx,
                                             hal_tx, vcan(), false});
        std::optional<std::expected<void, error::Error>> result;
        asio::co_spawn(ex, manager.run(), [&](std::exception_ptr, std::expected<void, error::Error> r) { result = r; });

        // The node asks for an id.
        auto lss = raw(ex, CanFilter{0x7E5, 0xFFF});
        auto node_raw = raw(ex);
        co_await sleep(200ms);  // the manager has opened its sockets
        EXPECT_TRUE(node_raw.write(*CanFrame::standard(0x7E4, std::vector<std::uint8_t>{0xA, 0xB, 0xC, 0xD, 0, 0})));
        auto reply = co_await (lss.read() || sleep(5000ms));
        EXPECT_EQ(reply.index(), 0u) << "an id reply within 5 s";
        if (reply.index() != 0) co_return;
        const auto& frame = std::get<0>(reply);
        EXPECT_TRUE(frame);
        const std::uint8_t id = frame->data[4];
        EXPECT_EQ(id, 1) << "the first free id";
        EXPECT_EQ(frame->len, 6);

        // It identifies itself on its channel once its worker is up.
        co_await sleep(500ms);
        auto node = isotp_socket::IsoTpSocketA::open(ex, vcan(), 0x180 | id, 0x200 | id);
        EXPECT_TRUE(node);
        auto announce = *kt_protocol::command::encode_frame(
            kt_protocol::protocol::v1::EdsPayload{"ZD4", 7, std::nullopt, 1000}, id,
            kt_protocol::command::codes::kDeviceAnnouncement);
        auto w = node->write(announce.as_slice());
        EXPECT_TRUE(co_await w->run());
        auto added = co_await wait_for<ev::AddDevice>(bus.rx, 5000ms);
        EXPECT_TRUE(added) << "AddDevice";
        EXPECT_TRUE(co_await node->next()) << "the node's announcement comes back";

        // A command reaches the node; its reply reaches DeviceHal.
        kt_protocol::Data payload;
        (void)payload.push(0x55);
        (void)payload.push(0);
        auto cmd = *std::move(payload).to_v1_protocol(id, 2);
        common::interface::Message m{common::user::UserId::lab(), id, cmd, std::nullopt, std::nullopt};
        bus.send(ev::SendInterfaceData{common::interface::InterfaceMessage(
            kit::Case<"Can", common::interface::CanMessage>{common::interface::CanMessage{m}})});
        EXPECT_TRUE(co_await node->next()) << "command at the node";
        auto got = node->get_buffer();
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()),
                  std::vector<std::uint8_t>(cmd.begin(), cmd.end()));
        auto back = node->write(cmd.as_slice());
        EXPECT_TRUE(co_await back->run());
        auto handled = co_await (hal_rx.recv() || sleep(5000ms));
        EXPECT_EQ(handled.index(), 0u) << "the node's frame reaches DeviceHal";

        // Heartbeats for a while keep it; silence for more than 10 s loses it.
        for (int i = 0; i < 6; ++i) {
          EXPECT_TRUE(node_raw.write(*CanFrame::standard(0x700 | id, std::vector<std::uint8_t>{0x05})));
          co_await sleep(1000ms);
        }
        auto early = co_await wait_for<ev::MissingDevice>(bus.rx, 8000ms);
        EXPECT_FALSE(early) << "not missing within 8 s of the last heartbeat";
        auto missing = co_await wait_for<ev::MissingDevice>(bus.rx, 10000ms);
        EXPECT_EQ(missing, std::optional<std::uint8_t>(id)) << "missing after more than 10 s";

        bus.send(ev::Shutdown{});
        co_await sleep(500ms);
        EXPECT_TRUE(result && *result) << "the manager ended cleanly";
      },
      90s);
}

}  // namespace
}  // namespace kt_bg::comm::can
