#include "common/fs/python.hpp"

#include "common/fs/files.hpp"

namespace common::fs::python {

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<std::filesystem::path, error::Error> package_file_path(const system::SystemSettings& settings,
                                                                     std::string_view name) {
  if (!is_plain_file_name(name)) return std::unexpected(error::Error::custom("invalid package file name"));
  return settings.python_package_temp_dir() / std::string(name);
}

std::expected<void, error::Error> clear_and_create_python_package_install_archive(
    const system::SystemSettings& settings, std::string_view name) {
  auto path = package_file_path(settings, name);
  if (!path) return std::unexpected(path.error());
  if (auto r = delete_file(*path); !r) return std::unexpected(r.error());
  (void)create_dir_all(settings.python_package_temp_dir());
  return {};
}

std::expected<void, error::Error> append_to_python_package_install_archive(const system::SystemSettings& settings,
                                                                           std::string_view name,
                                                                           std::string_view bytes) {
  auto path = package_file_path(settings, name);
  if (!path) return std::unexpected(path.error());
  if (auto r = append_to_file(*path, bytes); !r) return std::unexpected(r.error());
  return {};
}

std::optional<std::pair<std::string, std::string>> parse_package_line(std::string_view line) {
  const auto at = line.find("==");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(line.substr(0, at), line.substr(at + 2));
}

}  // namespace common::fs::python
