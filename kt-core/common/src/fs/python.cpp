/*
 * Stages a Python package archive in a temporary folder, in chunks. A caller clears the old file
 * first, which also creates the folder, then appends the bytes piece by piece; appending fails if
 * the folder cannot be opened. Both steps pass the name through package_file_path, so a name that
 * is not a single path component is refused before the disk is touched.
 */
#include "common/fs/python.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/fs/beneath.hpp"
#include "common/fs/files.hpp"

namespace common::fs::python {

// A slash would reach into another folder, and a NUL would cut the name short once it is passed on
// as a C string.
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
  // The entry is looked at and removed as it is, from the folder's descriptor: a link
  // goes as a link; a folder is refused as before.
  if (auto folder = beneath::open_folder(settings.python_package_temp_dir()); folder) {
    const std::string file = path->filename();
    if (auto there = metadata_at(folder->get(), file); there) {
      // The entry's own type is tested, so a link to a folder is not a folder here and is unlinked
      // below.
      if (there->is_dir()) return std::unexpected(io_error(Error::NotAFile));
      // ENOENT is accepted because the file may vanish between the look and the removal, and gone
      // is the result wanted.
      if (::unlinkat(folder->get(), file.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(io::Error::os(errno));
    }
  }
  (void)create_dir_all(settings.python_package_temp_dir());
  return {};
}

std::expected<void, error::Error> append_to_python_package_install_archive(const system::SystemSettings& settings,
                                                                           std::string_view name,
                                                                           std::string_view bytes) {
  auto path = package_file_path(settings, name);
  if (!path) return std::unexpected(path.error());
  auto folder = beneath::open_folder(settings.python_package_temp_dir());
  if (!folder) return std::unexpected(folder.error());
  if (auto r = beneath::append(folder->get(), path->filename(), bytes); !r) return std::unexpected(r.error());
  return {};
}

// Splits at the first "==": "foo==1.2" gives "foo" and "1.2", while "foo>=1.2" gives nullopt.
// Either half may be empty, and spaces are kept.
std::optional<std::pair<std::string, std::string>> parse_package_line(std::string_view line) {
  const auto at = line.find("==");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(line.substr(0, at), line.substr(at + 2));
}

}  // namespace common::fs::python
