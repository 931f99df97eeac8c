/*
 * Turns a multipart form holding one chunk of an application update into an
 * ApplicationUpdateUpload. The streaming path sends file bytes to a Spool as they arrive and keeps
 * just the other fields in memory; it then hands those fields to the same parser that serves forms
 * already held as parts. A Spool is filled first and replayed from its start afterwards. Failures
 * of the form, the body reader or the temporary file come back as error values, and the first one
 * ends the work.
 */
#include "kt_app_lib/web/upload.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "codec_impl.hpp"
#include "kt_app_lib/web/multipart.hpp"

namespace kt_app_lib::web::upload {
namespace {

error::Error form_error(std::string text) { return error::FormDataError{std::move(text)}; }

}  // namespace

// Checks run in a fixed order: file size, then `file_name`, then the numbers in table order, so a
// form with several faults reports the first of these.
std::expected<ApplicationUpdateUpload, error::Error> ApplicationUpdateUpload::from_parts(
    std::span<const FormPart> parts) {
  ApplicationUpdateUpload form;
  std::size_t file_bytes = 0;
  // With duplicate names the first part wins. The pointer refers into `parts`, so the text is
  // copied or parsed before returning.
  auto first = [&](std::string_view name) -> const std::string* {
    for (const auto& p : parts)
      if (p.name == name) return &p.data;
    return nullptr;
  };
  for (const auto& p : parts) {
    if (p.name != "file") continue;
    // The limit holds for the sum of all `file` parts, and is tested before the copy into
    // `form.file`.
    file_bytes += p.data.size();
    if (file_bytes > kMaxChunkFileBytes)
      return std::unexpected(form_error("field `file` is larger than " + std::to_string(kMaxChunkFileBytes) + " bytes"));
    form.file.push_back(p.data);
  }
  const std::string* name = first("file_name");
  if (!name) return std::unexpected(form_error("missing field `file_name`"));
  form.file_name = *name;
  const struct {
    const char* name;
    std::int64_t ApplicationUpdateUpload::*member;
  } numbers[] = {{"start", &ApplicationUpdateUpload::start}, {"end", &ApplicationUpdateUpload::end},
                 {"size", &ApplicationUpdateUpload::size},   {"chunk", &ApplicationUpdateUpload::chunk},
                 {"chunks", &ApplicationUpdateUpload::chunks}, {"chunk_size", &ApplicationUpdateUpload::chunk_size}};
  for (const auto& n : numbers) {
    const std::string* text = first(n.name);
    if (!text) return std::unexpected(form_error(std::string("missing field `") + n.name + "`"));
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be one integer: from_chars stops at the first foreign character, so
    // "12x" leaves `ptr` short of `end`. "-1" parses, while "+1" and " 1" are refused.
    if (text->empty() || ec != std::errc() || ptr != end)
      return std::unexpected(form_error(std::string("invalid integer in field `") + n.name + "`"));
    form.*n.member = value;
  }
  return form;
}

std::expected<ApplicationUpdateUpload, error::Error> ApplicationUpdateUpload::read(std::string_view content_type,
                                                                               BodyReader& body, Spool& file) {
  auto reader = multipart::Reader::open(content_type, body);
  if (!reader) return std::unexpected(error::Error(std::move(reader.error())));
  std::vector<FormPart> fields;
  // Counted across the whole form and not reset per part, so many small fields meet the same limit
  // as one large one.
  std::size_t in_memory = 0;
  for (;;) {
    auto part = reader->next();
    if (!part) return std::unexpected(error::Error(std::move(part.error())));
    if (!*part) break;
    const bool is_file = (*part)->name == "file";
    std::string data;
    for (;;) {
      auto piece = reader->read();
      if (!piece) return std::unexpected(error::Error(std::move(piece.error())));
      // An empty piece marks the end of the current part, not of the form.
      if (piece->empty()) break;
      // File bytes count too, so a chunk's file stays below kMaxChunkFileBytes here.
      in_memory += piece->size();
      if (in_memory > multipart::kMemoryLimit) return std::unexpected(form_error("form memory limit exceeded"));
      if (!is_file) {
        data += *piece;
      } else if (auto wrote = file.write(*piece); !wrote) {
        return std::unexpected(std::move(wrote.error()));
      }
    }
    if (!is_file) fields.push_back({std::move((*part)->name), std::move(data)});
  }
  // No `file` part was put into `fields`, so the returned form has an empty `file`; the bytes are
  // in the spool.
  return from_parts(fields);
}

std::expected<Spool, error::Error> Spool::open() {
  // The C library deletes a tmpfile when it is closed, so no path needs cleaning up.
  std::FILE* f = std::tmpfile();
  if (!f) return std::unexpected(error::Error(common::io::Error::os(errno)));
  return Spool(f);
}

std::expected<void, error::Error> Spool::write(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size())
    return std::unexpected(error::Error(common::io::Error::os(errno)));
  size_ += bytes.size();
  return {};
}

std::expected<void, error::Error> Spool::each(
    const std::function<std::expected<void, error::Error>(std::string_view)>& take) {
  // C requires a flush or a reposition between writing and reading the same stream.
  if (std::fflush(file_.get()) != 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0)
    return std::unexpected(error::Error(common::io::Error::os(errno)));
  // The buffer is at most 64 KiB. With nothing written it is empty, the loop is skipped and `take`
  // is not called.
  std::string piece(std::min<std::size_t>(size_, 64 * 1024), '\0');
  for (std::size_t left = size_; left > 0;) {
    const std::size_t want = std::min(left, piece.size());
    // Reaching the end of the file early need not set errno, hence the fallback to EIO.
    if (std::fread(piece.data(), 1, want, file_.get()) != want)
      return std::unexpected(error::Error(common::io::Error::os(errno ? errno : EIO)));
    if (auto taken = take(std::string_view(piece).substr(0, want)); !taken) return taken;
    left -= want;
  }
  return {};
}

UploadProgress UploadProgress::of(const ApplicationUpdateUpload& form) {
  // Both operands become float first; integer division would give 0 for chunk 1 of 4 instead of
  // 0.25.
  return {form.chunk, form.chunks, form.size, static_cast<float>(form.chunk) / static_cast<float>(form.chunks)};
}

}  // namespace kt_app_lib::web::upload

KT_WEB_WRITER(kt_app_lib::web::upload::UploadProgress);
