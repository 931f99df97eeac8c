// A real database file in a fresh temporary directory, made by the bootstrap, with the
// process clock held at a fixed time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kit/time.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/secrets.hpp"
#include "kt_app_lib/web/request.hpp"

namespace kt_app_lib::testing {

// 2024-03-01T09:30:00Z
inline constexpr kit::time::Millis kStart = 1709285400000;

class DbTest : public ::testing::Test {
 protected:
  DbTest();
  ~DbTest() override;

  db::Connection connect();
  // Runs plain SQL on the test's connection (set-up and checks).
  void exec(const std::string& sql);
  std::int64_t scalar(const std::string& sql);
  std::string text(const std::string& sql);

  std::filesystem::path dir;
  std::filesystem::path db_path;
  kit::time::ManualClock clock{kStart};
  db::Connection conn;
  db::Secrets secrets;
  web::request::AppData app;  // no pool, no queue, the secrets above
};

}  // namespace kt_app_lib::testing
