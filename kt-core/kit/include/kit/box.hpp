// A value kept in a heap block of its own, for a large member that is seldom present:
// one 4 KiB alternative would otherwise set the size of every value of its variant.
//
// A Box always holds a value, except after it was moved from (then it may only be
// assigned to or destroyed). Copies are deep; equality compares the values. It is
// written, read and printed as its value.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kit/serde.hpp"

namespace kit {

template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: stands for the value itself
  Box(const Box& other) : p_(std::make_unique<T>(*other)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  std::unique_ptr<T> p_;
};

template <class T>
struct Codec<Box<T>> {
  static Status read(const Value& v, Box<T>& out) { return Codec<T>::read(v, *out); }
  static Value write(const Box<T>& b) { return Codec<T>::write(*b); }
  static void debug(std::string& out, const Box<T>& b) { Codec<T>::debug(out, *b); }
};

}  // namespace kit
