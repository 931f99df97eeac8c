// Many browsers at once on the HTTP server: its four I/O threads, its request workers and
// its check threads share the session verdicts, the kept replies and the opened cookies,
// and each request below runs beside others that read and replace them. Built with
// ThreadSanitizer too (ctest label "threads"), so a data race fails here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"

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

}  // namespace
}  // namespace app::test
