// Floods against the real program: what a flood leaves behind in its memory. The program
// runs from an empty application root on ports of its own; its resident memory is read
// from /proc.
//
// Under AddressSanitizer the allocator keeps freed blocks in a quarantine (256 MiB), so
// memory would not go back however well the program frees. The program is started with
// the quarantine off and its free pages handed back within 100 ms; freed memory then goes
// back to the kernel as with the C library's allocator, and the measure is the program's
// own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/system/limits.hpp"
#include "common/system/settings.hpp"
#include "common/system/spawn.hpp"
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include "command_output.hpp"
#include "http_client.hpp"
#include "test_util.hpp"

namespace app {
namespace {

using namespace app::test;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What a flood may leave behind: a few MB of caches and allocator slack, well under the
// bus's byte budget (16 MiB) that a forgotten receiver could pin.
constexpr std::size_t kSlack = 8 * kMiB;
// The administrator's password in the programs started here.
constexpr const char* kFloodPassword = "Flood-pass1!";
// The guest's.
constexpr const char* kGuestPassword = "Guest-pass1!";

// A socket with its descriptor closed on scope exit.
struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A TCP port on 127.0.0.1 that nobody listens on right now.
std::uint16_t free_port() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    throw std::runtime_error("no free port");
  return ntohs(a.sin_port);
}

// A connection to the program on 127.0.0.1, from `from` (another loopback address plays
// another peer).
std::optional<Socket> connect_to(std::uint16_t port, const char* from = nullptr) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return std::nullopt;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  const int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Every wait on the program has a deadline.
  const timeval limit{10, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return s;
}

// Sends all of `text`; false when the peer refused it or a write timed out.
bool send_all(const Socket& s, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(s.fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `part` has come; false on a close, an error or the read deadline.
bool read_until(const Socket& s, std::string_view part) {
  std::string got;
  std::array<char, 4096> buffer;
  while (got.find(part) == std::string::npos) {
    const ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return true;
}

// The program, started in `root` on free ports; killed and reaped at the end. With
// `descriptors`, it runs under that descriptor limit (soft and hard, so that it cannot
// raise it).
class Program {
 public:
  explicit Program(const stdfs::path& root, std::optional<unsigned> descriptors = std::nullopt) : root_(root) {
    auto settings = common::system::SystemSettings::defaults();
    settings.servers.http.port = free_port();
    settings.servers.ws.port = free_port();
    settings.servers.tcp.port = free_port();
    http_ = settings.servers.http.port;
    ws_ = settings.servers.ws.port;
    tcp_ = settings.servers.tcp.port;
    if (!settings.write(root)) throw std::runtime_error("settings.toml");
    stdfs::copy_file(app_program(), root / "app");

    log_ = root / "stderr.log";
    const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    common::system::SpawnRequest request;
    request.argv = {(root / "app").string()};
    if (descriptors)
      request.argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(*descriptors) + " && exec \"$0\"",
                      (root / "app").string()};
    request.working_dir = root;
    request.stderr_fd = err;
    std::string asan =
        "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=100";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    request.env = {{"ASAN_OPTIONS", asan}, {"KT_ADMIN_PASSWORD", kFloodPassword},
                   {"KT_GUEST_PASSWORD", kGuestPassword}};
    auto pid = common::system::spawn_process(request);
    ::close(err);
    if (!pid) throw std::runtime_error("spawn app");
    pid_ = *pid;
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Both servers take connections and the start duties are done (the reserved accounts,
  // whose password hashes take memory, then the old recordables, logged last): what the
  // program holds from then on is its steady state. The servers listen before the duties
  // end; a start measured earlier would count their memory as the flood's.
  bool ready() const {
    return wait_for(
        [&] {
          return connect_to(tcp_).has_value() && connect_to(http_).has_value() &&
                 log().find(" recordables") != std::string::npos;
        },
        60s);
  }
  // Resident memory now, in bytes (0 once the program is gone).
  std::size_t rss() const { return status_bytes("VmRSS:"); }
  // The most resident memory since the last reset_peak() (or the start).
  std::size_t peak() const { return status_bytes("VmHWM:"); }
  // Starts peak() over from the resident memory now.
  void reset_peak() const {
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
  }
  // Waits until resident memory is at most `limit`; the last reading.
  std::size_t settles_at_most(std::size_t limit) const {
    std::size_t now = rss();
    wait_for([&] { return (now = rss()) <= limit; }, 30s);
    return now;
  }
  std::string log() const { return read_file(log_); }
  std::uint16_t http() const { return http_; }
  std::uint16_t ws() const { return ws_; }
  std::uint16_t tcp() const { return tcp_; }

 private:
  std::size_t status_bytes(const std::string& field) const {
    const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
    const auto at = status.find(field);
    if (at == std::string::npos) return 0;
    return std::stoull(status.substr(at + field.size())) * 1024;
  }

  stdfs::path root_, log_;
  std::uint16_t http_ = 0, ws_ = 0, tcp_ = 0;
  pid_t pid_ = -1;
};

// A registered recipe connection (this test runs under the program's account).
std::optional<Socket> recipe_connection(const Program& program) {
  auto s = connect_to(program.tcp());
  if (!s || !send_all(*s, R"([0, "L"])") || !read_until(*s, "registered_user")) return std::nullopt;
  return s;
}

std::string recipe_request(std::size_t size) {
  return R"([2, {"request": "flood", "payload": ")" + std::string(size, 'x') + R"("}])";
}

// Recipe requests of 900 KiB: each goes on the bus, where every worker's receiver takes it
// and lets go. Nothing may keep them: neither a receiver that nobody reads nor the
// connection once it is gone.
TEST(Flood, RecipeRequestsLeaveMemoryWhereItWas) {
  const TempRoot root("flood");
  Program program(root);
  ASSERT_TRUE(program.ready()) << program.log();
  const std::string request = recipe_request(900 * 1024);
  // A connection serves its commands in order: the acknowledgement of a registration
  // sent after the requests tells that all of them are on the bus.
  const std::string marker = R"([1, ["recipe_status"]])";
  {
    // One request first, so that what stays for good (the log's buffers, the allocator's
    // caches) is there before the start is measured.
    auto warm = recipe_connection(program);
    ASSERT_TRUE(warm) << program.log();
    ASSERT_TRUE(send_all(*warm, request + marker) && read_until(*warm, "ack")) << program.log();
  }
  const std::size_t start = program.rss();
  {
    auto flood = recipe_connection(program);
    ASSERT_TRUE(flood) << program.log();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(send_all(*flood, request)) << "request " << i;
    ASSERT_TRUE(send_all(*flood, marker) && read_until(*flood, "ack")) << program.log();
  }
  const std::size_t after = program.settles_at_most(start + kSlack);
  EXPECT_LE(after, start + kSlack) << "88 MiB of requests; from " << start / kMiB << " MiB to " << after / kMiB
                                   << " MiB\n" << program.log();
}

// Sends up to `size` bytes on each socket at once, without waiting on any one of them;
// ends when every socket has taken them all or failed (a refused body ends in a reset),
// or at the deadline.
void send_on_all(const std::vector<Socket>& sockets, std::size_t size) {
  const std::string chunk(64 * 1024, ' ');
  std::vector<std::size_t> sent(sockets.size(), 0);
  std::vector<bool> done(sockets.size(), false);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      while (!done[i]) {
        const ssize_t n = ::send(sockets[i].fd, chunk.data(), std::min(chunk.size(), size - sent[i]),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          waiting.push_back({sockets[i].fd, POLLOUT, 0});
          break;
        }
        if (n <= 0 || (sent[i] += static_cast<std::size_t>(n)) >= size) done[i] = true;
      }
    }
    if (waiting.empty()) return;
    ::poll(waiting.data(), waiting.size(), 100);
  }
}

// Forty half-sent request bodies of 8,000,000 bytes: a login takes no body near the size
// of an upload, and the bodies the server holds at once have a budget, so the flood
// holds little memory while it lasts and none once the connections are gone.
TEST(Flood, HalfSentBodiesHoldLittleAndLeaveNothing) {
  const TempRoot root("bodies");
  Program program(root);
  ASSERT_TRUE(program.ready()) << program.log();
  const std::string header = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.http()) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 8000000\r\n\r\n";
  {
    auto warm = connect_to(program.http());
    ASSERT_TRUE(warm && send_all(*warm, header) && read_until(*warm, "HTTP/1.1 ")) << program.log();
  }
  const std::size_t start = program.rss();
  {
    std::vector<Socket> held;
    for (int i = 0; i < 40; ++i) {
      auto s = connect_to(program.http());
      ASSERT_TRUE(s && send_all(*s, header)) << "connection " << i;
      held.push_back(std::move(*s));
    }
    send_on_all(held, 4'000'000);
    const std::size_t during = program.rss();
    EXPECT_LE(during, start + 2 * kSlack) << "160 MB half sent; from " << start / kMiB << " MiB to "
                                          << during / kMiB << " MiB while the connections are open";
  }
  const std::size_t after = program.settles_at_most(start + kSlack);
  EXPECT_LE(after, start + kSlack) << "from " << start / kMiB << " MiB to " << after / kMiB << " MiB\n"
                                   << program.log();
}

// The administrator's session cookie ("sessionid=...") and account id.
struct Login {
  std::string cookie;
  std::string id;
};
// A login of the administrator; none when the server did not answer it with a session.
std::optional<Login> log_in(const Program& program) {
  auto r = request(program.http(), "POST", "/api/auth/login", {"Content-Type: application/json"},
                   std::string(R"({"username":"admin","password":")") + kFloodPassword + R"("})");
  std::smatch m;
  if (r.status != 200 || !std::regex_search(r.body, m, std::regex(R"re("user_id":"?(\d+))re"))) return std::nullopt;
  return Login{cookie_of(r), m[1]};
}

// The path of a download link of the models at `base` for `selection` (the rest of the
// batch body: "\"ids\":[1,2]" or "\"paths\":[...]").
std::string download_link(const Program& program, const Login& login, const std::string& base,
                          const std::string& selection) {
  const auto r = request(program.http(), "POST", base + "/batch",
                         {"Cookie: " + login.cookie, "Content-Type: application/json"},
                         R"({"method":"download",)" + selection + "}");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.body, m, std::regex(R"re("link":"http://[^/]+([^"]+))re"))) << r.body;
  return m.size() > 1 ? m[1].str() : std::string("/none");
}

// A connection per request of `asks`, each sent and never read; none when one could not
// be opened or sent.
std::optional<std::vector<Socket>> never_reading(std::uint16_t port, const std::vector<std::string>& asks) {
  std::vector<Socket> readers;
  for (const auto& ask : asks) {
    auto s = connect_to(port);
    if (!s || !send_all(*s, ask)) return std::nullopt;
    readers.push_back(std::move(*s));
  }
  return readers;
}

// A multipart form of one file part.
std::string form_of(const std::string& filename, const std::string& type, const std::string& data) {
  return "--flood\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n--flood--\r\n";
}
HttpReply post_form(const Program& program, const Login& login, const std::string& target, const std::string& form) {
  return request(program.http(), "POST", target,
                 {"Cookie: " + login.cookie, "Content-Type: multipart/form-data; boundary=flood"}, form);
}

// Files of tiny elements, each costing a parser a value of its own per two bytes.
std::string tiny_csv(std::size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() + 20 <= size) text += "0,0,0,0,0,0,0,0,0,0\n";
  return text;
}
std::string tiny_setup(std::size_t size) {
  std::string text = R"({"name":"big","setup":[0)";
  text.reserve(size);
  while (text.size() + 4 <= size) text += ",0";
  return text + "]}";
}

// One upload of tiny elements: what parsing it takes at its peak must stay within 8
// times its body, and what it leaves must go. (Each was 20 to 90 times its body before.)
TEST(Flood, LargeParsesStayWithinEightTimesTheirBody) {
  const TempRoot root("parses");
  Program program(root);
  ASSERT_TRUE(program.ready()) << program.log();
  const auto login = log_in(program);
  ASSERT_TRUE(login) << program.log();
  struct Case {
    const char* name;
    std::string target;
    std::string form;
    const char* answer;  // a part of the reply
  };
  const Case cases[] = {
      {"a 4 MB CSV of tiny cells as recipe input", "/api/app/recipe/input/L",
       form_of("table.csv", "text/csv", tiny_csv(4'000'000)), "more than 131072 values"},
      {"a 3.8 MB setup file of tiny elements", "/api/users/" + login->id + "/setups/upload",
       form_of("big.json", "application/json", tiny_setup(3'800'000)), "more than 131072 values"},
  };
  const std::size_t base = program.rss();
  for (const auto& c : cases) {
    // Once first: the allocator's caches for bodies of this size are then there.
    post_form(program, *login, c.target, c.form);
    const std::size_t start = program.settles_at_most(base + kSlack);
    program.reset_peak();
    const auto reply = post_form(program, *login, c.target, c.form);
    EXPECT_NE(reply.body.find(c.answer), std::string::npos) << c.name << ": " << reply.status << " " << reply.body;
    const std::size_t peak = program.peak();
    EXPECT_LE(peak, start + 8 * c.form.size())
        << c.name << ": from " << start / kMiB << " MiB to " << peak / kMiB << " MiB at the peak, for a body of "
        << c.form.size() / kMiB << " MiB";
    const std::size_t after = program.settles_at_most(start + kSlack);
    EXPECT_LE(after, start + kSlack) << c.name << ": from " << start / kMiB << " MiB to " << after / kMiB << " MiB";
  }
}

// Eight CSV files of tiny cells at once from one account: at most two are parsed at a
// time, and the account holds one upload worker, so the others are answered 503 with the
// error envelope at once.
TEST(Flood, LargeUploadsAreParsedTwoAtATime) {
  const TempRoot root("uploads");
  Program program(root);
  ASSERT_TRUE(program.ready()) << program.log();
  const auto login = log_in(program);
  ASSERT_TRUE(login) << program.log();
  const std::string target = "/api/app/recipe/input/L";
  const std::string form = form_of("table.csv", "text/csv", tiny_csv(4'000'000));
  const std::size_t base = program.rss();
  post_form(program, *login, target, form);
  const std::size_t start = program.settles_at_most(base + kSlack);
  program.reset_peak();
  std::vector<HttpReply> replies(8);
  {
    std::vector<std::jthread> clients;
    for (auto& r : replies) clients.emplace_back([&] { r = post_form(program, *login, target, form); });
  }
  std::size_t parsed = 0, busy = 0;
  for (const auto& r : replies) {
    if (r.body.find("more than 131072 values") != std::string::npos) ++parsed;
    if (r.status == 503) {
      ++busy;
      // Refused by the parse gate, before that by the body budget (one peer holds at most
      // a quarter of it), or for want of an upload worker of the account's own.
      const bool gate = r.body == R"({"message":"too many large uploads at once, try again shortly","error":{"code":65535,)"
                                  R"("message":"too many large uploads at once, try again shortly"},"status":"error"})";
      const bool budget = r.body.find("the server holds too many request bodies") != std::string::npos;
      const bool seat = r.body.find("the upload workers are busy") != std::string::npos;
      EXPECT_TRUE(gate || budget || seat) << r.body;
    }
  }
  EXPECT_EQ(parsed + busy, replies.size()) << "each upload is parsed or refused";
  EXPECT_GE(parsed, 1u);
  const std::size_t peak = program.peak();
  // The eight bodies themselves, and two parses of at most eight times theirs.
  EXPECT_LE(peak, start + 8 * form.size() + 2 * 8 * form.size())
      << "from " << start / kMiB << " MiB to " << peak / kMiB << " MiB at the peak (" << parsed << " parsed, " << busy
      << " refused)";
  // Eight connections at once leave the allocator caches of every thread that held a
  // body (each of them a few MB under the sanitizers), twice what one request leaves.
  const std::size_t after = program.settles_at_most(start + 2 * kSlack);
  EXPECT_LE(after, start + 2 * kSlack) << "from " << start / kMiB << " MiB to " << after / kMiB << " MiB";
}

// Download links asked for in a loop, each with a 60 KB list of paths: an account keeps
// its last 32 keys, and a kind that downloads by id keeps no paths at all.
TEST(Flood, DownloadKeysAreBounded) {
  const TempRoot root("downloads");
  Program program(root);
  ASSERT_TRUE(program.ready()) << program.log();
  const auto login = log_in(program);
  ASSERT_TRUE(login) << program.log();
  std::string body = R"({"method":"download","ids":[1],"paths":[)";
  for (int i = 0; body.size() < 60'000; ++i) body += (i ? ",\"" : "\"") + std::string("run/log_") + std::to_string(i) + "\"";
  body += "]}";
  const auto ask = [&](const char* kind) {
    return request(program.http(), "POST", "/api/users/" + login->id + "/" + kind + "/batch",
                   {"Cookie: " + login->cookie, "Content-Type: application/json"}, body);
  };
  const auto warm = ask("recipe_logs");
  ASSERT_NE(warm.body.find("successfully generated download link"), std::string::npos) << warm.body;
  const std::size_t start = program.rss();
  for (int i = 0; i < 200; ++i) {
    for (const char* kind : {"recipe_logs", "setups"}) {
      const auto r = ask(kind);
      ASSERT_NE(r.body.find("successfully generated download link"), std::string::npos) << kind << " " << i << ": " << r.body;
    }
  }
  const std::size_t after = program.settles_at_most(start + kSlack);
  EXPECT_LE(after, start + kSlack) << "400 links of 60 KB path lists; from " << start / kMiB << " MiB to "
                                   << after / kMiB << " MiB";
}

// The entries of the archive `zip` as python3's zipfile reads them, each written to a file
// of its own in `dir` (named by its position); the names, one a line, or why not.
std::string unpack_with_python(const stdfs::path& dir, const std::string& zip) {
  stdfs::create_directories(dir);
  const auto file = dir / "archive.zip";
  std::ofstream(file, std::ios::binary) << zip;
  const std::string cmd =
      "python3 -c \"import sys,zipfile,os\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
      "for n,i in enumerate(z.infolist()):\n open(os.path.join(sys.argv[2],str(n)),'wb').write(z.read(i))\n"
      " print(i.filename+'|'+str(i.compress_type))\" " + file.string() + " " + dir.string() + " 2>&1";
  return test_support::output_of(cmd);
}

// Eight stored setups of 7 MB, downloaded twice at once: each archive is written entry by
// entry as it is sent, so the program grows by much less than the archives (it held them
// whole, and every entry twice, before: 30 -> 458 MB), and each holds the rows as stored.
TEST(Flood, DownloadsAreWrittenAsTheyGo) {
  const TempRoot temp("zips");
  const stdfs::path& root = temp;
  Program program(root);
  ASSERT_TRUE(program.ready()) << program.log();
  const auto login = log_in(program);
  ASSERT_TRUE(login) << program.log();
  constexpr std::size_t kRows = 8, kRowBytes = 7'000'000;
  std::vector<std::int64_t> ids;
  {
    SQLite::Database db((root / "local" / "app.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    for (std::size_t i = 0; i < kRows; ++i) {
      SQLite::Statement insert(db, "INSERT INTO setup (name, setup, user_id, public) VALUES (?, ?, ?, 0)");
      insert.bind(1, "big " + std::to_string(i));
      insert.bind(2, R"({"blob":")" + std::string(kRowBytes, static_cast<char>('a' + i)) + R"("})");
      insert.bind(3, std::stoi(login->id));
      insert.exec();
      ids.push_back(db.getLastInsertRowid());
    }
  }
  const std::string base = "/api/users/" + login->id + "/setups";
  const auto link = [&](const std::string& selection) {
    return download_link(program, *login, base, R"("ids":)" + selection);
  };
  const auto fetch = [&](const std::string& target) {
    return request(program.http(), "GET", target, {"Cookie: " + login->cookie});
  };
  std::string all = "[";
  for (auto id : ids) all += (all.size() > 1 ? "," : "") + std::to_string(id);
  all += "]";
  // A first download warms the workers' allocator caches, which stay either way.
  const auto warm = fetch(link(all));
  ASSERT_EQ(warm.status, 200u) << warm.body.substr(0, 200);
  const std::string links[] = {link(all), link(all)};
  const std::size_t start = program.settles_at_most(program.rss());
  program.reset_peak();
  HttpReply zips[2];
  std::thread second([&] { zips[1] = fetch(links[1]); });
  zips[0] = fetch(links[0]);
  second.join();
  const std::size_t peak = program.peak();
  EXPECT_LE(peak, start + 64 * kMiB) << "two downloads of " << kRows * kRowBytes / kMiB << " MiB; from "
                                     << start / kMiB << " MiB to " << peak / kMiB << " MiB at the peak";

  std::string want;
  for (std::size_t i = 0; i < kRows; ++i) want += "big " + std::to_string(i) + ".setup|0\n";
  for (std::size_t z = 0; z < 2; ++z) {
    EXPECT_EQ(zips[z].status, 200u) << z;
    EXPECT_TRUE(zips[z].complete) << z;
    EXPECT_EQ(zips[z].header("content-type"), "application/text") << z;
    EXPECT_EQ(zips[z].header("content-disposition"), R"(attachment; filename="setups.zip")") << z;
    ASSERT_EQ(unpack_with_python(root / ("unpacked" + std::to_string(z)), zips[z].body), want)
        << z << ": an archive of " << zips[z].body.size() << " bytes";
  }
  for (std::size_t i = 0; i < kRows; ++i) {
    // Each entry is the row as its download alone gives it.
    const auto one = fetch(link("[" + std::to_string(ids[i]) + "]"));
    EXPECT_EQ(one.status, 200u);
    for (std::size_t z = 0; z < 2; ++z)
      EXPECT_TRUE(read_file(root / ("unpacked" + std::to_string(z)) / std::to_string(i)) == one.body)
          << "archive " << z << ", entry " << i;
  }
}

// Readers that never read: unread GETs of a stored setup of 4 MB, and stalled downloads of
// an archive of two of them. Each reply sends its row from the database in pieces, so
// the program holds a piece per reader, not a row (it held every reply whole, and each
// archive its entry whole, before: +100 MB for these), and the administrator's login is
// answered meanwhile.
TEST(Flood, StalledRepliesHoldAPieceNotARow) {
  const TempRoot temp("stalled");
  const stdfs::path& root = temp;
  Program program(root);
  ASSERT_TRUE(program.ready()) << program.log();
  const auto login = log_in(program);
  ASSERT_TRUE(login) << program.log();
  constexpr std::size_t kRowBytes = 4'000'000;
  constexpr int kReaders = 12;
  std::vector<std::int64_t> ids;
  {
    SQLite::Database db((root / "local" / "app.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    for (char fill : {'a', 'b'}) {
      SQLite::Statement insert(db, "INSERT INTO setup (name, setup, user_id, public) VALUES (?, ?, ?, 0)");
      insert.bind(1, std::string("big ") + fill);
      insert.bind(2, R"({"blob":")" + std::string(kRowBytes, fill) + R"("})");
      insert.bind(3, std::stoi(login->id));
      insert.exec();
      ids.push_back(db.getLastInsertRowid());
    }
  }
  const std::string base = "/api/users/" + login->id + "/setups";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(program.http()) + "\r\n";
  const std::string read_one = "GET " + base + "/" + std::to_string(ids[0]) + " HTTP/1.1\r\n" + host +
                               "Cookie: " + login->cookie + "\r\n\r\n";
  const auto link = [&] {
    return download_link(program, *login, base,
                         R"("ids":[)" + std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "]");
  };
  // Each read once in full first: the caches that stay either way are there.
  const auto whole = request(program.http(), "GET", base + "/" + std::to_string(ids[0]), {"Cookie: " + login->cookie});
  ASSERT_EQ(whole.status, 200u);
  ASSERT_GT(whole.body.size(), kRowBytes);
  ASSERT_EQ(request(program.http(), "GET", link(), {"Cookie: " + login->cookie}).status, 200u);
  const std::size_t start = program.settles_at_most(program.rss());
  program.reset_peak();

  std::vector<std::string> asks(kReaders, read_one);
  for (int i = 0; i < kReaders; ++i)
    asks.push_back("GET " + link() + " HTTP/1.1\r\n" + host + "Cookie: " + login->cookie + "\r\n\r\n");
  const auto readers = never_reading(program.http(), asks);
  ASSERT_TRUE(readers) << "every reader connected and asked";
  // A reader that reads, after them: its reply's body ran after theirs began.
  const auto after = request(program.http(), "GET", base + "/" + std::to_string(ids[0]), {"Cookie: " + login->cookie});
  EXPECT_EQ(after.body, whole.body) << "the same row, the same reply";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(log_in(program)) << "the administrator's login beside the stalled readers";
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const std::size_t peak = program.peak();
  EXPECT_LE(peak, start + 32 * kMiB) << 2 * kReaders << " readers that never read, of rows of "
                                     << kRowBytes << " bytes; from " << start / kMiB << " MiB to "
                                     << peak / kMiB << " MiB at the peak";
}

// Readers that never read, of a large recipe log: each reply holds a piece of the file,
// not the file (nor its text as JSON), whether the log is read as JSON, downloaded alone
// or in an archive.
TEST(Flood, StalledLogReadersHoldAPieceNotAFile) {
  const TempRoot temp("stalled-logs");
  const stdfs::path& root = temp;
  Program program(root);
  ASSERT_TRUE(program.ready()) << program.log();
  const auto login = log_in(program);
  ASSERT_TRUE(login) << program.log();
  constexpr std::size_t kLogBytes = 12'000'000;
  constexpr int kEach = 4;
  const auto folder = root / "local" / "logs" / login->id;
  stdfs::create_directories(folder);
  std::string line = "a \"quoted\" line\n";
  std::string text;
  while (text.size() < kLogBytes) text += line;
  for (const char* name : {"a.log", "b.log"}) std::ofstream(folder / name, std::ios::binary) << text;
  const std::string base = "/api/users/" + login->id + "/recipe_logs";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(program.http()) + "\r\n";
  const std::string cookie = "Cookie: " + login->cookie + "\r\n";
  const std::string read_one = "GET " + base + "/log?path=" + (folder / "a.log").string() + " HTTP/1.1\r\n" + host +
                               cookie + "\r\n";
  const auto link = [&](bool both) {
    std::string paths = "\"" + (folder / "a.log").string() + "\"";
    if (both) paths += ",\"" + (folder / "b.log").string() + "\"";
    return download_link(program, *login, base, R"("paths":[)" + paths + "]");
  };
  // Each read once in full first: the caches that stay either way are there.
  const auto whole = request(program.http(), "GET", base + "/log?path=" + (folder / "a.log").string(),
                             {"Cookie: " + login->cookie});
  ASSERT_EQ(whole.status, 200u);
  ASSERT_GT(whole.body.size(), kLogBytes);
  ASSERT_EQ(request(program.http(), "GET", link(false), {"Cookie: " + login->cookie}).body.size(), text.size());
  ASSERT_EQ(request(program.http(), "GET", link(true), {"Cookie: " + login->cookie}).status, 200u);
  const std::size_t start = program.settles_at_most(program.rss());
  program.reset_peak();

  std::vector<std::string> asks(kEach, read_one);
  for (int i = kEach; i < 3 * kEach; ++i) asks.push_back("GET " + link(i >= 2 * kEach) + " HTTP/1.1\r\n" + host + cookie + "\r\n");
  const auto readers = never_reading(program.http(), asks);
  ASSERT_TRUE(readers) << "every reader connected and asked";
  const auto after = request(program.http(), "GET", base + "/log?path=" + (folder / "a.log").string(),
                             {"Cookie: " + login->cookie});
  EXPECT_TRUE(after.body == whole.body) << "the same file, the same reply";
  EXPECT_TRUE(log_in(program)) << "the administrator's login beside the stalled readers";
  const std::size_t peak = program.peak();
  EXPECT_LE(peak, start + 32 * kMiB) << 3 * kEach << " readers that never read, of logs of " << kLogBytes
                                     << " bytes; from " << start / kMiB << " MiB to " << peak / kMiB
                                     << " MiB at the peak";
}

// Whether the connection ends (the peer closes it) within `limit`.
bool closes_within(const Socket& s, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::array<char, 4096> buffer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// The head and body of one reply on `s` (read until the server closes, 10 s at most).
std::string reply_of(const Socket& s) {
  std::string got;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return got;
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Bodies nobody sends: anonymous requests declaring 64 MiB of uploads are answered at
// once without taking any of the body budget; a signed-in peer holds at most a quarter of
// it, and its bodies that send nothing end after 10 s. Logins answer all along, and the
// program's memory stays where it was.
TEST(Flood, UnsentBodiesStarveNoLogin) {
  const TempRoot root("unsent");
  Program program(root);
  ASSERT_TRUE(program.ready()) << program.log();
  ASSERT_TRUE(log_in(program)) << program.log();
  const std::size_t start = program.rss();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(program.http()) + "\r\n";

  std::vector<Socket> anonymous;
  for (int i = 0; i < 9; ++i) {
    auto s = connect_to(program.http());
    ASSERT_TRUE(s && send_all(*s, "POST /api/users/1/setups/upload HTTP/1.1\r\n" + host +
                                       "Content-Type: multipart/form-data; boundary=b\r\n"
                                       "Content-Length: 7456540\r\n\r\n"))
        << "anonymous upload " << i;
    anonymous.push_back(std::move(*s));
  }
  for (std::size_t i = 0; i < anonymous.size(); ++i) {
    const std::string reply = reply_of(anonymous[i]);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200") && reply.find(R"("code":1)") != std::string::npos)
        << "anonymous upload " << i << " answered unauthorized at once: " << reply;
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log_in(program)) << "login " << i << " beside the anonymous uploads";

  // Signed in: two bodies of 8,000,000 bytes fit in this peer's quarter, more do not.
  const auto login = log_in(program);
  ASSERT_TRUE(login) << program.log();
  std::vector<Socket> stalled;
  std::vector<std::string> answers;
  for (int i = 0; i < 9; ++i) {
    auto s = connect_to(program.http());
    ASSERT_TRUE(s && send_all(*s, "POST /api/users/1/setups/save HTTP/1.1\r\n" + host + "Cookie: " + login->cookie +
                                       "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                                       "Content-Length: 8000000\r\n\r\n"));
    std::array<char, 512> head{};
    const ssize_t n = ::recv(s->fd, head.data(), head.size(), 0);
    answers.emplace_back(head.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    stalled.push_back(std::move(*s));
  }
  const auto admitted = std::count_if(answers.begin(), answers.end(), [](const std::string& a) {
    return a.starts_with("HTTP/1.1 100");
  });
  EXPECT_EQ(admitted, 2) << "bodies admitted for one peer";
  for (std::size_t i = 2; i < answers.size(); ++i)
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 503") &&
                answers[i].find(R"("status":"error")") != std::string::npos)
        << "body " << i << ": " << answers[i];
  const auto stalled_at = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log_in(program)) << "login " << i << " beside the stalled bodies";
  EXPECT_LE(program.rss(), start + kSlack) << "nothing of the bodies was sent";

  // The admitted bodies send nothing: they end after 10 s, and their share is free again.
  EXPECT_TRUE(closes_within(stalled[0], 15s)) << "a body that sends nothing ends";
  EXPECT_GE(std::chrono::steady_clock::now() - stalled_at, 9s) << "not before its time";
  EXPECT_TRUE(closes_within(stalled[1], 2s));
  auto again = connect_to(program.http());
  ASSERT_TRUE(again && send_all(*again, "POST /api/users/1/setups/save HTTP/1.1\r\n" + host + "Cookie: " + login->cookie +
                                            "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                                            "Content-Length: 8000000\r\n\r\n"));
  EXPECT_TRUE(read_until(*again, "HTTP/1.1 100")) << "the budget is free again";
}

// Under a limit of 1,024 descriptors, 1,100 connections that send half a request header,
// to the HTTP port and then to the WebSocket port: both servers hold no more connections
// than their caps (the oldest idle one makes room for the newest), logins answer all along,
// a WebSocket upgrade still goes through, accept failures are not logged one by one, and
// the program's memory stays bounded.
TEST(Flood, HalfSentHeadersUnderADescriptorLimit) {
  ASSERT_TRUE(common::system::raise_descriptor_limit());  // this process holds 2,200 sockets
  const TempRoot root("headers");
  Program program(root, 1024);
  ASSERT_TRUE(program.ready()) << program.log();
  ASSERT_TRUE(log_in(program)) << program.log();
  const std::size_t start = program.rss();

  std::vector<Socket> held;
  for (const auto port : {program.http(), program.ws()}) {
    const std::string half = "GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nUpgr";
    for (int i = 0; i < 1100; ++i) {
      auto s = connect_to(port);
      ASSERT_TRUE(s) << "connection " << i << " to " << port;
      send_all(*s, half);  // a connection the server has closed already may refuse it
      held.push_back(std::move(*s));
      if (i % 275 == 274) {
        EXPECT_TRUE(log_in(program)) << "login after " << i + 1 << " connections to " << port;
      }
    }
    EXPECT_TRUE(log_in(program)) << "login after the flood of " << port << "\n" << program.log().substr(0, 4000);
  }
  const auto login = log_in(program);
  ASSERT_TRUE(login);
  auto ws = connect_to(program.ws());
  ASSERT_TRUE(ws && send_all(*ws, "GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.ws()) +
                                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: " + login->cookie + "\r\n\r\n"));
  EXPECT_TRUE(read_until(*ws, "HTTP/1.1 101")) << "a WebSocket upgrade goes through the flood";
  const std::size_t during = program.rss();
  EXPECT_LE(during, start + 2 * kSlack) << "from " << start / kMiB << " MiB to " << during / kMiB << " MiB";

  const std::string log = program.log();
  std::size_t failures = 0;
  for (const char* line : {"accept failed", "Error accepting"})
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++failures;
  EXPECT_LE(failures, 4u) << "accept failures are counted, not logged each\n" << log.substr(0, 4000);
}

// A login from `from` on a connection of its own: the reply, or nothing when the server
// closed the connection first (or the reply took over 10 s).
std::string login_from(const Program& program, const char* from, const std::string& user, const std::string& password) {
  const std::string body = R"({"username":")" + user + R"(","password":")" + password + R"("})";
  auto s = connect_to(program.http(), from);
  if (!s || !send_all(*s, "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.http()) +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body))
    return {};
  return reply_of(*s);
}

// Connections of one client that keep what they can: each one is sent `opening` as soon
// as it is open and `drip` every `pace`, never read, and opened again (from the next of
// the source addresses) as soon as the server has closed it. Runs on a thread of its own
// until destroyed.
class HeldConnections {
 public:
  HeldConnections(std::uint16_t port, std::size_t count, std::string opening, std::string drip,
                  std::chrono::milliseconds pace)
      : port_(port), opening_(std::move(opening)), drip_(std::move(drip)), pace_(pace), held_(count) {
    thread_ = std::thread([this] { run(); });
  }
  ~HeldConnections() {
    stop_ = true;
    thread_.join();
  }
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // Connections opened so far, the first ones included.
  std::size_t opened() const { return opened_; }

 private:
  struct Held {
    std::optional<Socket> socket;
    std::string pending;  // what is still to be sent
  };
  static constexpr std::array<const char*, 4> kSources = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};

  void open(Held& h) {
    auto s = connect_to(port_, kSources[opened_ % kSources.size()]);
    if (!s) return;
    h.socket.emplace(std::move(*s));
    const int tiny = 2048;  // a reply that nobody reads fills this at once
    ::setsockopt(h.socket->fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    ::fcntl(h.socket->fd, F_SETFL, ::fcntl(h.socket->fd, F_GETFL) | O_NONBLOCK);
    h.pending = opening_;
    ++opened_;
  }

  void run() {
    auto next_drip = std::chrono::steady_clock::now() + pace_;
    while (!stop_) {
      for (auto& h : held_) {
        if (!h.socket) open(h);
        while (h.socket && !h.pending.empty()) {
          const ssize_t n = ::send(h.socket->fd, h.pending.data(), h.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            h.pending.erase(0, static_cast<std::size_t>(n));
          } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK) h.socket.reset();
            break;
          }
        }
      }
      if (std::chrono::steady_clock::now() >= next_drip) {
        for (auto& h : held_)
          if (h.socket) h.pending += drip_;
        next_drip += pace_;
      }
      // A connection the server closed: its peer's end comes, or an error.
      std::vector<pollfd> watched;
      std::vector<Held*> of;
      for (auto& h : held_) {
        if (!h.socket) continue;
        watched.push_back({h.socket->fd, static_cast<short>(POLLRDHUP | (h.pending.empty() ? 0 : POLLOUT)), 0});
        of.push_back(&h);
      }
      ::poll(watched.data(), watched.size(), 20);
      for (std::size_t i = 0; i < watched.size(); ++i)
        if (watched[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) of[i]->socket.reset();
    }
  }

  const std::uint16_t port_;
  const std::string opening_, drip_;
  const std::chrono::milliseconds pace_;
  std::vector<Held> held_;
  std::atomic<std::size_t> opened_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// One account (the guest) holds as many connections of the HTTP server as it can, more
// than the server's cap, from four addresses, each reopened as soon as the server closes
// it: bodies that come a byte at a time, or many list requests whose replies it never
// reads. Its connections are bounded by its share whatever they wait for, and a login of
// the administrator from another address gets through every time.
TEST(Flood, OneAccountsConnectionsKeepOutNoLogin) {
  ASSERT_TRUE(common::system::raise_descriptor_limit());
  const TempRoot root("slots");
  Program program(root, 1024);  // a connection cap of 256
  ASSERT_TRUE(program.ready()) << program.log();
  const std::string guest = login_from(program, nullptr, "guest", kGuestPassword);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(guest, m, std::regex(R"re("user_id":"?(\d+))re"))) << guest;
  const std::string id = m[1];
  ASSERT_TRUE(std::regex_search(guest, m, std::regex(R"re([Ss]et-[Cc]ookie: ([^;\r]+))re"))) << guest;
  const std::string cookie = m[1];
  const std::string head = "Host: 127.0.0.1:" + std::to_string(program.http()) + "\r\nCookie: " + cookie + "\r\n";
  // Saved setups with long descriptions make each list reply over 100 KiB: the replies
  // fill the sockets at once.
  for (int i = 0; i < 8; ++i) {
    const auto saved = request(program.http(), "POST", "/api/users/" + id + "/setups/save",
                               {"Content-Type: application/json", "Cookie: " + cookie},
                               R"({"force":0,"name":"Setup )" + std::to_string(i) + R"(","description":")" +
                                   std::string(16 * 1024, 'd') + R"("})");
    ASSERT_EQ(saved.status, 200u) << saved.body;
  }
  std::string pipelined;
  for (int i = 0; i < 200; ++i) pipelined += "GET /api/users/" + id + "/setups HTTP/1.1\r\n" + head + "\r\n";

  struct Case {
    const char* what;
    std::string opening;
    std::string drip;
  };
  const Case cases[] = {
      {"bodies a byte at a time",
       "POST /api/users/" + id + "/setups/save HTTP/1.1\r\n" + head +
           "Content-Type: application/json\r\nContent-Length: 300\r\n\r\n{",
       " "},
      {"unread replies", pipelined, ""},
  };
  constexpr std::size_t kConnections = 300;
  constexpr int kLogins = 10;
  for (const auto& c : cases) {
    HeldConnections flood(program.http(), kConnections, c.opening, c.drip, 250ms);
    ASSERT_TRUE(wait_for([&] { return flood.opened() >= kConnections; }, 10s)) << c.what;
    // The server has had to close as many again: the flood holds whatever it can keep.
    wait_for([&] { return flood.opened() >= 2 * kConnections; }, 3s);
    int through = 0;
    std::string times;
    for (int i = 0; i < kLogins; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const std::string reply = login_from(program, "127.0.0.2", "admin", kFloodPassword);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      const bool ok = reply.starts_with("HTTP/1.1 200") && reply.find("user_id") != std::string::npos;
      through += ok;
      times += " " + std::to_string(took.count()) + (ok ? "" : "(failed)");
    }
    std::cout << "[ figure   ] " << c.what << ": " << through << " of " << kLogins << " logins, ms:" << times
              << " (the flood opened " << flood.opened() << " connections)\n";
    EXPECT_EQ(through, kLogins) << c.what << ", login times in ms:" << times;
  }
}

}  // namespace
}  // namespace app
