#include "common/system/confine.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/landlock.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/fs/fd.hpp"
#include "common/fs/files.hpp"
#include "kit/log.hpp"

namespace common::system {

namespace stdfs = std::filesystem;

namespace {

// The system calls that change a process's account by 32-bit ids (the older ones take
// 16-bit ids where both exist, as on 32-bit ARM).
#ifdef SYS_setresuid32
constexpr long kSetGroups = SYS_setgroups32;
constexpr long kSetResGid = SYS_setresgid32;
constexpr long kSetResUid = SYS_setresuid32;
#else
constexpr long kSetGroups = SYS_setgroups;
constexpr long kSetResGid = SYS_setresgid;
constexpr long kSetResUid = SYS_setresuid;
#endif

constexpr std::string_view kConfineLogTarget = "common::system::confine";

// Rights by Landlock ABI; named here because the build host's headers may predate them.
constexpr std::uint64_t kAccessAbi1 = (std::uint64_t{1} << 13) - 1;
constexpr std::uint64_t kAccessRefer = std::uint64_t{1} << 13;     // ABI 2
constexpr std::uint64_t kAccessTruncate = std::uint64_t{1} << 14;  // ABI 3
constexpr std::uint64_t kAccessIoctlDev = std::uint64_t{1} << 15;  // ABI 5
constexpr std::uint64_t kNetBindTcp = std::uint64_t{1} << 0;        // ABI 4
constexpr std::uint64_t kScopeAbstractUnixSocket = std::uint64_t{1} << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = std::uint64_t{1} << 1;              // ABI 6
constexpr std::uint64_t kReadOnly =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// The rights a rule on a file (not a folder) may carry.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | kAccessTruncate | kAccessIoctlDev;

// Outside the hidden paths these stay writable; everything else is read-only.
constexpr std::string_view kWritableSystemFolders[] = {"/tmp", "/var/tmp", "/dev"};

// The kernel reads as much of this as the size passed says; later fields must be zero
// for a kernel that does not know them.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

std::uint64_t handled_rights(int abi) {
  std::uint64_t rights = kAccessAbi1;
  if (abi >= 2) rights |= kAccessRefer;
  if (abi >= 3) rights |= kAccessTruncate;
  if (abi >= 5) rights |= kAccessIoctlDev;
  return rights;
}

using fs::lies_within;

bool lies_strictly_within(const stdfs::path& inner, const stdfs::path& base) {
  return inner != base && lies_within(inner, base);
}

bool lies_within_any(const stdfs::path& p, const std::vector<stdfs::path>& bases) {
  return std::ranges::any_of(bases, [&](const stdfs::path& b) { return lies_within(p, b); });
}

// Each path resolved (links followed); a path that does not exist hides nothing.
std::vector<stdfs::path> resolve_existing_paths(const std::vector<stdfs::path>& paths) {
  std::vector<stdfs::path> out;
  for (const auto& p : paths) {
    std::error_code ec;
    auto resolved = stdfs::canonical(p, ec);
    if (!ec && std::ranges::find(out, resolved) == out.end()) out.push_back(std::move(resolved));
  }
  return out;
}

bool is_folder(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int write_proc_file(const char* path, const std::string& text) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return error;
}

}  // namespace

namespace detail {

struct PreparedConfinement {
  ConfinementMechanism mechanism = ConfinementMechanism::None;
  std::optional<RunAs> run_as;
  bool pid_namespace = false;
  // Without a PID namespace, as root: a /proc of the run's own that shows only the
  // processes its account may trace.
  bool private_proc = false;
  // Landlock: the finished ruleset.
  fs::UniqueFd ruleset;
  // Namespaces.
  bool user_namespace = false;
  std::string uid_map;
  std::string gid_map;
  std::vector<std::string> tmpfs_dirs;
  std::vector<std::string> made_dirs;  // inside the tmpfs, parents first
  std::vector<fs::UniqueFd> bind_sources;
  std::vector<std::string> bind_links;  // /proc/self/fd/<source>
  std::vector<std::string> bind_targets;
  // Per bind: 0, or the flags of the read-only remount that follows it (the source's own
  // mount flags kept, which a user namespace may not drop).
  std::vector<unsigned long> read_only_remounts;
  std::string placeholder;
  std::vector<std::string> hidden_files;
  // Whether the mount namespace of the run hides the folders as above (the namespaces
  // mechanism; under Landlock, the way a recipe account reaches its folders inside the
  // application root without any folder above them opened to others).
  bool hide_by_mounts = false;
  // The run's own scratch places (tmpfs with `scratch_options`), and under Landlock the
  // rights a rule on them carries.
  std::vector<std::string> scratch_dirs;
  std::string scratch_options;
  std::uint64_t scratch_rights = 0;
  // The kept folders, open, and their modes before the run, put back when it ends.
  std::vector<KeptMode> kept_modes;
};

void PreparedConfinementDeleter::operator()(PreparedConfinement* prepared) const { delete prepared; }

namespace {

class LandlockRules {
 public:
  LandlockRules(int fd, std::uint64_t handled) : fd_(fd), handled_(handled) {}

