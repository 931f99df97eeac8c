/*
 * Reads zip archives through libzip and unpacks single entries to a file descriptor. Archive owns
 * the libzip handle; entry() turns recorded metadata into an Entry, and extract_to() streams the
 * data through a Sink that enforces the limit, keeps the CRC and writes. Zstd entries are fetched
 * still compressed and decoded here, while other methods are left to libzip. The archive comment
 * is parsed as JSON, and its signer and triple decide whether the package is accepted as an
 * update.
 */
#include "common/fs/zip.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/system/fs.hpp"
#include "kit/serde.hpp"

namespace common::fs::zip {
namespace {

// The method number of zstd in the zip format; libzip 1.7 has no name for it.
constexpr std::uint16_t kMethodZstd = 93;
constexpr std::size_t kBufferSize = 64 * 1024;

error::ZipError zip_error(std::string text) { return error::ZipError{std::move(text)}; }

// The text belongs to the handle's last error, so fetch it before another call on the same
// archive.
std::string archive_error_text(::zip* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Counts, checks the limit and the CRC of what an entry unpacks to, and writes it.
class Sink {
 public:
  // Borrows both the descriptor and the name; the name must outlive the sink.
  Sink(int fd, std::uint64_t limit, const std::string& name) : fd_(fd), limit_(limit), name_(name) {}

  std::expected<void, error::ZipError> put(const char* data, std::size_t size) {
    // written_ never passes limit_, so the subtraction cannot wrap. With a limit of 10 and 8
    // written, 2 more bytes pass and 3 are refused before any of them is written.
    if (size > limit_ - written_) return std::unexpected(zip_error("entry too large: " + name_));
    written_ += size;
    crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
    if (auto r = write_all(fd_, std::string_view(data, size)); !r)
      return std::unexpected(zip_error("write failed: " + r.error().to_string()));
    return {};
  }

  // Compares only what the archive recorded; a missing size or CRC is not an error. It has to run
  // after the last put, since a short entry shows up only here.
  std::expected<std::uint64_t, error::ZipError> finish(const zip_stat_t& st) const {
    if ((st.valid & ZIP_STAT_SIZE) && written_ != st.size)
      return std::unexpected(zip_error("size mismatch in entry: " + name_));
    if ((st.valid & ZIP_STAT_CRC) && crc_ != st.crc)
      return std::unexpected(zip_error("CRC error in entry: " + name_));
    return written_;
  }

 private:
  int fd_;
  std::uint64_t limit_;
  const std::string& name_;
  std::uint64_t written_ = 0;
  // zlib's crc32 with a null buffer returns the starting value for a running checksum.
  uLong crc_ = ::crc32(0, nullptr, 0);
};

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

struct ZstdCloser {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

// Read errors are kept on the open entry, not on the archive, so archive_error_text would not show
// them.
std::expected<void, error::ZipError> read_failed(zip_file_t* file, const std::string& name) {
  return std::unexpected(zip_error(name + ": " + zip_error_strerror(zip_file_get_error(file))));
}

}  // namespace

// A triple set at build time wins over the ones chosen by processor. The result is compared as a
// whole string with the package's, so even the libc suffix has to match.
std::string_view target_triple() {
#if defined(KT_TARGET_TRIPLE)
  return KT_TARGET_TRIPLE;
#elif defined(__arm__)
  return "armv7-unknown-linux-musleabihf";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#elif defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__i386__)
  return "i686-unknown-linux-gnu";
#else
  return "unknown-unknown-linux-gnu";
#endif
}

bool Entry::is_symlink() const { return unix_mode && S_ISLNK(*unix_mode); }

bool Entry::is_special() const {
  if (!unix_mode || (*unix_mode & S_IFMT) == 0) return false;  // no type recorded: by its name
  return !S_ISREG(*unix_mode) && !S_ISDIR(*unix_mode);
}

namespace {
// libzip's text for the error code an open gave back.
error::ZipError zip_open_error(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // Copied before zip_error_fini, which may free the text.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return zip_error(std::move(text));
}
}  // namespace

std::expected<Archive, error::ZipError> Archive::open(const std::filesystem::path& path) {
  int code = 0;
  ::zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return std::unexpected(zip_open_error(code));
  return Archive(archive);
}

// Takes over the descriptor. If the open fails, libzip has not taken it and UniqueFd closes it on
// return; after success it must be released, or it would be closed twice.
std::expected<Archive, error::ZipError> Archive::open(UniqueFd fd) {
  int code = 0;
  ::zip* archive = zip_fdopen(fd.get(), 0, &code);
  if (archive == nullptr) return std::unexpected(zip_open_error(code));
  (void)fd.release();  // libzip's now
  return Archive(archive);
}

// The source is left with a null handle, which its destructor skips.
Archive::Archive(Archive&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  // Without this test a self-assignment would discard the handle and then keep the dangling
  // pointer.
  if (this != &other) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}

Archive::~Archive() {
  if (archive_) zip_discard(archive_);  // read-only: nothing to write back
}

std::string Archive::comment() const {
  int length = 0;
  const char* text = zip_get_archive_comment(archive_, &length, ZIP_FL_ENC_RAW);
  if (text == nullptr || length <= 0) return {};
  return std::string(text, static_cast<std::size_t>(length));
}

std::uint64_t Archive::size() const {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  // libzip gives -1 for a null handle, so a moved-from archive counts as empty.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<Entry, error::ZipError> Archive::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
    return std::unexpected(zip_error(archive_error_text(archive_)));
  Entry e;
  e.name = st.name;
  // A size or method that is not recorded reads as 0, the same as a real 0.
  e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  e.method = (st.valid & ZIP_STAT_COMP_METHOD) ? static_cast<std::uint16_t>(st.comp_method) : 0;
  e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // The upper 16 bits hold the Unix mode only if the entry was made on Unix: 0x81A40000 gives
  // 0x81A4, octal 100644, a regular file with mode 0644. Otherwise unix_mode stays unset and the
  // type tests on it return false.
  if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
    e.unix_mode = attributes >> 16;
  return e;
}

// Writes one entry to fd, which stays open and owned by the caller, and returns the bytes written.
// On failure, part of the entry may already have been written.
std::expected<std::uint64_t, error::ZipError> Archive::extract_to(std::uint64_t index, int fd,
                                                                  std::uint64_t limit) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0)
    return std::unexpected(zip_error(archive_error_text(archive_)));
  const std::string name = (st.valid & ZIP_STAT_NAME) ? st.name : std::string("?");
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return std::unexpected(zip_error("encrypted entry: " + name));
  // The declared size is checked up front too, so a lying archive fails before writing,
  // and it bounds the writing: an entry that unpacks to more than it declared stops at
  // the first byte past it, however large the budget.
  if (st.valid & ZIP_STAT_SIZE) {
    if (st.size > limit) return std::unexpected(zip_error("entry too large: " + name));
    limit = st.size;
  }
  const bool zstd = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == kMethodZstd;

