// The definitions behind web/codec.hpp. Include only from the .cpp of a payload module,
// and instantiate there with KT_WEB_READER / KT_WEB_WRITER for that module's records.
#pragma once

#include "kit/serde.hpp"
#include "kt_app_lib/web/codec.hpp"

namespace kt_app_lib::web {

template <class T>
std::expected<T, kit::Error> read(const kit::Value& v) {
  return kit::from_value<T>(v);
}
template <class T>
std::expected<T, kit::Error> read_json(std::string_view text) {
  return kit::from_json<T>(text, kit::kMaxInputValues);
}
template <class T>
kit::Value write(const T& value) {
  return kit::to_value(value);
}
template <class T>
std::string write_json(const T& value) {
  return kit::to_json(value);
}
template <class T>
std::string debug(const T& value) {
  return kit::debug(value);
}

}  // namespace kt_app_lib::web

// A type name with a comma needs an alias first. Use at namespace scope, outside any
// namespace.
#define KT_WEB_WRITER(T)                                                       \
  template kit::Value kt_app_lib::web::write<T>(const T&);                     \
  template std::string kt_app_lib::web::write_json<T>(const T&);               \
  template std::string kt_app_lib::web::debug<T>(const T&)
#define KT_WEB_READER(T)                                                       \
  template std::expected<T, kit::Error> kt_app_lib::web::read<T>(const kit::Value&); \
  template std::expected<T, kit::Error> kt_app_lib::web::read_json<T>(std::string_view)
