#include <gtest/gtest.h>

#include "kit/serde.hpp"
#include "kt_param/params.hpp"

namespace {

using namespace kt_param;

std::vector<Param> params(std::string_view text) {
  auto p = kit::from_json<std::vector<Param>>(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : std::vector<Param>{};
}

TEST(Param, JsonForms) {
  auto p = kit::from_json<Param>(R"({"n":"speed","d":"float","v":1.5})");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->timestamp.has_value());
  EXPECT_EQ(kit::to_json(*p), R"({"n":"speed","d":"float","v":1.5,"t":null})");
  EXPECT_EQ(kit::debug(*p), R"(Param { name: "speed", dtype: "float", value: Number(1.5), timestamp: None })");
  EXPECT_EQ(kit::from_json<Param>(R"({"n":"speed","v":1})").error().message, "missing field `d`");
  EXPECT_EQ(kit::from_json<Param>(R"({"n":"x","d":"int","v":null,"t":9})").value().timestamp, 9);
  EXPECT_EQ(Param::make(std::nullopt, std::nullopt, std::nullopt), (Param{"", "", kit::Value(), std::nullopt}));
  for (Dtype d : {Dtype::Bool, Dtype::Float, Dtype::Int, Dtype::String}) EXPECT_FALSE(as_str(d).empty());
  EXPECT_EQ(as_str(Dtype::String), "string");
}

TEST(ParamsList, CreateOrUpdate) {
  ParamsList list;
  ParamsList shared = list;
  list.create_or_update_user_params(params(R"([{"n":"speed","d":"float","v":1.5,"t":5}])"));
  EXPECT_EQ(shared.to_live().dump_ordered(), R"({"speed":{"n":"speed","d":"float","v":1.5,"t":null}})")
      << "a new parameter never keeps the incoming timestamp";
  list.create_or_update_user_params(params(R"([{"n":"speed","d":"int","v":2}])"));
  EXPECT_EQ(list.to_live().dump_ordered(), R"({"speed":{"n":"speed","d":"float","v":2,"t":null}})")
      << "only the value changes";
  list.create_or_update_user_params(params(R"([{"n":"a","d":"int","v":1},{"n":"a","d":"int","v":3}])"));
  EXPECT_EQ(list.snapshot().at("a").value, kit::Value(3)) << "the later entry wins";
  list.clear();
  EXPECT_EQ(shared.to_live().dump_ordered(), "{}");
}

TEST(StoredParamsList, SeriesAndClearing) {
  StoredParamsList stored;
  {
    auto guard = stored.write();
    append(*guard, Param{"t", "float", kit::Value(1.0), 20}, 0);
    append(*guard, Param{"t", "float", kit::Value(2.0), 10}, 0);
    append(*guard, Param{"t", "float", kit::Value(3.0), 20}, 0);
    append(*guard, Param{"u", "int", kit::Value(7), std::nullopt}, 99);
  }
  EXPECT_EQ(stored.to_value().dump_ordered(), R"({"t":{"10":2.0,"20":3.0},"u":{"99":7}})");
  stored.clear_by_key("missing");
  EXPECT_EQ(stored.snapshot().size(), 2u);
  stored.clear_by_key("t");
  EXPECT_EQ(stored.to_value().dump_ordered(), R"({"u":{"99":7}})");
  stored.clear();
  EXPECT_EQ(stored.to_value().dump_ordered(), "{}");

  StoredDeviceParamsList devices;
  append((*devices.write())[3], Param{"g", "float", kit::Value(0.5), 1}, 0);
  EXPECT_EQ(devices.to_value().dump_ordered(), R"({"3":{"g":{"1":0.5}}})");
  devices.clear();
  EXPECT_EQ(devices.to_value().dump_ordered(), "{}");
}

}  // namespace
