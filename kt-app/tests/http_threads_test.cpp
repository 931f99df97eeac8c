// Many browsers at once on the HTTP server: its four I/O threads, its request workers and
// its check threads share the session verdicts, the kept replies and the opened cookies,
// and each request below runs beside others that read and replace them. Built with
// ThreadSanitizer too (ctest label "threads"), so a data race fails here.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "common/system/limits.hpp"

namespace app::test {
namespace {

class HttpThreads : public SignedInApi {
 protected:
  HttpThreads() : SignedInApi("http-threads") {}

  // Collects what went wrong on the client threads; checked on the test's own thread.
  void fail(std::string what) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(what));
  }
  std::vector<std::string> take_failures() {
    std::lock_guard lock(failures_mutex);
    return std::exchange(failures, {});
  }

  // The saved-setup count of `id`'s list, as the reply says it; -1 for another reply.
  int listed(std::int32_t id, const std::string& cookie) {
    const auto r = get(users(id, "/setups"), cookie);
    const auto total = at(r.body, {"data", "total_records"});
    return r.status == 200 && !total.starts_with("<") ? std::stoi(total) : -1;
  }

  std::mutex failures_mutex;
  std::vector<std::string> failures;
};

// Readers of two accounts ask for a constant list on the I/O thread (the session check
// from the kept verdicts or on a check thread) and for their saved setups on the workers
// (a reply kept until the next write), while jo saves setup after setup and new sessions
// of jo log in and are used at once. Every answer is right for its moment: no refusal, no
// list that goes back in time.
TEST_F(HttpThreads, ReadersWritersAndLoginsAtOnce) {
  ASSERT_NE(port, 0);
  constexpr int kReaders = 4;
  constexpr int kRounds = 12;
  constexpr int kSaves = 8;
  constexpr int kLogins = 3;

  std::vector<std::thread> clients;
  for (int i = 0; i < kReaders; ++i) {
    clients.emplace_back([&, i] {
      const bool is_jo = i % 2 == 0;
      const auto id = is_jo ? jo : kim;
      const auto& cookie = is_jo ? jo_cookie : kim_cookie;
      const std::string who = (is_jo ? "jo's reader " : "kim's reader ") + std::to_string(i);
      int last = 0;
      for (int round = 0; round < kRounds; ++round) {
        const auto types = get("/api/app/devices/types", cookie);
        if (types.status != 200 || types.body == kUnauthorized) fail(who + ": device types: " + types.body);
        const int now = listed(id, cookie);
        if (now < last) fail(who + ": the list went from " + std::to_string(last) + " to " + std::to_string(now));
        last = now;
      }
    });
  }
  clients.emplace_back([&] {
    for (int s = 0; s < kSaves; ++s) {
      const auto saved = post(users(jo, "/setups/save"), jo_cookie, R"({"force":0,"name":"S)" + std::to_string(s) + R"("})");
      if (saved.status != 200 || code_of(saved) != 0) fail("save " + std::to_string(s) + ": " + saved.body);
    }
  });
  clients.emplace_back([&] {
    for (int l = 0; l < kLogins; ++l) {
      const auto in = login("jo", kPassword);
      if (code_of(in) != 0) {
        fail("login " + std::to_string(l) + ": " + in.body);
        continue;
      }
      const std::string fresh = "Cookie: " + cookie_of(in);
      if (listed(jo, fresh) < 0) fail("login " + std::to_string(l) + ": the new session's list");
      if (get("/api/app/containers/types", fresh).status != 200) fail("login " + std::to_string(l) + ": types");
    }
  });
  for (auto& c : clients) c.join();

  for (const auto& f : take_failures()) ADD_FAILURE() << f;
  EXPECT_EQ(listed(jo, jo_cookie), kSaves) << "every save is seen once the writer is done";
  EXPECT_EQ(listed(kim, kim_cookie), 0);
}

