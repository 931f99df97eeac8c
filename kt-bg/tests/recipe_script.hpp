// What the python3 recipes of the tests share: the reader of the server's replies.
#pragma once

#include <string>
#include <string_view>

namespace kt_bg::testing {

// `reply()` returns the next JSON value the server sent on socket `s`. The server
// writes its replies back to back without separators, so a read may hold part of one,
// or several; the rest waits in `buf` for the next call. A server that closes first
// ends the script with "closed". Needs `json` imported and `s` connected.
inline constexpr std::string_view kReplyReader = R"PY(
buf = ""
dec = json.JSONDecoder()
def reply():
    global buf
    while True:
        buf = buf.lstrip()
        if buf:
            try:
                value, end = dec.raw_decode(buf)
                buf = buf[end:]
                return value
            except ValueError:
                pass
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("closed")
        buf += chunk.decode()
)PY";

// A recipe script: `connect` (imports json, connects `s`), the reply reader, then `body`.
inline std::string recipe_script(std::string_view connect, std::string_view body) {
  std::string out(connect);
  out.append(kReplyReader).append(body);
  return out;
}

}  // namespace kt_bg::testing
