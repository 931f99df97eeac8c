#include "kt_app_lib/web/upload.hpp"

#include <charconv>
#include <optional>

#include "codec_impl.hpp"
#include "kt_app_lib/web/multipart.hpp"

namespace kt_app_lib::web::upload {
namespace {

error::Error form_error(std::string text) { return error::FormDataError{std::move(text)}; }

}  // namespace

std::expected<ApplicationUpdateUpload, error::Error> ApplicationUpdateUpload::from_parts(
    std::span<const FormPart> parts) {
  ApplicationUpdateUpload form;
  std::size_t file_bytes = 0;
  auto first = [&](std::string_view name) -> const std::string* {
    for (const auto& p : parts)
      if (p.name == name) return &p.data;
    return nullptr;
  };
  for (const auto& p : parts) {
    if (p.name != "file") continue;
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
    if (text->empty() || ec != std::errc() || ptr != end)
      return std::unexpected(form_error(std::string("invalid integer in field `") + n.name + "`"));
    form.*n.member = value;
  }
  return form;
}

std::expected<ApplicationUpdateUpload, error::Error> ApplicationUpdateUpload::read(std::string_view content_type,
                                                                               std::string_view body) {
  auto reader = multipart::Reader::open(content_type, body);
  if (!reader) return std::unexpected(error::Error(std::move(reader.error())));
  std::vector<FormPart> parts;
  std::size_t in_memory = 0;
  for (;;) {
    auto part = reader->next();
    if (!part) return std::unexpected(error::Error(std::move(part.error())));
    if (!*part) break;
    in_memory += (*part)->data.size();
    if (in_memory > multipart::kMemoryLimit) return std::unexpected(form_error("form memory limit exceeded"));
    parts.push_back({std::move((*part)->name), std::string((*part)->data)});
  }
  return from_parts(parts);
}

UploadProgress UploadProgress::of(const ApplicationUpdateUpload& form) {
  return {form.chunk, form.chunks, form.size, static_cast<float>(form.chunk) / static_cast<float>(form.chunks)};
}

}  // namespace kt_app_lib::web::upload

KT_WEB_WRITER(kt_app_lib::web::upload::UploadProgress);
