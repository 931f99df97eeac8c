// The line being assembled from the text chunks an instrument prints: at most 256 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hal_drivers {

class LineBuffer {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Appends one character (its UTF-8 bytes). A character that does not fit clears the
  // buffer and is dropped: an overlong line is lost, the next one is read whole.
  void push_char(std::string_view ch) {
    if (text_.size() + ch.size() > kCapacity) {
      text_.clear();
      return;
    }
    text_ += ch;
  }
  std::string_view view() const { return text_; }
  void clear() { text_.clear(); }
  friend bool operator==(const LineBuffer&, const LineBuffer&) = default;

 private:
  std::string text_;
};

// Feeds `chunk` (valid UTF-8) to `buffer` character by character; after every line feed
// calls `parse(buffer)`, which clears the buffer when it consumed the line. Returns the
// last reading any complete line gave, so a chunk holding several lines loses none.
template <class Response, class Parse>
std::optional<Response> push_lines(LineBuffer& buffer, std::string_view chunk, Parse&& parse) {
  std::optional<Response> last;
  std::size_t i = 0;
  while (i < chunk.size()) {
    const auto lead = static_cast<unsigned char>(chunk[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view ch = chunk.substr(i, n);
    i += ch.size();
    buffer.push_char(ch);
    if (ch == "\n") {
      if (auto r = parse(buffer)) last = std::move(r);
    }
  }
  return last;
}

}  // namespace hal_drivers
