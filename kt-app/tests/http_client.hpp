// A minimal HTTP/1.1 client for the server tests: one request per connection on
// 127.0.0.1, read to the end, parsed into status, headers and body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace app::test {

struct HttpReply {
  unsigned status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  // False for a chunked body that broke off before its last chunk.
  bool complete = true;
};

// The data of a chunked body, and whether its last chunk came.
inline std::pair<std::string, bool> dechunk(const std::string& raw) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) return {out, false};
    std::size_t size = 0;
    try {
      size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    } catch (const std::exception&) {
      return {out, false};
    }
    if (size == 0) return {out, raw.find("\r\n", eol + 2) != std::string::npos};
    if (raw.size() < eol + 2 + size + 2) return {out + raw.substr(eol + 2), false};
    out.append(raw, eol + 2, size);
    pos = eol + 2 + size + 2;
  }
}

// A connected socket to 127.0.0.1:<port> whose reads give up after 10 s, from
// 127.0.0.<from> (a test may play several peers).
inline int connect_loopback(std::uint16_t port, int from = 1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(from));
  if ((from != 1 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

// recv() that goes on when a signal interrupts it (the end of a recipe child raises
// SIGCHLD in this process).
inline ssize_t recv_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    const auto n = ::recv(fd, buf, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

inline void send_all(int fd, const std::string& raw) {
  for (std::size_t sent = 0; sent < raw.size();) {
    const auto n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

// A connection held open between steps: a client that sends part of a request, reads
// what the server says, and goes on or goes away.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(connect_loopback(port)) {}
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { ::close(fd_); }

  void send(const std::string& raw) { send_all(fd_, raw); }
  // The status of the next reply head (an interim "100 Continue" counts); 0 when the
  // connection ends or 10 s pass first.
  unsigned read_status() {
    for (;;) {
      if (const auto end = in_.find("\r\n\r\n"); end != std::string::npos) {
        const unsigned status = in_.size() >= 12 ? static_cast<unsigned>(std::stoul(in_.substr(9, 3))) : 0;
        in_.erase(0, end + 4);
        return status;
      }
      char buf[4096];
      const auto n = recv_some(fd_, buf, sizeof buf);
      if (n <= 0) return 0;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string in_;
};

// Sends `raw` as it is, from 127.0.0.<from>, and reads until the server closes (10 s at
// most).
inline HttpReply send_raw(std::uint16_t port, const std::string& raw, int from = 1) {
  const int fd = connect_loopback(port, from);
  send_all(fd, raw);
  std::string in;
  char buf[8192];
  for (;;) {
    const auto n = recv_some(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  HttpReply r;
  const auto end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.size() < 12) return r;
  r.status = static_cast<unsigned>(std::stoul(in.substr(9, 3)));
  std::size_t pos = in.find("\r\n") + 2;
  while (pos < end) {
    const auto eol = in.find("\r\n", pos);
    const std::string line = in.substr(pos, eol - pos);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
    pos = eol + 2;
  }
  r.body = in.substr(end + 4);
  if (r.header("transfer-encoding") == "chunked") std::tie(r.body, r.complete) = dechunk(r.body);
  return r;
}

// A request with Connection: close, Host 127.0.0.1:<port> and Content-Length when there
// is a body, from 127.0.0.<from>. `headers` are whole lines without CRLF.
inline HttpReply request(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers = {}, const std::string& body = {}, int from = 1) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return send_raw(port, raw, from);
}

// The "name=value" part of a Set-Cookie header, for sending back as Cookie.
inline std::string cookie_of(const HttpReply& r) {
  const std::string set = r.header("set-cookie");
  return set.substr(0, set.find(';'));
}

}  // namespace app::test
