// The file helpers of the host side: deleting folders, copying the front end of an
// update, reading an open file, listing a folder's files, and the
// folder tree shown to users with its pruning. Together with write_to_file, delete_file
// and replace_file (common/system/fs.hpp) they make up common::fs.
//
// Every helper blocks the calling thread for its file-system work and keeps no state.
// What they create is never writable by other users (files 0644, folders 0755, less the
// umask): recipes, the package installer and the relaunch run, as root, what these
// folders hold.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/io.hpp"
#include "common/system/fs.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kit/time_serde.hpp"

// Paths as text: read from a string, written as their text.
template <>
struct kit::Codec<std::filesystem::path> {
  static Status read(const Value& v, std::filesystem::path& out) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "path string"));
    out = std::filesystem::path(v.as_string());
    return {};
  }
  static Value write(const std::filesystem::path& p);
  static void debug(std::string& out, const std::filesystem::path& p);
};

namespace common::fs {

inline constexpr unsigned kFileMode = 0644;
inline constexpr unsigned kDirMode = 0755;

// The helpers' own failure kinds. They never travel alone: io_error() wraps one in an I/O
// error of kind Other whose text is the variant's name ("NotADirectory").
enum class Error : std::uint8_t { NotADirectory, DoesNotExist, NotAFile };
std::string_view error_name(Error e);
io::Error io_error(Error e);

// What the helpers read of a file-system entry.
struct Metadata {
  enum class Type : std::uint8_t { File, Directory, Symlink, Other };
  Type type = Type::Other;
  std::uint64_t size = 0;
  kit::time::Instant modified;

  bool is_file() const { return type == Type::File; }
  bool is_dir() const { return type == Type::Directory; }
};
// The entry at `path` with symbolic links followed, or the link itself.
std::expected<Metadata, io::Error> metadata(const std::filesystem::path& path);
std::expected<Metadata, io::Error> symlink_metadata(const std::filesystem::path& path);
// The entry open at `fd`; the entry `name` of the folder open at `dir`, a link as itself.
std::expected<Metadata, io::Error> metadata_of(int fd);
std::expected<Metadata, io::Error> metadata_at(int dir, const std::string& name);

// The bytes an unprivileged writer may still use on the file system that holds `path`,
// or, when `path` does not exist yet, its nearest existing ancestor.
std::expected<std::uint64_t, io::Error> available_space(const std::filesystem::path& path);

// The absolute path of an existing entry with every link, "." and ".." resolved.
std::expected<std::filesystem::path, io::Error> canonicalize(const std::filesystem::path& path);

// Whether `inner` is `base` or lies below it, component by component (both absolute and
// normal, as canonicalize() gives them; a trailing separator of `base` does not count).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& base);

// Creates `dir` and its missing ancestors with `mode`; folders that exist keep theirs.
std::expected<void, io::Error> create_dir_all(const std::filesystem::path& dir, unsigned mode = kDirMode);

// The last component of `path` (trailing separators ignored), bytes that are not UTF-8
// replaced by U+FFFD; empty when the path has none ("/", "..").
std::string file_name_lossy(const std::filesystem::path& path);

// One regular file of a folder listing. Written {name, timestamp, path, user_id}.
struct FileInfo {
  std::string name;
  kit::time::Instant timestamp;  // last modification
  std::filesystem::path path;    // canonical, absolute
  std::optional<std::string> user_id;

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
  static constexpr auto kit_record() {
    return kit::record("FileInfo", kit::field("name", &FileInfo::name), kit::field("timestamp", &FileInfo::timestamp),
                       kit::field("path", &FileInfo::path), kit::field("user_id", &FileInfo::user_id));
  }
};

// One node of a folder tree: a file (no children) or a folder (children, possibly none,
// in listing order). A folder's timestamp is the time the tree was built.
struct DirectoryInfo {
  std::string name;
  kit::time::Instant timestamp;
  std::filesystem::path path;  // as listed, not canonicalised
  std::optional<std::string> user_id;
  std::optional<std::vector<DirectoryInfo>> children;

