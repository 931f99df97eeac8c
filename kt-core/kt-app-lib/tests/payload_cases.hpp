// Table checks of the web payloads through the library's compiled readers and writers
// (web/codec.hpp): each case reads a body and expects either the JSON it writes back or
// the reader's error text.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "kt_app_lib/web/codec.hpp"

namespace kt_app_lib::web::testing {

struct ReadCase {
  const char* name;
  std::string body;
  std::string written;  // what the record writes after reading; empty when it fails
  std::string error;    // the reader's error text; empty when it reads
};

template <class T>
void check_reads(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    auto r = read_json<T>(c.body);
    if (c.error.empty()) {
      if (!r) ADD_FAILURE() << c.name << ": " << r.error().message;
      else EXPECT_EQ(write_json(*r), c.written) << c.name;
    } else {
      if (r) ADD_FAILURE() << c.name << " reads as " << write_json(*r);
      else EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

// A case that reads and writes back exactly what it read.
inline ReadCase same(const char* name, std::string body) { return {name, body, body, {}}; }
inline ReadCase reads(const char* name, std::string body, std::string written) {
  return {name, std::move(body), std::move(written), {}};
}
inline ReadCase fails(const char* name, std::string body, std::string error) {
  return {name, std::move(body), {}, std::move(error)};
}

}  // namespace kt_app_lib::web::testing
