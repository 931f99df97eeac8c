#include <gtest/gtest.h>

#include <string>

#include "kit/serde.hpp"
#include "kt_app_lib/web/sandbox.hpp"

namespace {

using namespace kt_app_lib::web::sandbox;

constexpr const char* kNode =
    R"({"centroid":{"x":1.5,"y":2.0},"controlsVisible":null,"display":{"label":"P1"},"dragEnabled":true,)"
    R"("dragStart":null,"rotation":0.1,"selected":false,"x":3.0,"y":4.0})";

TEST(SandboxData, RoundTripKeepsDeclaredOrderAndShortFloats) {
  const std::string text = std::string(R"({"connections":{"0":{"connecting_points":[{"x":1.0,"y":2.0,"node":null}],)") +
                           R"("port_0_class":"in","port_0_parent_key":"3","port_1_class":null,"port_1_parent_key":null}},)" +
                           R"("containers":{"2":)" + kNode + R"(},"devices":{"7":{"nodes":{"0":)" + kNode + "}}}}";
  auto s = kit::from_json<SandboxData>(text);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(kit::to_json(*s), text);
}

TEST(SandboxData, ReaderErrors) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"devices":{"256":{"nodes":{}}}})", "invalid value: integer `256`, expected u8"},
      {R"({"devices":{"1":{}}})", "missing field `nodes`"},
      {R"({"containers":{"1":{"centroid":{"x":1,"y":1},"dragEnabled":true,"rotation":0,"selected":false,"x":0,"y":0}}})",
       "missing field `display`"},
      {R"({"devices":null,"devices":null})", "duplicate field `devices`"},
      {R"("x")", "invalid type: string \"x\", expected struct SandboxData"},
      {R"([null])", "invalid length 1, expected struct SandboxData with 3 elements"},
  };
  for (const auto& c : cases) {
    auto r = kit::from_json<SandboxData>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
}

TEST(SandboxData, SwapDeviceId) {
  auto s = kit::from_json<SandboxData>(R"({"devices":{"1":{"nodes":{}},"2":{"nodes":{"5":)" + std::string(kNode) +
                                       R"(}},"3":{"nodes":{}}},"containers":{}})");
  ASSERT_TRUE(s.has_value());
  s->swap_device_id({{1, 10}, {2, 10}});
  ASSERT_TRUE(s->devices.has_value());
  EXPECT_EQ(s->devices->size(), 1u) << "unmapped ids dropped; two onto one keep the later";
  EXPECT_EQ(s->devices->at(10).nodes.size(), 1u);
  EXPECT_TRUE(s->containers.has_value()) << "containers stay";

  SandboxData empty;
  empty.swap_device_id({});
  ASSERT_TRUE(empty.devices.has_value()) << "absent devices become an empty map";
  EXPECT_TRUE(empty.devices->empty());
}

}  // namespace
