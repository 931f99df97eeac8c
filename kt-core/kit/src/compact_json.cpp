/*
 * Checks, chunk by chunk, that bytes form one JSON document in the compact form the writer gives
 * it, without building the value. feed() passes each byte to step(), a state machine whose open_
 * stack holds the arrays and objects not yet closed; string_byte() and end_number() judge strings
 * and numbers. What must be remembered between bytes lives in members, so a chunk may end
 * anywhere, even inside an escape. finish() has to follow the last feed(), as only it tells
 * whether the text is complete.
 */
#include "kit/compact_json.hpp"

#include "kit/serde.hpp"

namespace kit {

bool CompactJsonCheck::feed(std::string_view bytes) {
  for (const char c : bytes)
    if (!step(static_cast<unsigned char>(c))) return false;
  return state_ != State::Failed;
}

bool CompactJsonCheck::finish() {
  // A number has no closing byte, so one that is the whole document, such as 12, is still open
  // here and must be ended before the state is read.
  if (state_ == State::InNumber && !end_number()) return false;
  return state_ == State::Done;
}

bool CompactJsonCheck::end_value() {
  state_ = open_.empty() ? State::Done : State::After;
  return true;
}

bool CompactJsonCheck::end_number() {
  // The writer's own form of the number, which the text must already be.
  auto v = parse_json(number_);
  if (!v || !v->is_number() || v->dump() != number_) return fail();
  return end_value();
}

bool CompactJsonCheck::string_byte(unsigned char c) {
  const auto add = [&](unsigned char decoded) {
    // Only keys are kept, for the order check; string values pass through unstored, so kLongestKey
    // does not limit them.
    if (!in_key_) return true;
    if (key_.size() >= kLongestKey) return fail();
    key_ += static_cast<char>(decoded);
    return true;
  };
  if (escape_ == 1) {
    escape_ = 0;
    switch (c) {
      case '"': return add('"');
      case '\\': return add('\\');
      case 'n': return add('\n');
      case 'r': return add('\r');
      case 't': return add('\t');
      case 'b': return add('\b');
      case 'f': return add('\f');
      case 'u':
        escape_ = 2;
        escaped_ = 0;
        return true;
      default: return fail();  // "\/" and the like: the writer never writes them
    }
  }
  if (escape_ >= 2) {
    // Only \u00XX in lower-case hex, for a control character without a short form.
    const std::size_t at = escape_ - 2u;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0 || (at < 2 && digit != 0)) return fail();
    escaped_ = escaped_ * 16 + static_cast<unsigned>(digit);
    if (at < 3) {
      ++escape_;
      return true;
    }
    escape_ = 0;
    if (escaped_ >= 0x20 || escaped_ == '\n' || escaped_ == '\r' || escaped_ == '\t' || escaped_ == '\b' ||
        escaped_ == '\f')
      return fail();
    return add(static_cast<unsigned char>(escaped_));
  }
  // Tested before the quote and the backslash, so a string cannot close in the middle of a
  // character. The narrowed low_ and high_ hold only for the byte after the lead: E0 9F fails
  // because low_ is A0.
  if (continuation_ > 0) {
    if (c < low_ || c > high_) return fail();
    low_ = 0x80;
    high_ = 0xBF;
    --continuation_;
    return add(c);
  }
  if (c == '"') {
    if (!in_key_) return end_value();
    auto& object = open_.back();
    // Keys in byte order, each once: as dump() writes a normalized object.
    if (object.has_key && !(object.last_key < key_)) return fail();
    object.last_key = key_;
    // Kept apart from last_key because the empty string is a valid key: a second one must fail,
    // the first must not.
    object.has_key = true;
    state_ = State::Colon;
    return true;
  }
  if (c == '\\') {
    escape_ = 1;
    return true;
  }
  if (c < 0x20) return fail();
  // Well-formed UTF-8, as the reader requires: no overlong forms, no surrogates, nothing
  // above U+10FFFF.
  if (c >= 0x80) {
    if (c >= 0xC2 && c <= 0xDF) {
      continuation_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      continuation_ = 2;
      if (c == 0xE0) low_ = 0xA0;
      if (c == 0xED) high_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      continuation_ = 3;
      if (c == 0xF0) low_ = 0x90;
      if (c == 0xF4) high_ = 0x8F;
    } else {
      return fail();
    }
  }
  return add(c);
}

bool CompactJsonCheck::step(unsigned char c) {
  switch (state_) {
    case State::ValueOrClose:
      if (c == ']') {
        open_.pop_back();
        return end_value();
      }
      [[fallthrough]];
    case State::Value:
      switch (c) {
        case '{':
        case '[':
          if (open_.size() >= kDeepest) return fail();
          open_.push_back(Open{c == '{', {}, false});
          state_ = c == '{' ? State::KeyOrClose : State::ValueOrClose;
          return true;
        case '"':
          in_key_ = false;
          state_ = State::InString;
          return true;
        case 'n': literal_ = "ull"; break;
        case 't': literal_ = "rue"; break;
        case 'f': literal_ = "alse"; break;
        default:
          if (c != '-' && (c < '0' || c > '9')) return fail();
          number_.assign(1, static_cast<char>(c));
          state_ = State::InNumber;
          return true;
      }
      state_ = State::InLiteral;
      return true;
    case State::KeyOrClose:
      if (c == '}') {
        open_.pop_back();
        return end_value();
      }
      [[fallthrough]];
    case State::Key:
      if (c != '"') return fail();
      in_key_ = true;
      key_.clear();
      state_ = State::InString;
      return true;
    case State::Colon:
      if (c != ':') return fail();
      state_ = State::Value;
      return true;
    case State::After: {
      // open_ is not empty here: end_value() chooses Done once the outermost value closes.
      const bool object = open_.back().object;
      if (c == ',') {
        // Not the states that allow a close, so [1,] fails at its bracket.
        state_ = object ? State::Key : State::Value;
        return true;
      }
      if (c != (object ? '}' : ']')) return fail();
      open_.pop_back();
      return end_value();
    }
    case State::InString:
      return string_byte(c);
    case State::InNumber:
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        if (number_.size() >= kLongestNumber) return fail();
        number_ += static_cast<char>(c);
        return true;
      }
      if (!end_number()) return false;
      // The byte that ended the number still has to be judged: in [1,2] the comma ends the 1, the
      // state becomes After, and this call takes the comma there.
      return step(c);
    case State::InLiteral:
      if (literal_.empty() || c != static_cast<unsigned char>(literal_.front())) return fail();
      literal_.remove_prefix(1);
      if (literal_.empty()) return end_value();
      return true;
    case State::Done:
    case State::Failed:
      return fail();
  }
  return fail();
}

}  // namespace kit
