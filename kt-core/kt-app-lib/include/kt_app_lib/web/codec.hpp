// The JSON reader, writers and debug text of the web payloads, compiled once: each
// payload's module instantiates these for its records in its own .cpp (see
// src/web/codec_impl.hpp), so routes and tests that only read and write payloads do not
// compile the record codecs again. Using one for a type its module does not list is a
// link error.
//
// The rules are kit's (kit/serde.hpp): objects with keys in any order, unknown keys
// skipped, repeated or missing required keys refused, the array form in declaration
// order; records written with every key in declaration order.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kit/error.hpp"
#include "kit/value.hpp"

namespace kt_app_lib::web {

template <class T>
std::expected<T, kit::Error> read(const kit::Value& v);
// JSON text from outside (a request body): a syntax error reads as the parser's, then
// the record's rules. A text of more than kit::kMaxInputValues values is refused before
// its tree grows past them ("more than N values at line L column C").
template <class T>
std::expected<T, kit::Error> read_json(std::string_view text);

template <class T>
kit::Value write(const T& value);
// Compact, keys in declaration order.
template <class T>
std::string write_json(const T& value);

template <class T>
std::string debug(const T& value);

}  // namespace kt_app_lib::web
