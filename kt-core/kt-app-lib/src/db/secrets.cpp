/*
 * Supplies the reserved accounts' passwords, the session key and the registration code. Passwords
 * and the code come from the environment when set there, and are otherwise generated. Generated
 * passwords and the session key go to private files that are replaced as a whole, and each is
 * written before it is returned, so a caller never gets a value that failed to be stored. The
 * registration code is not written to a file here.
 */
#include "kt_app_lib/db/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "kit/log.hpp"
#include "kt_util/password.hpp"
#include "../log_targets.hpp"

namespace kt_app_lib::db {
namespace {


// An unset variable and one set to nothing both come back as an empty string, which callers treat
// as not given.
std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// Writes `text` as the whole of `file` (mode 0600), through a 0600 temporary file that
// is renamed over the old one, so a crash leaves the old file or the new one whole.
std::expected<void, common::io::Error> write_private_file(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  // The error code is not checked here; if the directory is still absent, the open below fails and
  // reports it.
  std::filesystem::create_directories(file.parent_path(), ec);
  const auto tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(common::io::Error::os(errno));
  ::fchmod(fd, 0600);  // an older temporary file may have had other bits
  std::size_t done = 0;
  // A write may accept only part of the text, so the loop continues from the count done so far and
  // repeats a call that a signal interrupted.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error number is saved first because close and unlink may overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(common::io::Error::os(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(common::io::Error::os(err));
  }
  // The data was synced before this step, so the final name never points at text still waiting to
  // be written. The temporary file sits in the same directory, which lets rename swap it in
  // atomically.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(common::io::Error::os(err));
  }
  return {};
}

// Replaces the line of `username` (or appends one).
std::expected<void, common::io::Error> store(const std::filesystem::path& file, std::string_view username,
                                             const std::string& password) {
  std::vector<std::string> lines;
  {
    std::ifstream in(file);
    std::string line;
    // The equals sign is part of the prefix, so replacing "admin" leaves a line such as
    // "admin2=..." alone.
    const std::string prefix = std::string(username) + "=";
    while (std::getline(in, line))
      if (!line.starts_with(prefix)) lines.push_back(line);
  }
  lines.push_back(std::string(username) + "=" + password);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return write_private_file(file, text);
}

// The whole of a small file, or none when it does not exist.
std::expected<std::optional<std::string>, common::io::Error> read_small_file(const std::filesystem::path& file,
                                                                            std::size_t limit) {
  // A symbolic link as the last path component makes the open fail, and that is returned as an
  // error, not as an absent file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(common::io::Error::os(errno));
  }
  // One byte more than the limit is allowed for, so an oversized file yields limit + 1 bytes and
  // can be told from one that just fits.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(common::io::Error::os(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

// Upper-case digits give -1 too, so a key file written with them is rejected by the parser.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 128 lower-case hexadecimal digits, optionally followed by a line end.
std::optional<Secrets::SessionKey> parse_key(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  Secrets::SessionKey key{};
  if (text.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "a3" gives 10 * 16 + 3 = 163, and to_hex turns
    // 163 back into "a3".
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::string to_hex(const Secrets::SessionKey& key) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2 + 1);
  for (auto b : key) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  out += '\n';
  return out;
}

}  // namespace

std::expected<std::string, error::Error> Secrets::reserved_password(std::string_view username) const {
  // Every name other than "admin" takes the guest variable.
  std::string given = env(username == "admin" ? kAdminPasswordEnv : kGuestPasswordEnv);
  if (!given.empty()) return given;
  std::string generated = kt_util::password::random_string(kGeneratedPasswordLength);
  // Without the variable, each call makes a new password and replaces the stored line for that
  // name.
  if (auto stored = store(file_, username, generated); !stored) return std::unexpected(error::Error(stored.error()));
  kit::log::info(kTarget, "Generated a password for \"{}\"; it is in {}", username, file_.string());
  return generated;
}

std::expected<Secrets::SessionKey, error::Error> Secrets::session_key(const std::function<SessionKey()>& generate) const {
  const auto file = session_key_file();
  auto text = read_small_file(file, 1024);
  // A file that exists but cannot be read stops here, so its key is not overwritten. Only an
  // absent file or unparsable contents lead to a new key.
  if (!text) return std::unexpected(error::Error(std::move(text.error())));
  if (*text) {
    if (auto key = parse_key(**text)) {
      kit::log::info(kTarget, "Using the session key kept in {}", file.string());
      return *key;
    }
    kit::log::warn(kTarget, "{} does not hold a session key; making a new one", file.string());
  }
  const SessionKey key = generate();
  if (auto stored = write_private_file(file, to_hex(key)); !stored) return std::unexpected(error::Error(stored.error()));
  kit::log::info(kTarget, "Generated a session key; it is kept in {}", file.string());
  return key;
}

std::string Secrets::default_registration_code() {
  std::string given = env(kRegistrationCodeEnv);
  if (!given.empty()) return given;
  // Rejection sampling over the uniform random-string alphabet keeps the letters uniform.
  std::string code;
  // A batch of 32 characters may hold fewer than 8 lower-case letters, so batches are drawn until
  // there are enough; the inner size test drops the surplus.
  while (code.size() < 8)
    for (char c : kt_util::password::random_string(32))
      if (c >= 'a' && c <= 'z' && code.size() < 8) code += c;
  return code;
}

}  // namespace kt_app_lib::db