  // ZIP_FL_COMPRESSED returns the stored bytes as they are, so libzip neither decodes them nor
  // checks the CRC of the unpacked data; the sink does that.
  ZipFile file(zip_fopen_index(archive_, index, zstd ? ZIP_FL_COMPRESSED : 0));
  if (!file) return std::unexpected(zip_error(name + ": " + archive_error_text(archive_)));

  Sink sink(fd, limit, name);
  std::vector<char> in(kBufferSize);
  if (!zstd) {
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), in.data(), in.size());
      if (n < 0) return std::unexpected(read_failed(file.get(), name).error());
      if (n == 0) break;
      if (auto r = sink.put(in.data(), static_cast<std::size_t>(n)); !r) return std::unexpected(r.error());
    }
    return sink.finish(st);
  }

  std::unique_ptr<ZSTD_DStream, ZstdCloser> stream(ZSTD_createDStream());
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get())))
    return std::unexpected(zip_error("cannot start zstd decoder"));
  std::vector<char> out(ZSTD_DStreamOutSize());
  std::size_t last = 0;  // the decoder's last hint: 0 once a frame is complete
  bool any = false;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), in.data(), in.size());
    if (n < 0) return std::unexpected(read_failed(file.get(), name).error());
    if (n == 0) break;
    any = true;
    ZSTD_inBuffer input{in.data(), static_cast<std::size_t>(n), 0};
    // One input block can unpack to many output blocks, so the decoder is called until it has
    // taken all the input, with the output buffer emptied into the sink each time.
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      last = ZSTD_decompressStream(stream.get(), &output, &input);
      if (ZSTD_isError(last)) return std::unexpected(zip_error(name + ": " + ZSTD_getErrorName(last)));
      if (auto r = sink.put(out.data(), output.pos); !r) return std::unexpected(r.error());
    }
  }
  // Output still held by the decoder after the input has ended.
  for (;;) {
    ZSTD_inBuffer input{nullptr, 0, 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(stream.get(), &output, &input);
    if (ZSTD_isError(hint)) return std::unexpected(zip_error(name + ": " + ZSTD_getErrorName(hint)));
    if (output.pos == 0) break;  // nothing more: the hint then speaks of a next frame
    last = hint;
    if (auto r = sink.put(out.data(), output.pos); !r) return std::unexpected(r.error());
  }
  // A hint other than 0 means the decoder was still waiting for the rest of a frame. finish()
  // would miss this for an entry with neither size nor CRC recorded.
  if (any && last != 0) return std::unexpected(zip_error("truncated zstd data in entry: " + name));
  return sink.finish(st);
}

std::expected<ApplicationUpdateZipComment, kit::Error> read_comment(std::string_view comment) {
  return kit::from_json<ApplicationUpdateZipComment>(comment);
}

std::expected<void, update::AppUpdateError> is_valid_application_update(const Archive& archive,
                                                                        std::string_view triple) {
  auto comment = read_comment(archive.comment());
  // A comment that is missing or does not parse gives the same error as a different signer, and
  // this is settled before the architecture is looked at.
  if (!comment || comment->signer != kVendorSigner) return std::unexpected(update::AppUpdateError::InvalidSignature);
  if (comment->triple != triple) return std::unexpected(update::AppUpdateError::InvalidArchitecture);
  return {};
}

}  // namespace common::fs::zip