  // Adds `path` (not followed when it is a link) with `rights`; false when it could not
  // be added.
  bool add(const stdfs::path& path, std::uint64_t rights) const {
    fs::UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    if (!target.valid()) return false;
    struct stat st {};
    if (::fstat(target.get(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights & handled_ & (S_ISDIR(st.st_mode) ? ~std::uint64_t{0} : kFileRights);
    rule.parent_fd = target.get();
    return ::syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  }

 private:
  int fd_;
  std::uint64_t handled_;
};

// Allows every entry of `dir` except the hidden ones; an entry on the way to a hidden
// path is walked in turn instead. Links are left out: what they lead to is reached by
// its own path, which is checked where it lies.
void allow_around(const LandlockRules& rules, const stdfs::path& dir, const std::vector<stdfs::path>& hidden,
                  std::uint64_t writable) {
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& entry = it->path();
    if (std::ranges::find(hidden, entry) != hidden.end()) continue;
    const bool on_the_way = std::ranges::any_of(hidden, [&](const stdfs::path& h) { return lies_strictly_within(h, entry); });
    std::error_code link_ec;
    if (it->is_symlink(link_ec) || link_ec) continue;
    if (on_the_way) {
      allow_around(rules, entry, hidden, writable);
      continue;
    }
    const bool write = std::ranges::any_of(kWritableSystemFolders, [&](std::string_view w) {
      return lies_within(entry, stdfs::path(w));
    });
    (void)rules.add(entry, write ? writable : kReadOnly);  // one that vanished is simply not reachable
  }
}

std::expected<void, io::Error> prepare_landlock(PreparedConfinement& out, const std::vector<stdfs::path>& hidden,
                                                const std::vector<stdfs::path>& kept,
                                                const std::vector<stdfs::path>& read_only) {
  const int abi = landlock_abi();
  if (abi < 1) return std::unexpected(io::Error::custom(io::ErrorKind::Unsupported, "Landlock is not offered"));
  // Binding is handled and never allowed: connecting stays free (the recipe port).
  const RulesetAttr attr{handled_rights(abi), abi >= 4 ? kNetBindTcp : 0,
                         abi >= 6 ? (kScopeAbstractUnixSocket | kScopeSignal) : 0};
  out.ruleset.reset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!out.ruleset.valid()) return std::unexpected(io::Error::os(errno));
  const LandlockRules rules(out.ruleset.get(), attr.handled_access_fs);
  allow_around(rules, "/", hidden, attr.handled_access_fs);
  for (std::string_view folder : kWritableSystemFolders) {
    const stdfs::path w(folder);
    const bool walked = std::ranges::any_of(hidden, [&](const stdfs::path& h) { return lies_within(h, w); });
    if (!walked && !lies_within_any(w, hidden)) (void)rules.add(w, attr.handled_access_fs);
  }
  for (const auto& k : kept)
    if (!rules.add(k, attr.handled_access_fs)) return std::unexpected(io::Error::os(errno ? errno : EINVAL));
  for (const auto& r : read_only)
    if (!rules.add(r, kReadOnly)) return std::unexpected(io::Error::os(errno ? errno : EINVAL));
  return {};
}

// The flags a read-only bind remount of `folder` must carry: its mount's own, which a
// remount in a user namespace may not drop.
unsigned long read_only_remount_flags(const stdfs::path& folder) {
  unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return flags;
  if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

std::expected<void, io::Error> prepare_namespaces(PreparedConfinement& out, const std::vector<stdfs::path>& hidden,
                                                  const std::vector<stdfs::path>& kept,
                                                  const std::vector<stdfs::path>& read_only) {
  // Outermost first: a hidden path inside another hidden folder is hidden with it.
  std::vector<stdfs::path> dirs;
  std::vector<stdfs::path> files;
  for (const auto& h : hidden) {
    if (std::ranges::any_of(hidden, [&](const stdfs::path& other) { return lies_strictly_within(h, other) && is_folder(other); }))
      continue;
    (is_folder(h) ? dirs : files).push_back(h);
  }
  if (!files.empty() && dirs.empty())
    return std::unexpected(io::Error::custom(io::ErrorKind::Unsupported, "a hidden file needs a hidden folder"));
  std::set<stdfs::path> made;
  std::vector<std::pair<stdfs::path, bool>> named;  // (folder, read-only)
  for (const auto& k : kept) named.emplace_back(k, false);
  for (const auto& r : read_only) named.emplace_back(r, true);
  for (const auto& d : dirs) {
    out.tmpfs_dirs.push_back(d.string());
    for (const auto& [k, ro] : named) {
      if (!lies_strictly_within(k, d)) continue;
      stdfs::path step = d;
      for (auto part = std::next(k.begin(), std::distance(d.begin(), d.end())); part != k.end(); ++part) {
        if (part->empty()) continue;
        step /= *part;
        if (made.insert(step).second) out.made_dirs.push_back(step.string());
      }
      fs::UniqueFd source(::open(k.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!source.valid()) return std::unexpected(io::Error::os(errno));
      out.bind_links.push_back(fmt::format("/proc/self/fd/{}", source.get()));
      out.bind_targets.push_back(k.string());
      out.bind_sources.push_back(std::move(source));
      out.read_only_remounts.push_back(ro ? read_only_remount_flags(k) : 0);
    }
  }
  if (!dirs.empty()) out.placeholder = (dirs.front() / ".hidden").string();
  for (const auto& f : files) out.hidden_files.push_back(f.string());
  out.hide_by_mounts = true;
  return {};
}

// Each kept folder, opened (not through a link in its place) and its mode noted: the
// run may change the mode of a folder it owns, and gets it back as it was, never
// writable by group or others, when it ends (spawn.cpp). The descriptor is the one the
// folder is handed over and put back through: it is never looked up by name again.
std::expected<std::vector<KeptMode>, io::Error> open_kept(const std::vector<stdfs::path>& kept) {
  std::vector<KeptMode> out;
  for (const auto& k : kept) {
    fs::UniqueFd fd(::open(k.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(io::Error::os(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io::Error::os(errno));
    out.push_back(KeptMode{std::move(fd), static_cast<mode_t>(st.st_mode & 07777 & ~mode_t{S_IWGRP | S_IWOTH})});
  }
  return out;
}

// The kept folders are reached by the child under the account it drops to, which owns
// them; the read-only ones stay the program's. With `widen` (no mount namespace of the
// run to reach them by), the way to them is opened: the folders above them inside a
// hidden one become passable (o+x) for every account.
std::expected<void, io::Error> hand_over(const RunAs& run_as, const std::vector<stdfs::path>& hidden,
                                         const std::vector<KeptMode>& kept_open, const std::vector<stdfs::path>& kept,
                                         const std::vector<stdfs::path>& read_only, bool widen) {
  for (const auto& k : kept_open)
    if (::fchown(k.fd.get(), run_as.uid, run_as.gid) != 0) return std::unexpected(io::Error::os(errno));
  if (!widen) return {};
  std::vector<stdfs::path> named = kept;
  named.insert(named.end(), read_only.begin(), read_only.end());
  for (const auto& k : named) {
    for (stdfs::path up = k.parent_path(); lies_within_any(up, hidden); up = up.parent_path()) {
      struct stat st {};
      if (::stat(up.c_str(), &st) != 0) return std::unexpected(io::Error::os(errno));
      // Passable, not listable: what lies there is still the hidden part's.
      if ((st.st_mode & S_IXOTH) == 0 && ::chmod(up.c_str(), (st.st_mode & 07777) | S_IXOTH) != 0)
        return std::unexpected(io::Error::os(errno));
      if (up == up.root_path()) break;
    }
  }
  return {};
}

// The places a run writes for scratch, its own where it has a mount namespace: a
// tmpfs of `size` each, sticky and writable by all as the host's are. One that holds a
// folder the run keeps or reads (an application root below /var/tmp) stays the host's,
// as its own tmpfs would hide that folder; one that holds only what the run may not
// reach (this program, below /tmp) gets its tmpfs, which hides that all the more.
constexpr std::string_view kScratchFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};

void prepare_scratch(PreparedConfinement& out, std::uint64_t size, const std::vector<stdfs::path>& kept,
                     const std::vector<stdfs::path>& read_only) {
  for (std::string_view name : kScratchFolders) {
    std::error_code ec;
    const auto place = stdfs::canonical(stdfs::path(name), ec);
    if (ec || !is_folder(place)) continue;
    const auto holds = [&](const std::vector<stdfs::path>& paths) {
      return std::ranges::any_of(paths, [&](const stdfs::path& p) { return lies_within(p, place); });
    };
    if (holds(kept) || holds(read_only)) continue;
    out.scratch_dirs.push_back(place.string());
  }
  out.scratch_options = fmt::format("mode=1777,size={}k", std::max<std::uint64_t>(size / 1024, 1));
  if (out.ruleset.valid()) out.scratch_rights = handled_rights(landlock_abi());
}

// Mounts the run's scratch places, in its mount namespace. Under Landlock each gets a
// rule of its own: the host's rules name the folders below these mounts.
int mount_scratch(const PreparedConfinement& p) noexcept {
  for (const auto& d : p.scratch_dirs) {
    if (::mount("tmpfs", d.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, p.scratch_options.c_str()) != 0) return errno;
    if (!p.ruleset.valid()) continue;
    const int fd = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = p.scratch_rights;
    rule.parent_fd = fd;
    const long added = ::syscall(SYS_landlock_add_rule, p.ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int error = added == 0 ? 0 : errno;
    ::close(fd);
    if (error != 0) return error;
  }
  return 0;
}

}  // namespace

std::expected<PreparedConfinementPtr, io::Error> prepare(const Confinement& confinement) {
  PreparedConfinementPtr out(new PreparedConfinement);
  out->mechanism = confinement.mechanism;
  out->pid_namespace = confinement.own_pid_namespace;
  if (::geteuid() == 0) out->run_as = confinement.run_as;
  const auto hidden = resolve_existing_paths(confinement.hidden);
  const auto resolve_all = [](const std::vector<stdfs::path>& given) -> std::expected<std::vector<stdfs::path>, io::Error> {
    std::vector<stdfs::path> resolved_all;
    for (const auto& k : given) {
      auto resolved = fs::canonicalize(k);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      resolved_all.push_back(std::move(*resolved));
    }
    return resolved_all;
  };
  auto kept = resolve_all(confinement.kept);
  if (!kept) return std::unexpected(kept.error());
  auto read_only = resolve_all(confinement.read_only);
  if (!read_only) return std::unexpected(read_only.error());
  auto kept_open = open_kept(*kept);
  if (!kept_open) return std::unexpected(kept_open.error());
  // A recipe account reaches its folders inside the application root through the mount
  // namespace of its run where it has one: the hidden folders are tmpfs there, with
  // only the named folders bound back.
  const bool mounts = confinement.mechanism != ConfinementMechanism::None &&
                      (out->pid_namespace || confinement.mechanism == ConfinementMechanism::Namespaces);
  if (out->run_as) {
    if (auto given = hand_over(*out->run_as, hidden, *kept_open, *kept, *read_only, !mounts); !given)
      return std::unexpected(given.error());
  }
  out->kept_modes = std::move(*kept_open);
  // The host's /proc shows every process's command line (a recipe's code) to everyone;
  // only root may mount another one for the host's PID namespace.
  out->private_proc = !out->pid_namespace && out->run_as.has_value();
  // A namespace of any kind needs a user namespace to an unprivileged program.
  out->user_namespace = ::geteuid() != 0 && (out->pid_namespace || out->mechanism == ConfinementMechanism::Namespaces);
  if (out->user_namespace) {
    out->uid_map = fmt::format("{0} {0} 1\n", ::geteuid());
    out->gid_map = fmt::format("{0} {0} 1\n", ::getegid());
  }
  std::expected<void, io::Error> made;
  switch (confinement.mechanism) {
    case ConfinementMechanism::None: break;
    case ConfinementMechanism::Landlock:
      made = prepare_landlock(*out, hidden, *kept, *read_only);
      if (made && mounts && out->run_as) made = prepare_namespaces(*out, hidden, *kept, *read_only);
      break;
    case ConfinementMechanism::Namespaces: made = prepare_namespaces(*out, hidden, *kept, *read_only); break;
  }
  if (!made) return std::unexpected(made.error());
  // After the ruleset, whose rights the scratch places' rules carry.
  if (mounts && confinement.scratch_size) prepare_scratch(*out, *confinement.scratch_size, *kept, *read_only);
  return out;
}

namespace {

// The user namespace's maps (when there is one), then the mounts of the new mount
// namespace: with a PID namespace (or, without one, as root) its own /proc, with the
// namespaces mechanism the hidden folders.
int set_up_namespaces(const PreparedConfinement& p) noexcept {
  if (p.user_namespace) {
    // The maps are written through /proc/self, which only a dumpable process owns (this
    // program may have made itself undumpable; exec sets it again for the recipe).
    if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
    if (int e = write_proc_file("/proc/self/setgroups", "deny"); e != 0) return e;
    if (int e = write_proc_file("/proc/self/uid_map", p.uid_map); e != 0) return e;
    if (int e = write_proc_file("/proc/self/gid_map", p.gid_map); e != 0) return e;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (p.hide_by_mounts) {
    // The folders are opened again inside the new namespace (a descriptor from before
    // names a mount of the old one, which cannot be bound here) over the numbers the
    // links were written for, before the tmpfs hides them.
    for (std::size_t i = 0; i < p.bind_sources.size(); ++i) {
      const int fd = ::open(p.bind_targets[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return errno;
      if (::dup3(fd, p.bind_sources[i].get(), O_CLOEXEC) < 0) return errno;
      ::close(fd);
    }
    for (const auto& d : p.tmpfs_dirs)
      if (::mount("tmpfs", d.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") != 0) return errno;
    for (const auto& d : p.made_dirs)
      if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    for (std::size_t i = 0; i < p.bind_links.size(); ++i) {
      if (::mount(p.bind_links[i].c_str(), p.bind_targets[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return errno;
      if (p.read_only_remounts[i] != 0 &&
          ::mount(nullptr, p.bind_targets[i].c_str(), nullptr, p.read_only_remounts[i], nullptr) != 0)
        return errno;
    }
    if (!p.placeholder.empty()) {
      const int fd = ::open(p.placeholder.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
      if (fd < 0) return errno;
      ::close(fd);
    }
    for (const auto& f : p.hidden_files)
      if (::mount(p.placeholder.c_str(), f.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
    // Read-only once furnished: in a user namespace the recipe would own the tmpfs.
    for (const auto& d : p.tmpfs_dirs)
      if (::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
        return errno;
  }
  if (int e = mount_scratch(p); e != 0) return e;
  // Mounted by pid 1 of the new PID namespace, /proc shows that namespace's processes
  // only. Without one, a /proc of the run's own hides every process its account may not
  // trace (other accounts' recipes, this program), command lines included; a kernel
  // before 5.8 knows no such private /proc (it would change the host's), and the run then
  // keeps the host's. A recipe cannot take it away: it has no capability, and Landlock
  // forbids unmounting.
  if (p.private_proc &&
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0)
    return 0;
  if (p.pid_namespace || p.private_proc) {
    if (p.pid_namespace && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      return errno;
    // The rules name the host's /proc; this one is another mount, readable as that was.
    if (p.ruleset.valid()) {
      const int proc = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (proc < 0) return errno;
      landlock_path_beneath_attr rule{};
      rule.allowed_access = kReadOnly;
      rule.parent_fd = proc;
      const long added = ::syscall(SYS_landlock_add_rule, p.ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
      const int error = added == 0 ? 0 : errno;
      ::close(proc);
      if (error != 0) return error;
    }
  }
  return 0;
}

}  // namespace

int restrict_in_child(const PreparedConfinement& p) noexcept {
  // The account is changed by the system calls themselves, which change this process
  // alone. The C library's wrappers change every thread of a threaded program in turn,
  // and in a child made by clone_process (which skips the library's fork handlers) they
  // would wait forever for a thread that was being made or ended at the clone.
  if (p.run_as) {
    if (::syscall(kSetGroups, 0, nullptr) != 0) return errno;
    if (::syscall(kSetResGid, p.run_as->gid, p.run_as->gid, p.run_as->gid) != 0) return errno;
    if (::syscall(kSetResUid, p.run_as->uid, p.run_as->uid, p.run_as->uid) != 0) return errno;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (p.mechanism == ConfinementMechanism::Landlock &&
      ::syscall(SYS_landlock_restrict_self, p.ruleset.get(), 0) != 0)
    return errno;
  return 0;
}

int apply_in_child(const PreparedConfinement& p) noexcept {
  if (p.mechanism == ConfinementMechanism::Namespaces) {
    if (::unshare(CLONE_NEWNS | (p.user_namespace ? CLONE_NEWUSER : 0)) != 0) return errno;
    if (int e = set_up_namespaces(p); e != 0) return e;
  } else if (p.private_proc && ::unshare(CLONE_NEWNS) == 0) {
    // As the private /proc itself, the mount namespace it needs is taken where the host
    // offers one: a run without keeps the host's /proc.
    if (int e = set_up_namespaces(p); e != 0) return e;
  }
  return restrict_in_child(p);
}

bool own_pid_namespace(const PreparedConfinement& p) { return p.pid_namespace; }

int namespace_clone_flags(const PreparedConfinement& p) {
  return CLONE_NEWPID | CLONE_NEWNS | (p.user_namespace ? CLONE_NEWUSER : 0);
}

int enter_in_init(const PreparedConfinement& p) noexcept { return set_up_namespaces(p); }

int kept_descriptor(const PreparedConfinement& p) { return p.ruleset.valid() ? p.ruleset.get() : -1; }

std::vector<KeptMode> take_kept_modes(PreparedConfinement& p) { return std::exchange(p.kept_modes, {}); }

void put_back_modes(const std::vector<KeptMode>& kept) {
  for (const auto& k : kept) {
    struct stat st {};
    if (::fstat(k.fd.get(), &st) == 0 && (st.st_mode & 07777) != k.mode) (void)::fchmod(k.fd.get(), k.mode);
  }
}

pid_t clone_process(int flags) noexcept {
  // As fork(2), without the library's fork handlers (the caller is a forked child of a
  // threaded program, or sets up one with async-signal-safe calls only). With neither a
  // stack nor thread ids given, the argument order (which differs by architecture) does
  // not matter.
  return static_cast<pid_t>(::syscall(SYS_clone, static_cast<unsigned long>(flags) | SIGCHLD, nullptr, nullptr,
                                      nullptr, nullptr));
}

void exit_cloned(int status) noexcept {
  for (;;) ::syscall(SYS_exit_group, status);
}

}  // namespace detail

std::string_view to_text(ConfinementMechanism mechanism) {
  switch (mechanism) {
    case ConfinementMechanism::None: return "none";
    case ConfinementMechanism::Landlock: return "Landlock";
    case ConfinementMechanism::Namespaces: return "namespaces";
  }
  return "none";
}

bool confinement_offered(ConfinementMechanism mechanism) {
  switch (mechanism) {
    case ConfinementMechanism::None: return true;
    case ConfinementMechanism::Landlock: return landlock_abi() >= 1;
    case ConfinementMechanism::Namespaces: break;
  }
  // Tried in a child of its own, which touches nothing but its own namespaces.
  const int flags = CLONE_NEWNS | (::geteuid() != 0 ? CLONE_NEWUSER : 0);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(::unshare(flags) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int landlock_abi_version() { return landlock_abi(); }

bool pid_namespace_offered() {
  // Tried as a run would use it: pid 1 of a new PID namespace mounts its own /proc (which
  // a container may forbid) in a new mount namespace.
  detail::PreparedConfinement probe;
  probe.pid_namespace = true;
  probe.user_namespace = ::geteuid() != 0;
  if (probe.user_namespace) {
    probe.uid_map = fmt::format("{0} {0} 1\n", ::geteuid());
    probe.gid_map = fmt::format("{0} {0} 1\n", ::getegid());
  }
  const pid_t pid = detail::clone_process(detail::namespace_clone_flags(probe));
  if (pid < 0) return false;
  if (pid == 0) detail::exit_cloned(detail::enter_in_init(probe) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::expected<RunAs, io::Error> lookup_account(const std::string& name) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(hint > 0 ? hint : 16384));
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return std::unexpected(io::Error::os(rc));
  if (found == nullptr)
    return std::unexpected(io::Error::custom(io::ErrorKind::NotFound, fmt::format("no account named '{}'", name)));
  return RunAs{entry.pw_uid, entry.pw_gid};
}

namespace {

constexpr std::uint32_t kDefaultRecipeUidBase = 2'000'000'000;
// The ids a recipe account may not take: 65534 is nobody's, (uid_t)-1 means "none".
constexpr std::uint32_t kLastRecipeUid = 0xFFFFFFFEu;

}  // namespace

std::expected<ConfinementPolicy, io::Error> recipe_confinement_policy() {
  static const std::expected<ConfinementPolicy, io::Error> policy = []() -> std::expected<ConfinementPolicy, io::Error> {
    ConfinementPolicy out;
    if (confinement_offered(ConfinementMechanism::Landlock))
      out.mechanism = ConfinementMechanism::Landlock;
    else if (confinement_offered(ConfinementMechanism::Namespaces))
      out.mechanism = ConfinementMechanism::Namespaces;
    out.pid_namespace = pid_namespace_offered();
    if (::geteuid() != 0) return out;
    out.uid_base = kDefaultRecipeUidBase;
    if (const char* named = std::getenv("KT_RECIPE_UID_BASE"); named != nullptr && *named != '\0') {
      const std::string_view text(named);
      std::uint32_t base = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), base);
      if (ec != std::errc() || end != text.data() + text.size() || base == 0)
        return std::unexpected(io::Error::custom(
            io::ErrorKind::InvalidInput, fmt::format("KT_RECIPE_UID_BASE '{}' is not a user id above 0", text)));
      out.uid_base = base;
    }
    return out;
  }();
  return policy;
}

std::expected<std::optional<RunAs>, io::Error> recipe_account(const ConfinementPolicy& policy,
                                                              std::optional<std::uint32_t> account_number) {
  if (!policy.uid_base) return std::optional<RunAs>();
  const std::uint64_t id = std::uint64_t{*policy.uid_base} + (account_number ? std::uint64_t{*account_number} + 1 : 0);
  if (id > kLastRecipeUid || id == 65534)
    return std::unexpected(io::Error::custom(
        io::ErrorKind::InvalidInput,
        fmt::format("no recipe account for account {}: the id {} is out of range", account_number.value_or(0), id)));
  const auto uid = static_cast<uid_t>(id);
  return std::optional<RunAs>(RunAs{uid, static_cast<gid_t>(uid)});
}

void announce_recipe_confinement() {
  const auto policy = recipe_confinement_policy();
  if (!policy) {
    kit::log::error(kConfineLogTarget, "Recipes will not start: {}", policy.error().to_string());
    return;
  }
  if (policy->mechanism == ConfinementMechanism::Namespaces && !policy->uid_base &&
      ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    kit::log::warn(kConfineLogTarget, "Could not make this program undumpable: {}", io::Error::os(errno).to_string());
  const std::string as =
      policy->uid_base ? fmt::format(" as accounts of their own from {}", *policy->uid_base) : std::string();
  if (!policy->pid_namespace)
    kit::log::warn(kConfineLogTarget,
                   "Recipes share this host's process table: the kernel offers no PID namespace to this program, so "
                   "a process a recipe detaches from its run outlives the run's end");
  if (policy->mechanism == ConfinementMechanism::None) {
    kit::log::warn(kConfineLogTarget, "Recipes are not confined: the kernel offers neither Landlock nor user namespaces{}",
                   policy->uid_base ? fmt::format(" (they run{})", as) : std::string());
    return;
  }
  kit::log::info(kConfineLogTarget, "Recipes run confined by {}{}", to_text(policy->mechanism), as);
}

}  // namespace common::system