// A session logged out while its other requests are under way: whatever was answered
// before, every request that starts after the logout's reply is refused, on the workers
// and on the I/O thread alike, and the other account's session goes on.
TEST_F(HttpThreads, ALogoutReachesEveryThreadAtOnce) {
  ASSERT_NE(port, 0);
  constexpr int kReaders = 4;
  const std::string session = session_of("jo", kPassword);
  std::atomic<bool> logged_out = false;
  std::atomic<int> after_logout = 0;  // requests begun after the logout's reply

  std::vector<std::thread> clients;
  for (int i = 0; i < kReaders; ++i) {
    clients.emplace_back([&, i] {
      const std::string who = "reader " + std::to_string(i);
      // Until a few requests have started after the logout.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (after_logout.load() < 2 * kReaders && std::chrono::steady_clock::now() < deadline) {
        const bool begun_after = logged_out.load();
        const auto r = i % 2 == 0 ? get("/api/app/devices/types", session) : get(users(jo, "/setups"), session);
        if (!begun_after) continue;  // before or during the logout: either answer is right
        ++after_logout;
        if (r.body != kUnauthorized) fail(who + ": answered after the logout: " + r.body.substr(0, 120));
        const auto other = get("/api/app/devices/types", kim_cookie);
        if (other.status != 200 || other.body == kUnauthorized) fail(who + ": kim's session: " + other.body);
      }
    });
  }
  // Let the readers fill the kept verdicts and replies first.
  for (int warm = 0; warm < 3; ++warm) ASSERT_EQ(get("/api/app/devices/types", session).status, 200u);
  const auto out = post("/api/auth/logout", session, "");
  logged_out = true;
  for (auto& c : clients) c.join();

  EXPECT_EQ(out.body, R"({"message":"logged out user","status":"success"})");
  EXPECT_GE(after_logout.load(), kReaders) << "requests ran after the logout";
  for (const auto& f : take_failures()) ADD_FAILURE() << f;
}

// ---- slow clients -------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A client socket on 127.0.0.<host> (so that one test can come from several addresses),
// connected to the server; closed on scope exit. Sends without blocking the test.
class Client {
 public:
  Client(std::uint16_t port, int host = 1) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(host));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)), in_(std::move(other.in_)) {}
  Client& operator=(Client&&) = delete;
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False once the server has closed or reset the connection.
  bool send(const std::string& raw) {
    return ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(raw.size());
  }
  // Reads what has come, waiting at most `wait`; false once the server has closed.
  bool read(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) in_.append(buf, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }
  // Reads until the server closes, `end` at most; whether it did.
  bool closes_by(Clock::time_point end) {
    while (Clock::now() < end)
      if (!read(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) return true;
    return false;
  }
  // What the server sent so far.
  const std::string& got() const { return in_; }

 private:
  int fd_;
  std::string in_;
};

// A login that answers with a session within `limit`; the reply's body otherwise.
std::optional<std::string> slow_or_refused_login(const std::function<HttpReply()>& login, Clock::duration limit) {
  const auto start = Clock::now();
  const auto r = login();
  const auto took = Clock::now() - start;
  if (code_of(r) == 0 && r.status == 200 && took <= limit) return std::nullopt;
  return std::to_string(r.status) + " after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
         " ms: " + r.body;
}

// 1,030 anonymous logins whose bodies come a byte at a time: the connection cap lets the
// oldest of them go for newcomers, so five logins on fresh connections answer at once,
// and every body has a deadline as a whole (10 s for its first 64 KiB), which a byte
// every 2 s, each inside the stall timer, does not put off.
TEST_F(HttpThreads, SlowAnonymousBodiesKeepOutNoLogin) {
  ASSERT_NE(port, 0);
  ASSERT_TRUE(common::system::raise_descriptor_limit());  // this process holds both ends of each
  constexpr int kFlood = 1030;
  const std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
  std::vector<Client> flood;
  const auto started = Clock::now();
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back(port);
    flood.back().send(head);  // one the server has closed already may refuse it
  }
  for (int i = 0; i < 5; ++i) {
    const auto failed = slow_or_refused_login([&] { return login("jo", kPassword); }, 2s);
    EXPECT_FALSE(failed) << "login " << i << " beside " << kFlood << " slow bodies: " << *failed;
  }
  // The newest of the flood are still open: a byte every 2 s until the server ends them.
  std::vector<Client*> kept;
  for (int i = kFlood - 3; i < kFlood; ++i) kept.push_back(&flood[static_cast<std::size_t>(i)]);
  std::vector<std::optional<Clock::duration>> ended(kept.size());
  const auto give_up = started + 20s;
  for (auto next = Clock::now(); Clock::now() < give_up;) {
    const bool due = Clock::now() >= next;
    if (due) next += 2s;
    bool open = false;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (ended[k]) continue;
      if (due) kept[k]->send(" ");
      if (!kept[k]->read(20ms)) ended[k] = Clock::now() - started;
      open = open || !ended[k];
    }
    if (!open) break;
  }
  for (std::size_t k = 0; k < kept.size(); ++k) {
    ASSERT_TRUE(ended[k]) << "slow body " << k << " still open after 20 s";
    EXPECT_GE(*ended[k], 9s) << "slow body " << k << " ended before its deadline";
    EXPECT_LE(*ended[k], 14s) << "slow body " << k << " outlived its deadline";
  }
}

