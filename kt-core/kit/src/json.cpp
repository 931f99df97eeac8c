// JSON text to kit::Value through nlohmann's SAX parser: the DOM parser would keep
// only the last of two repeated keys, and the record reader must see both.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kit/serde.hpp"

namespace kit {
namespace {

// Deeper documents are refused before they can exhaust the stack of the recursive
// reader and destructor (serde_json uses the same limit).
constexpr std::size_t kMaxDepth = 128;

class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(static_cast<std::int64_t>(n))); }
  bool number_unsigned(number_unsigned_t n) override { return put(Value(static_cast<std::uint64_t>(n))); }
  bool number_float(number_float_t d, const string_t&) override { return put(Value(d)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Value(Object{})); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Array{})); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos)
      what.erase(0, p + 2);
    return fail(what);
  }

 private:
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string pending_key_;

  bool fail(std::string m) {
    if (error.empty()) error = std::move(m);
    return false;
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_array()) top.as_array().push_back(std::move(v));
    else top.as_object().emplace_back(std::move(pending_key_), std::move(v));
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    keys_.push_back(std::move(pending_key_));
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return put(std::move(done));
  }
};

}  // namespace

std::expected<Value, Error> parse_json(std::string_view text) {
  Builder b;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) return std::unexpected(Error(b.error.empty() ? "invalid JSON" : b.error));
  return std::move(b.root);
}

}  // namespace kit
