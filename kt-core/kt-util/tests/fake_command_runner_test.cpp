/*
 * Checks the scripted command runner: replies are handed out in order, a chosen call can be made
 * to fail, and each request is recorded, the failed one included.
 */
#include "kt_util/fake_command_runner.hpp"

#include <gtest/gtest.h>

namespace kt_util {
namespace {

TEST(KtUtilFakeCommandRunner, RecordsCallsAndReplaysTheScript) {
  FakeCommandRunner fake;
  fake.push_output("first\n");
  fake.push_output("", 2, "second failed\n");
  const CommandError boom{CommandError::Kind::Spawn, "/bin/x", std::make_error_code(std::errc::io_error)};
  // Calls are counted from 1, so this hits the run of /bin/b.
  fake.fail_on_call(2, boom);

  const auto a = fake.run(CommandRequest({"/bin/a", "1"}, "secret\n"));
  const auto b = fake.run(CommandRequest({"/bin/b"}));
  const auto c = fake.run(CommandRequest({"/bin/c"}));
  const auto d = fake.run(CommandRequest({"/bin/d"}));

  ASSERT_TRUE(a);
  EXPECT_EQ(a->stdout_text, "first\n");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), boom);
  // The failure did not use up the script: the third call gets the second reply.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->exit_code, 2);
  EXPECT_EQ(c->stderr_text, "second failed\n");
  // Script used up: the default reply.
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->success());
  EXPECT_EQ(d->stdout_text, "");

  const auto calls = fake.calls();
  // Four records for two scripted replies: neither the failure nor the default reply skips the
  // recording.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/bin/a", "1"}));
  EXPECT_EQ(calls[0].stdin_text, "secret\n");
  EXPECT_EQ(calls[1].argv, std::vector<std::string>{"/bin/b"});
  // A request without input is recorded as having none, which differs from an empty text.
  EXPECT_FALSE(calls[1].stdin_text.has_value());
}

}  // namespace
}  // namespace kt_util