// A multipart upload of a saved setup by `cookie` that declares 2,000 bytes and sends the
// first few.
std::string slow_upload(std::uint16_t port, std::int32_t user, const std::string& cookie) {
  return "POST /api/users/" + std::to_string(user) + "/setups/upload HTTP/1.1\r\nHost: 127.0.0.1:" +
         std::to_string(port) + "\r\n" + cookie +
         "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 2000\r\n\r\n--b\r\n";
}

// jo's two slow uploads: the second finds jo holding an upload worker and is answered 503
// at once; the administrator's small library upload then gets the other worker at once;
// and the upload jo holds is read at the minimum rate, so a byte every 2 s ends it.
TEST_F(HttpThreads, SlowUploadsHoldOneWorkerPerAccount) {
  ASSERT_NE(port, 0);
  ASSERT_EQ(code_of(post(users(admin, "/permissions"), admin_cookie, R"({"permissions":{"can_modify_libraries":true}})")), 0);
  std::vector<Client> uploads;
  const auto started = Clock::now();
  for (int i = 0; i < 2; ++i) {
    uploads.emplace_back(port);
    ASSERT_TRUE(uploads.back().send(slow_upload(port, jo, jo_cookie))) << "upload " << i;
  }
  // One of the two is refused at once, whichever the server took second.
  std::optional<std::size_t> refused;
  for (const auto end = Clock::now() + 2s; !refused && Clock::now() < end;) {
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      uploads[i].read(10ms);
      if (uploads[i].got().starts_with("HTTP/1.1 ")) refused = i;
    }
  }
  ASSERT_TRUE(refused) << "neither of jo's uploads was answered within 2 s";
  const std::string& busy = uploads[*refused].got();
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503") && busy.find(R"("status":"error")") != std::string::npos) << busy;
  Client& held = uploads[1 - *refused];
  EXPECT_EQ(held.got(), "") << "the first upload is being read";

  const auto upload_start = Clock::now();
  const auto library = post_form("/api/system/libraries/upload", admin_cookie,
                                 {{"Content-Disposition: form-data; name=\"file\"; filename=\"small.py\"\r\n"
                                   "Content-Type: text/plain",
                                   "s = 1\n"}});
  EXPECT_EQ(at(library.body, {"message"}), R"("successfully uploaded library: wrote 1 files")") << library.body;
  EXPECT_LE(Clock::now() - upload_start, 2s) << "the administrator's upload waited";

  std::optional<Clock::duration> ended;
  for (auto next = Clock::now(); !ended && Clock::now() < started + 20s;) {
    if (Clock::now() >= next) {
      held.send("x");
      next += 2s;
    }
    if (!held.read(50ms)) ended = Clock::now() - started;
  }
  ASSERT_TRUE(ended) << "a byte every 2 s kept the upload going for 20 s";
  EXPECT_GE(*ended, 9s) << "ended before its deadline: " << held.got();
  EXPECT_LE(*ended, 14s) << "outlived its deadline: " << held.got();
}