  friend bool operator==(const DirectoryInfo&, const DirectoryInfo&) = default;
  static constexpr auto kit_record() {
    return kit::record("DirectoryInfo", kit::field("name", &DirectoryInfo::name),
                       kit::field("timestamp", &DirectoryInfo::timestamp),
                       kit::field("path", &DirectoryInfo::path), kit::field("user_id", &DirectoryInfo::user_id),
                       kit::field("children", &DirectoryInfo::children));
  }
};

// A path is written as its text. A path that is not UTF-8 cannot be shown faithfully:
// check before writing; the plain writer would show it with replacement characters.
// Fails with "path contains invalid UTF-8 characters".
std::expected<void, kit::Error> check_utf8_paths(const DirectoryInfo& tree);
std::expected<void, kit::Error> check_utf8_paths(const FileInfo& file);
// The checked JSON text of a tree.
std::expected<std::string, kit::Error> to_json(const DirectoryInfo& tree);

// What delete_dir does with an entry that is not a folder.
enum class IfNotDir : std::uint8_t {
  // Fails with NotADirectory. The entry is judged with links followed: nothing readable
  // behind it (a dangling link included) is success and stays, a link to a folder is
  // removed as a link.
  Refuse,
  // Removed as it is, links never followed: a file, a link, a dangling link. For
  // clearing a name the caller owns whatever it holds (an interrupted copy's leftovers).
  Remove,
};

// Nothing at `path` (its metadata cannot be read) is success; a folder is removed with
// everything below it (links inside are removed, never followed); anything else as
// `other` says.
std::expected<void, io::Error> delete_dir(const std::filesystem::path& path, IfNotDir other = IfNotDir::Refuse);

// Flushes a folder's entries (new names, renames) to disk.
std::expected<void, io::Error> sync_dir(const std::filesystem::path& dir);

// How copy_tree treats the destination.
enum class CopyInto : std::uint8_t {
  // `to` must not exist (AlreadyExists otherwise): every folder and file is made new, so
  // nothing planted there beforehand is written through. Folders are made 0700 and get
  // their source's permission bits once filled. On failure the partial copy is removed.
  New,
  // `to` and folders below it may exist (missing ones are made 0755 less the umask, with
  // their ancestors); files of the same name are replaced, everything else stays. On
  // failure what was copied so far stays.
  Merge,
};

// Copies a tree of folders and regular files from `from` to `to`; files keep their
// permission bits, and every file and folder written is flushed to disk. Links and
// other kinds of entry are refused, never followed (kind InvalidData: "link in the
// update: <path>", "not a regular file: <path>"; a `from` that is no folder: "not a
// directory: <path>"): following one would put whatever it names on the host into the
// copy.
std::expected<void, io::Error> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                                         CopyInto into);
// The same for the folder `name` of the open folder `dir`, which others may write (the
// staged update): it and everything below it are reached from descriptors without
// following a link (fs::beneath), and their kind is checked on the opened descriptor.
// `shown` names the folder in messages. Both forms refuse (kind InvalidData) a folder
// holding more than beneath::kMaxEntries entries or lying more than beneath::kMaxDepth
// levels down, rather than copying part of the tree.
std::expected<void, io::Error> copy_tree(int dir, const std::string& name, const std::filesystem::path& shown,
                                         const std::filesystem::path& to, CopyInto into);

// Copies the front end of an unpacked update: the folder "static" directly in `source`
// (and nothing else) into `destination`/static, replacing files of the same name and
// leaving the rest of the destination alone. Files keep their permission bits.
// A source that is missing fails with DoesNotExist, one that is no folder with
// NotADirectory; an existing destination, unless allowed, with kind AlreadyExists. A
// symbolic link inside the copied tree is refused (kind Other): it could pull any host
// file into the web root.
std::expected<void, io::Error> copy_dir(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        bool allow_existing);

// The whole text of a file and its name.
struct FileContent {
  std::string content;
  std::string filename;
};
// Of a file already open at `fd` (as fs::beneath opens one), named by `path`: its bytes
// up to the size it has when this begins (what is appended meanwhile is not read).
std::expected<FileContent, error::Error> read_file_content_and_filename(int fd, const std::filesystem::path& path);

// One row per regular file directly in `dir` (links, folders and special files skipped),
// in listing order, each carrying `user_id`, its path the canonical path of `dir` and
// the file's name. `dir` may be written by others: it is read as fs::beneath::list reads
// a folder (at most kMaxEntries entries). Only `dir` failing to be read is an error.
std::expected<std::vector<FileInfo>, error::Error> find_files_in_directory(const std::filesystem::path& dir,
                                                                           std::optional<std::string> user_id);

// The tree below `dir`: folders and regular files in listing order; links and other
// entries left out. The timestamp of every folder is the time of this call
// (kit::time::now_ms). `dir` may be written by others: it is walked as
// fs::beneath::list walks a folder (at most kMaxDepth levels and kMaxEntries entries, a
// sub-folder that cannot be read left out). Only `dir` failing to be read is an error.
std::expected<DirectoryInfo, error::Error> get_directory_hierarchy(const std::filesystem::path& dir);

// `tree` without the entries (files or folders, with all they hold) whose extension, with
// its dot (".pyc"), is one of `extensions` or whose name is one of `names`.
DirectoryInfo filter_directory_info(DirectoryInfo tree, const std::vector<std::string>& extensions,
                                    const std::vector<std::string>& names);

}  // namespace common::fs
