#include "kt_app_lib/db/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "kit/log.hpp"
#include "kt_util/password.hpp"

namespace kt_app_lib::db {
namespace {

constexpr std::string_view kTarget = "kt_app_lib::db";

std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// Replaces the line of `username` (or appends one), through a 0600 temporary file that
// is renamed over the old one, so a crash leaves the old file or the new one whole.
std::expected<void, common::io::Error> store(const std::filesystem::path& file, std::string_view username,
                                             const std::string& password) {
  std::vector<std::string> lines;
  {
    std::ifstream in(file);
    std::string line;
    const std::string prefix = std::string(username) + "=";
    while (std::getline(in, line))
      if (!line.starts_with(prefix)) lines.push_back(line);
  }
  lines.push_back(std::string(username) + "=" + password);
  std::string text;
  for (const auto& l : lines) text += l + "\n";

  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const auto tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(common::io::Error::os(errno));
  ::fchmod(fd, 0600);  // an older temporary file may have had other bits
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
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
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(common::io::Error::os(err));
  }
  return {};
}

}  // namespace

std::expected<std::string, error::Error> Secrets::reserved_password(std::string_view username) const {
  std::string given = env(username == "admin" ? kAdminPasswordEnv : kGuestPasswordEnv);
  if (!given.empty()) return given;
  std::string generated = kt_util::password::random_string(kGeneratedPasswordLength);
  if (auto stored = store(file_, username, generated); !stored) return std::unexpected(error::Error(stored.error()));
  kit::log::info(kTarget, "Generated a password for \"{}\"; it is in {}", username, file_.string());
  return generated;
}

std::string Secrets::default_registration_code() {
  std::string given = env(kRegistrationCodeEnv);
  if (!given.empty()) return given;
  // Rejection sampling over the uniform random-string alphabet keeps the letters uniform.
  std::string code;
  while (code.size() < 8)
    for (char c : kt_util::password::random_string(32))
      if (c >= 'a' && c <= 'z' && code.size() < 8) code += c;
  return code;
}

}  // namespace kt_app_lib::db