// jo's bodies from five addresses: a quarter of the body budget is jo's to hold, not each
// address's. Two bodies of 8,000,000 bytes fit in it; the rest are answered 503.
TEST_F(HttpThreads, AnAccountHoldsItsQuarterFromEveryAddress) {
  ASSERT_NE(port, 0);
  std::vector<Client> bodies;
  std::vector<unsigned> statuses;
  for (int host = 1; host <= 5; ++host) {
    for (int i = 0; i < 2; ++i) {
      bodies.emplace_back(port, host);
      ASSERT_TRUE(bodies.back().send("POST " + users(jo, "/setups/save") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(port) + "\r\n" + jo_cookie +
                                     "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                                     "Content-Length: 8000000\r\n\r\n"))
          << "127.0.0." << host << " body " << i;
      auto& c = bodies.back();
      for (const auto end = Clock::now() + 5s; c.got().find("\r\n\r\n") == std::string::npos && Clock::now() < end;)
        if (!c.read(50ms)) break;
      statuses.push_back(c.got().size() >= 12 ? static_cast<unsigned>(std::stoul(c.got().substr(9, 3))) : 0);
    }
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 100u), 2) << "bodies admitted for jo";
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503u), 8) << "bodies refused for jo";
  for (std::size_t i = 0; i < statuses.size(); ++i)
    EXPECT_TRUE(statuses[i] == 100u || statuses[i] == 503u) << "body " << i << ": " << bodies[i].got();
  // Another account from the same addresses still has its own quarter.
  Client kims(port, 2);
  ASSERT_TRUE(kims.send("POST " + users(kim, "/setups/save") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\n" + kim_cookie + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                        "Content-Length: 8000000\r\n\r\n"));
  for (const auto end = Clock::now() + 5s; kims.got().empty() && Clock::now() < end;)
    if (!kims.read(50ms)) break;
  EXPECT_TRUE(kims.got().starts_with("HTTP/1.1 100")) << kims.got();
}

// One reply read off a kept-alive connection: its status (0 when the connection ended
// first or `end` passed) and its body.
std::pair<unsigned, std::string> next_reply(Client& c, std::string& in, Clock::time_point end) {
  for (;;) {
    if (const auto head = in.find("\r\n\r\n"); head != std::string::npos) {
      std::size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "})
        if (const auto at = in.find(name); at != std::string::npos && at < head)
          length = std::stoul(in.substr(at + std::char_traits<char>::length(name)));
      if (in.size() >= head + 4 + length) {
        const unsigned status = in.size() >= 12 ? static_cast<unsigned>(std::stoul(in.substr(9, 3))) : 0;
        std::string body = in.substr(head + 4, length);
        in.erase(0, head + 4 + length);
        return {status, std::move(body)};
      }
    }
    if (Clock::now() >= end) return {0, {}};
    const std::size_t had = c.got().size();
    if (!c.read(50ms)) return {0, {}};
    in += c.got().substr(had);
  }
}

// Anonymous clients on 127.0.0.2 post failing logins on kept-alive connections, each as
// fast as its check is answered. The password checks have threads of their own and an
// address holds two of their places at most: the administrator's login from 127.0.0.1
// takes at most three times as long as alone and 0.5 s more, a read on the request workers answers within
// 0.5 s meanwhile, and the flood's further checks are answered 503 at once rather than
// queued. (Four request workers hashing for 24 clients made the login wait six checks.)
TEST_F(HttpThreads, ALoginFloodFromOneAddressDelaysNoOtherLogin) {
  ASSERT_NE(port, 0);
  constexpr int kFlood = 24;
  // A check costs far more in this build than in a release one: what a login takes alone.
  auto alone = Clock::duration::max();
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    ASSERT_EQ(code_of(login("admin", kAdminPassword)), 0);
    alone = std::min(alone, Clock::now() - start);
  }
  const std::string body = R"({"username":"nobody","password":"Wrong-pass1!"})";
  const std::string attempt = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<bool> stop = false;
  std::atomic<int> answered = 0, busy = 0;
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back([&, i] {
      const std::string who = "flood client " + std::to_string(i);
      while (!stop.load()) {
        Client c(port, 2);
        std::string in;
        while (!stop.load() && c.send(attempt)) {
          const auto [status, text] = next_reply(c, in, Clock::now() + 30s);
          if (status == 0) break;  // closed; a new connection
          ++answered;
          if (status == 503) {
            ++busy;
            if (text.find(R"("status":"error")") == std::string::npos) fail(who + ": 503 without the error object: " + text);
            // A refused client tries again 20 ms later: a test machine of two cores would
            // otherwise spend itself on answering 503s, which is not what is measured here.
            c.read(20ms);
          } else if (status != 200 || text.find("invalid login") == std::string::npos) {
            fail(who + ": " + std::to_string(status) + " " + text);
          }
        }
      }
    });
  }
  // Until every flood client has had answers.
  for (const auto end = Clock::now() + 30s; answered.load() < 4 * kFlood && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(answered.load(), 4 * kFlood) << "the flood was not answered";

  for (int round = 0; round < 3; ++round) {
    // Slack for a loaded test machine, where the flood's checks take cores from the
    // login's own; waiting behind the flood's queue took ten times a login alone.
    const auto failed =
        slow_or_refused_login([&] { return login("admin", kAdminPassword); }, 3 * alone + 500ms);
    EXPECT_FALSE(failed) << "the administrator's login " << round << " beside " << kFlood << " flooding clients: " << *failed;
    const auto start = Clock::now();
    const auto read = get("/api/users", admin_cookie);
    const auto took = Clock::now() - start;
    EXPECT_EQ(read.status, 200u) << read.body.substr(0, 200);
    EXPECT_LE(took, 500ms) << "the read " << round << " took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  stop = true;
  for (auto& t : flood) t.join();
  for (const auto& f : take_failures()) ADD_FAILURE() << f;
  EXPECT_GT(busy.load(), 0) << "no check beyond the address's share was refused";
}

}  // namespace
}  // namespace app::test
