// Reading application update packages: a zip archive whose comment names the maker
// and the build target, unpacked entry by entry.
//
// The reader takes the methods stored, deflate, bzip2 and zstd and checks each entry's
// CRC-32 and size while it is read. libzip does the first three; it has no zstd here,
// so those entries are read raw and decoded with libzstd. Encrypted entries and other
// methods cannot be read.
//
// An Archive is used by one thread at a time; it owns the open file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fs/fd.hpp"
#include "kit/record.hpp"

struct zip;

namespace common::fs::zip {

// The maker's name in every package comment (22 bytes).
inline constexpr std::string_view kVendorSigner = "kestrane-update-signer";
static_assert(kVendorSigner.size() == 22);

// The target triple of this build ("armv7-unknown-linux-musleabihf" on the instrument).
std::string_view target_triple();

// The archive comment: {"signer": ..., "triple": ...} (other members ignored), or the
// array of the two texts in this order; nothing but white space after it.
struct ApplicationUpdateZipComment {
  std::string signer;
  std::string triple;
  static constexpr auto kit_record() {
    return kit::record("ApplicationUpdateZipComment", kit::field("signer", &ApplicationUpdateZipComment::signer),
                       kit::field("triple", &ApplicationUpdateZipComment::triple));
  }
};

// One entry of the central directory.
struct Entry {
  std::string name;                      // as stored, '/'-separated
  std::optional<std::uint32_t> unix_mode;  // st_mode bits when made on a Unix host
  std::uint64_t size = 0;                // declared unpacked size
  std::uint16_t method = 0;
  bool encrypted = false;

  bool is_dir() const { return !name.empty() && name.back() == '/'; }
  bool is_symlink() const;
  // Neither a plain file nor a directory by its recorded mode (device, fifo, socket).
  bool is_special() const;
};

class Archive {
 public:
  // Opens and reads the central directory; kept open until the Archive goes.
  static std::expected<Archive, error::ZipError> open(const std::filesystem::path& path);
  // The same of a file already open for reading (as fs::beneath opens one); the Archive
  // takes the descriptor, which is closed on failure too.
  static std::expected<Archive, error::ZipError> open(UniqueFd fd);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // The raw comment bytes (empty when there is none).
  std::string comment() const;
  std::uint64_t size() const;
  std::expected<Entry, error::ZipError> entry(std::uint64_t index) const;

  // Writes the unpacked bytes of entry `index` to `fd`, at most `limit` bytes and never
  // more than the entry declares (more is an error, raised before the excess is
  // written), and checks its CRC-32 and size. Gives the number of bytes written.
  std::expected<std::uint64_t, error::ZipError> extract_to(std::uint64_t index, int fd, std::uint64_t limit) const;

 private:
  explicit Archive(::zip* archive) : archive_(archive) {}
  ::zip* archive_ = nullptr;
};

// The comment as a record, or why not.
std::expected<ApplicationUpdateZipComment, kit::Error> read_comment(std::string_view comment);

// Signer first, then the triple: a package with both wrong is InvalidSignature.
std::expected<void, update::AppUpdateError> is_valid_application_update(const Archive& archive,
                                                                        std::string_view triple);

}  // namespace common::fs::zip
