/*
 * Covers the JSON and debug forms of a parameter and the behaviour of the three lists built on it.
 * The list tests change a list through one handle or a write guard, then compare its whole content
 * as ordered JSON, in several places through a second handle to show that copies share one map.
 * Each write guard is gone before the content is read, because reading locks the same mutex.
 */
#include <gtest/gtest.h>

#include "kit/serde.hpp"
#include "kt_param/params.hpp"

namespace {

using namespace kt_param;

// Parses a JSON array for the list tests. A text that does not parse is reported as a failure and
// yields an empty list, so the calling test still runs on.
std::vector<Param> params(std::string_view text) {
  auto p = kit::from_json<std::vector<Param>>(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : std::vector<Param>{};
}

TEST(Param, JsonForms) {
  auto p = kit::from_json<Param>(R"({"n":"speed","d":"float","v":1.5})");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->timestamp.has_value());
  // The missing "t" is written back as an explicit null, so the output is not the input text. The
  // debug form below uses the long field names instead of the one-letter keys.
  EXPECT_EQ(kit::to_json(*p), R"({"n":"speed","d":"float","v":1.5,"t":null})");
  EXPECT_EQ(kit::debug(*p), R"(Param { name: "speed", dtype: "float", value: Number(1.5), timestamp: None })");
  EXPECT_EQ(kit::from_json<Param>(R"({"n":"speed","v":1})").error().text(), "missing field `d`");
  EXPECT_EQ(kit::from_json<Param>(R"({"n":"x","d":"int","v":null,"t":9})").value().timestamp, 9);
  EXPECT_EQ(Param::make(std::nullopt, std::nullopt, std::nullopt), (Param{"", "", kit::Value(), std::nullopt}));
  for (Dtype d : {Dtype::Bool, Dtype::Float, Dtype::Int, Dtype::String}) EXPECT_FALSE(as_str(d).empty());
  EXPECT_EQ(as_str(Dtype::String), "string");
}

TEST(ParamsList, CreateOrUpdate) {
  ParamsList list;
  // A copy of the handle, not of the map: the changes made through list below must show up here.
  ParamsList shared = list;
  list.create_or_update_user_params(params(R"([{"n":"speed","d":"float","v":1.5,"t":5}])"));
  EXPECT_EQ(shared.to_live().dump_ordered(), R"({"speed":{"n":"speed","d":"float","v":1.5,"t":null}})")
      << "a new parameter never keeps the incoming timestamp";
  list.create_or_update_user_params(params(R"([{"n":"speed","d":"int","v":2}])"));
  EXPECT_EQ(list.to_live().dump_ordered(), R"({"speed":{"n":"speed","d":"float","v":2,"t":null}})")
      << "only the value changes";
  // The first entry creates "a" with 1; the second finds it within the same call and replaces the
  // value with 3.
  list.create_or_update_user_params(params(R"([{"n":"a","d":"int","v":1},{"n":"a","d":"int","v":3}])"));
  EXPECT_EQ(list.snapshot().at("a").value, kit::Value(3)) << "the later entry wins";
  list.clear();
  EXPECT_EQ(shared.to_live().dump_ordered(), "{}");
}

TEST(StoredParamsList, SeriesAndClearing) {
  StoredParamsList stored;
  {
    // The inner block ends the write lock; without it, to_value below would wait for a lock this
    // same thread holds.
    auto guard = stored.write();
    // Series "t" gets 1.0 at 20, 2.0 at 10, then 3.0 at 20 again, leaving 10 and 20 with 2.0 and
    // 3.0. The last argument counts only for "u", which has no timestamp and so lands at 99.
    append(*guard, Param{"t", "float", kit::Value(1.0), 20}, 0);
    append(*guard, Param{"t", "float", kit::Value(2.0), 10}, 0);
    append(*guard, Param{"t", "float", kit::Value(3.0), 20}, 0);
    append(*guard, Param{"u", "int", kit::Value(7), std::nullopt}, 99);
  }
  EXPECT_EQ(stored.to_value().dump_ordered(), R"({"t":{"10":2.0,"20":3.0},"u":{"99":7}})");
  // Clearing a name that is not there leaves both series in place.
  stored.clear_by_key("missing");
  EXPECT_EQ(stored.snapshot().size(), 2u);
  stored.clear_by_key("t");
  EXPECT_EQ(stored.to_value().dump_ordered(), R"({"u":{"99":7}})");
  stored.clear();
  EXPECT_EQ(stored.to_value().dump_ordered(), "{}");

  StoredDeviceParamsList devices;
  // The temporary guard lives until the end of the full statement, so the lock covers the whole
  // append and is released before to_value. Indexing with 3 creates that device's entry.
  append((*devices.write())[3], Param{"g", "float", kit::Value(0.5), 1}, 0);
  EXPECT_EQ(devices.to_value().dump_ordered(), R"({"3":{"g":{"1":0.5}}})");
  devices.clear();
  EXPECT_EQ(devices.to_value().dump_ordered(), "{}");
}

TEST(Param, KeyFormsTable) {
  struct Case {
    const char* json;
    const char* written;  // empty: refused
    const char* error;
  };
  // A row with a written form must parse and serialise to it, with keys in the fixed order n, d,
  // v, t and unknown keys such as "extra" dropped. "v" may be null but not absent; "t" may be
  // either.
  const Case cases[] = {
      {R"({"n":"a","d":"bool","v":true,"t":1})", R"({"n":"a","d":"bool","v":true,"t":1})", ""},
      {R"({"n":"a","d":"float","v":1.5,"t":null})", R"({"n":"a","d":"float","v":1.5,"t":null})", ""},
      {R"({"n":"a","d":"int","v":null})", R"({"n":"a","d":"int","v":null,"t":null})", ""},
      {R"({"t":-5,"v":"x","d":"string","n":"a","extra":0})", R"({"n":"a","d":"string","v":"x","t":-5})", ""},
      {R"({"n":"a","d":"int","v":{"k":[1]}})", R"({"n":"a","d":"int","v":{"k":[1]},"t":null})", ""},
      {R"({"d":"int","v":1})", "", "missing field `n`"},
      {R"({"n":"a","v":1})", "", "missing field `d`"},
      {R"({"n":"a","d":"int"})", "", "missing field `v`"},
      {R"({"n":"a","d":"int","v":1,"t":"now"})", "", "invalid type"},
      {R"({"n":1,"d":"int","v":1})", "", "invalid type"},
  };
  for (const auto& c : cases) {
    auto p = kit::from_json<Param>(c.json);
    // An empty written form marks a row that must be refused; its error text need only occur
    // somewhere in the message.
    if (*c.written != 0) {
      ASSERT_TRUE(p.has_value()) << c.json << ": " << p.error().message;
      EXPECT_EQ(kit::to_json(*p), c.written) << c.json;
    } else {
      ASSERT_FALSE(p.has_value()) << c.json;
      EXPECT_NE(p.error().message.find(c.error), std::string::npos) << c.json << ": " << p.error().message;
    }
  }
}

TEST(StoredDeviceParamsList, SeriesPerDeviceTable) {
  struct Case {
    std::uint8_t device;
    Param param;
  };
  const Case cases[] = {
      {1, Param{"g0", "float", kit::Value(1.0), 30}},
      {1, Param{"g0", "float", kit::Value(2.0), 10}},
      {1, Param{"g0", "float", kit::Value(3.0), 30}},
      {254, Param{"v1", "float", kit::Value(7.5), std::nullopt}},
  };
  StoredDeviceParamsList devices;
  StoredDeviceParamsList shared = devices;
  {
    auto guard = devices.write();
    // Indexing creates a device's map on first use, and 99 stands in as the current time for the
    // row without a timestamp. Device 1 takes 1.0 at 30, 2.0 at 10 and 3.0 at 30, so 1.0 is
    // replaced.
    for (const auto& c : cases) append((*guard)[c.device], c.param, 99);
  }
  EXPECT_EQ(shared.to_value().dump_ordered(), R"({"1":{"g0":{"10":2.0,"30":3.0}},"254":{"v1":{"99":7.5}}})")
      << "ascending timestamps, the later value at a repeated one, the current time without one";
}

}  // namespace
