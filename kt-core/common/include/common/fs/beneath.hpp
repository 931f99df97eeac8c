// Files in a folder that another account can write: a recipe's log folder and output
// folder (temp/<user>) and the shared library (local/lib). This program runs with more
// rights than whoever writes there, so each such folder is hostile ground: a name may be
// swapped for a link, a FIFO or a device node between any two calls.
//
// The one way in: the folder is opened once by its own path (the path, its folder
// included, is this program's: only what lies inside is the writer's), and every entry below it is
// reached from that descriptor without following a link at any component (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS; on a kernel without
// openat2 or in a sandbox that refuses it, one O_NOFOLLOW open per component, with the
// same answers). Entries are opened non-blocking and
// their kind is checked by fstat on the descriptor; size, times and bytes are then taken
// from that descriptor, and removals, renames and creations are made relative to a
// folder descriptor obtained the same way. A path is never checked and then used again
// by name.
//
// Errors: a link on the way fails with the OS error ELOOP (kind FilesystemLoop), an
// entry of the wrong kind (a socket included) with io_error(NotAFile) or
// io_error(NotADirectory), a relative path that is absolute, empty or holds ".." or a
// NUL byte with kind InvalidInput. Callers turn these into their own route's refusal;
// is_no_file() tells the ones that mean "no such file here".
//
// Every call blocks the calling thread for its file-system work and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/fd.hpp"
#include "common/fs/files.hpp"

namespace common::fs::beneath {

// The deepest a listing or a removal walks, and the most entries one listing reads.
inline constexpr std::uint32_t kMaxDepth = 32;
inline constexpr std::size_t kMaxEntries = 10'000;

// The components of `relative` ("." and empty ones dropped), or kind InvalidInput when it
// is absolute, names nothing, or holds ".." or a NUL byte.
std::expected<std::vector<std::string>, io::Error> components(const std::filesystem::path& relative);

// Opens the folder at `path` itself (read-only, non-blocking, close-on-exec). The path
// is trusted: this program made it, and no other account can rename what it names.
std::expected<UniqueFd, io::Error> open_folder(const std::filesystem::path& path);

enum class Kind : std::uint8_t { File, Directory };

// Opens the entry `relative` below the folder `dir` read-only and non-blocking, and
// requires it to be of `kind` (checked on the descriptor). A FIFO or device node in a
// file's place is opened without waiting and refused.
std::expected<UniqueFd, io::Error> open(int dir, const std::filesystem::path& relative, Kind kind);

// As open(), with the components already split (see components()); each must be one
// plain name (no "/", NUL, "." or ".."), else kind InvalidInput. No parts: `dir` itself.
std::expected<UniqueFd, io::Error> open(int dir, const std::vector<std::string>& parts, Kind kind);

// Whether `e`, from open() or parent(), means there is no entry of the kind asked for:
// nothing there, a link on the way or in its place, a name that climbs out, or an entry
// of another kind (a FIFO, socket or device node in a file's place).
bool is_no_file(const io::Error& e);

// The names in the open folder `dir` ("." and ".." left out), at most `cap` of them, in
// listing order; read from a descriptor of its own, so `dir` keeps its offset.
std::expected<std::vector<std::string>, io::Error> names(int dir, std::size_t cap = kMaxEntries);

// Size, type and modification time of an open descriptor.
std::expected<Metadata, io::Error> stat(int fd);

// At most `limit` bytes of the open file from byte `position` (fewer at its end).
std::expected<std::string, io::Error> read(int fd, std::uint64_t position, std::uint64_t limit);

// The folder that holds the entry `relative` (opened as open() does) and the entry's own
// name: for unlinkat, renameat and creating. With `create`, missing folders on the way
// are made (mkdirat, kDirMode) and then opened like the others.
struct Parent {
  UniqueFd dir;
  std::string name;
};
std::expected<Parent, io::Error> parent(int dir, const std::filesystem::path& relative, bool create = false);

// Removes the entry `name` of `dir` as it is: a file, a link (never what it names) or a
// special file by unlinkat; a folder with everything below it, walking at most kMaxDepth
// levels at a time (deeper folders are first moved up into the folder being removed, so
// no chain is too deep and no more than kMaxDepth descriptors are open). Nothing there is
// success. The walk takes a bounded number of passes over the whole removal: a writer
// refilling the folder as fast as it is emptied ends it with ENOTEMPTY, and a folder on
// the way that cannot be opened (EMFILE, EACCES) ends it with that error.
std::expected<void, io::Error> remove(int dir, const std::string& name);

// As remove(), for the entry `path` names inside a folder this program trusts (as in
// open_folder()): what lies below it is walked from descriptors, never by name. A path
// without a folder part (a bare name) is kind InvalidInput; a missing folder is success.
std::expected<void, io::Error> remove_entry(const std::filesystem::path& path);

// Removes everything inside the folder `dir`, which stays; bounded as remove() is.
std::expected<void, io::Error> remove_contents(int dir);

// A new regular file `name` in `dir`, write-only: O_CREAT | O_EXCL | O_NOFOLLOW, so it is
// never an entry that was there before (a link, a FIFO, someone else's file).
std::expected<UniqueFd, io::Error> create(int dir, const std::string& name, unsigned mode = kFileMode);

// Appends all of `bytes` to the regular file `name` of `dir`, made (`mode`) when missing,
// and closes it checked. A link in its place fails with ELOOP; a FIFO, socket or device
// node with io_error(NotAFile), without waiting; a file that has another name too
// (a hard link) with kind InvalidData, so nothing is written to a file elsewhere.
std::expected<void, io::Error> append(int dir, const std::string& name, std::string_view bytes,
                                      unsigned mode = kFileMode);

// The regular file `name` of `dir` opened write-only and emptied, or made new (as
// create()) when there is none. A link in its place fails with ELOOP; a FIFO, socket or
// device node with io_error(NotAFile), without waiting for a reader; a file that has
// another name too (a hard link to a file elsewhere) is not emptied: the name is
// unlinked and a new file made in its place.
std::expected<UniqueFd, io::Error> rewrite(int dir, const std::string& name, unsigned mode = kFileMode);

// A name for a temporary entry beside others: "." + `stem` + "." + 16 random hex digits
// + ".part". Such names are left out of the listings shown to users and may be removed
// at start, when no writer of them runs.
std::string temporary_name(std::string_view stem);
bool is_temporary_name(std::string_view name);

// One entry of a listing: a regular file or a folder (with what it holds, when it lies
// within kMaxDepth levels). `name` is the entry's bytes as the folder holds them.
struct Entry {
  std::string name;
  Metadata meta;
  std::vector<Entry> children;
};

// What the folder `dir` holds, at most `depth` levels deep (1: its own entries only) and
// at most kMaxEntries entries in all, in listing order. Links, FIFOs, sockets and device
// nodes are left out; so is a sub-folder that cannot be opened or read (a folder at the
// depth limit is listed without children). Only the folder `dir`
// itself failing to be read is an error: whatever one sub-folder holds, the rest is
// answered.
std::expected<std::vector<Entry>, io::Error> list(int dir, std::uint32_t depth = kMaxDepth);

// Tests only: with `on`, entries are reached by the walk of one O_NOFOLLOW open per
// component, as on a kernel without openat2; with it off, openat2 is tried again.
void use_walk_for_tests(bool on);

}  // namespace common::fs::beneath
