/*
 * Checks how sandbox drawings are read from JSON, written back and given new device ids. Most
 * tests are tables: a text is read into a payload type and written again, and either the written
 * text or the exact error is compared. Because the texts are compared character by character, they
 * also fix the order of keys, the nulls for absent fields and the form of the numbers. The last
 * tests tell the text form of floats from the saved form and follow drawings through an id
 * mapping.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kt_app_lib/web/sandbox.hpp"
#include "payload_cases.hpp"

namespace kt_app_lib::web::sandbox {
namespace {

using testing::check_reads;
using testing::fails;
using testing::reads;
using testing::same;

// A node with all nine fields in the order they are written, and with 2.0 instead of 2, so the
// text comes back unchanged. A node in another order or with absent fields would be read as well
// but written differently.
constexpr const char* kNode =
    R"({"centroid":{"x":1.5,"y":2.0},"controlsVisible":null,"display":{"label":"P1"},"dragEnabled":true,)"
    R"("dragStart":null,"rotation":0.1,"selected":false,"x":3.0,"y":4.0})";

// Puts the node between two pieces of text, for input or expected output too long to repeat it.
std::string with_node(const std::string& before, const std::string& after) { return before + kNode + after; }

TEST(SandboxData, RoundTripKeepsDeclaredOrderAndShortFloats) {
  // Uses the node both in a container and inside a device. The keys of the maps are numbers in
  // quotes, as JSON has no other kind of key.
  const std::string text = std::string(R"({"connections":{"0":{"connecting_points":[{"x":1.0,"y":2.0,"node":null}],)") +
                           R"("port_0_class":"in","port_0_parent_key":"3","port_1_class":null,"port_1_parent_key":null}},)" +
                           R"("containers":{"2":)" + kNode + R"(},"devices":{"7":{"nodes":{"0":)" + kNode + "}}}}";
  auto s = read_json<SandboxData>(text);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(write_json(*s), text);
}

TEST(SandboxData, ReaderErrors) {
  // The errors are part of the contract and compared in full. The last case is an array: a record
  // may be given as its field values in order, and then it needs exactly as many as it has fields,
  // here 3.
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
    auto r = read_json<SandboxData>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

TEST(SandboxData, Records) {
  // Absent fields are written as null and whole numbers in float fields gain ".0", so input and
  // output often differ. `display` may be null but not absent, unlike `controlsVisible`. In the
  // array case a node is nine values in order: [1,2] becomes the centroid, null controlsVisible, 7
  // the display, and so on to x and y.
  check_reads<SandboxData>({
      reads("only devices: device 3 with no nodes", R"({"devices":{"3":{"nodes":{}}}})",
            R"({"connections":null,"containers":null,"devices":{"3":{"nodes":{}}}})"),
      reads("display null is kept",
            R"({"containers":{"1":{"centroid":{"x":1,"y":1},"display":null,"dragEnabled":true,"rotation":0,)"
            R"("selected":false,"x":0,"y":0}}})",
            R"({"connections":null,"containers":{"1":{"centroid":{"x":1.0,"y":1.0},"controlsVisible":null,)"
            R"("display":null,"dragEnabled":true,"dragStart":null,"rotation":0.0,"selected":false,"x":0.0,"y":0.0}},)"
            R"("devices":null})"),
      reads("empty connection: five nulls", R"({"connections":{"4":{}}})",
            R"({"connections":{"4":{"connecting_points":null,"port_0_class":null,"port_0_parent_key":null,)"
            R"("port_1_class":null,"port_1_parent_key":null}},"containers":null,"devices":null})"),
      reads("array forms", with_node(R"([{"0":[null,null,null,null,null]},{"1":)", R"(},{"2":[{"5":[[1,2],null,7,false,)"
                                                                               R"([0,0],0.5,true,0,0]}]}])"),
            with_node(R"({"connections":{"0":{"connecting_points":null,"port_0_class":null,"port_0_parent_key":null,)"
                      R"("port_1_class":null,"port_1_parent_key":null}},"containers":{"1":)",
                      R"(},"devices":{"2":{"nodes":{"5":{"centroid":{"x":1.0,"y":2.0},"controlsVisible":null,)"
                      R"("display":7,"dragEnabled":false,"dragStart":{"x":0.0,"y":0.0},"rotation":0.5,)"
                      R"("selected":true,"x":0.0,"y":0.0}}}}})")),
      fails("device key 256", R"({"devices":{"256":{"nodes":{}}}})", "invalid value: integer `256`, expected u8"),
      fails("device key not a number", R"({"devices":{"x":{"nodes":{}}}})",
            "invalid value: expected key to be a number in quotes"),
      fails("not a device drawing", R"({"devices":{"1":[]}})",
            "invalid length 0, expected struct DeviceSandboxData with 1 element"),
      fails("device drawing of the wrong type", R"({"devices":{"1":5}})",
            "invalid type: integer `5`, expected struct DeviceSandboxData"),
      fails("node of the wrong type", R"({"containers":{"1":"n"}})", "invalid type: string \"n\", expected struct NodeData"),
      fails("short node", R"({"containers":{"1":[]}})", "invalid length 0, expected struct NodeData with 9 elements"),
      fails("point of the wrong type", R"({"containers":{"1":{"centroid":1}}})",
            "invalid type: integer `1`, expected struct Point"),
      fails("short point", R"({"containers":{"1":{"centroid":[1]}}})", "invalid length 1, expected struct Point with 2 elements"),
      fails("connection of the wrong type", R"({"connections":{"1":true}})",
            "invalid type: boolean `true`, expected struct ConnectionData"),
      fails("short connection", R"({"connections":{"1":[null]}})",
            "invalid length 1, expected struct ConnectionData with 5 elements"),
      fails("connecting point of the wrong type", R"({"connections":{"1":{"connecting_points":[0]}}})",
            "invalid type: integer `0`, expected struct ConnectingPoint"),
      fails("short connecting point", R"({"connections":{"1":{"connecting_points":[[1,2]]}}})",
            "invalid length 2, expected struct ConnectingPoint with 3 elements"),
      fails("long point", R"({"containers":{"1":{"centroid":[1,2,3]}}})", "trailing characters"),
  });
}

TEST(UpdateUserSandbox, Request) {
  // The stamp is a signed 64-bit integer: 9223372036854775807 is accepted as its largest value and
  // one more is refused. Negative stamps are valid, while fractions and numbers in quotes are not.
  // Both fields may be left out, but the array form must give both.
  check_reads<UpdateUserSandboxRequestPayload>({
      reads("nothing given", "{}", R"({"sandbox_data":null,"session_timestamp":null})"),
      same("a drawing and a stamp",
           R"({"sandbox_data":{"connections":null,"containers":null,"devices":{"3":{"nodes":{}}}},)"
           R"("session_timestamp":1700000000000})"),
      same("negative stamp", R"({"sandbox_data":null,"session_timestamp":-5})"),
      reads("array form", R"([null,9223372036854775807])",
            R"({"sandbox_data":null,"session_timestamp":9223372036854775807})"),
      fails("fractional stamp", R"({"session_timestamp":1.5})", "invalid type: floating point `1.5`, expected i64"),
      fails("stamp above i64", R"({"session_timestamp":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64"),
      fails("stamp as text", R"({"session_timestamp":"1"})", "invalid type: string \"1\", expected i64"),
      fails("drawing of the wrong type", R"({"sandbox_data":[]})",
            "invalid length 0, expected struct SandboxData with 3 elements"),
      fails("drawing twice", R"({"sandbox_data":null,"sandbox_data":null})", "duplicate field `sandbox_data`"),
      fails("not an object", "3", "invalid type: integer `3`, expected struct UpdateUserSandboxRequestPayload"),
      fails("short array", "[]", "invalid length 0, expected struct UpdateUserSandboxRequestPayload with 2 elements"),
      fails("long array", "[null,1,2]", "trailing characters"),
  });
  // A response that nobody filled in still carries a stamp, 0, and not null.
  EXPECT_EQ(write_json(UpdateUserSandboxResponsePayload{}), R"({"session_timestamp":0})");
}

// 0.1 read into an f32 stays "0.1" as text, and is the widened f32 in a saved model.
TEST(SandboxData, FloatFormsOfTextAndSavedModel) {
  // 0.1 has no exact binary form, so its f32 and its double differ, while 0.5 and 2 are exact and
  // look the same in both outputs. The values sit in a centroid, a rotation and a connecting
  // point, to cover the nested records too.
  auto request = read_json<UpdateUserSandboxRequestPayload>(
      R"({"sandbox_data":{"containers":{"0":{"centroid":{"x":0.1,"y":2},"display":null,"dragEnabled":false,)"
      R"("rotation":0.1,"selected":false,"x":0.1,"y":1}},"connections":{"1":{"connecting_points":)"
      R"([{"x":0.1,"y":0.5}]}}}})");
  ASSERT_TRUE(request.has_value()) << request.error().message;
  ASSERT_TRUE(request->sandbox_data.has_value());
  const SandboxData& s = *request->sandbox_data;

  // Text uses the shortest digits that give the same f32 back, so the widened number must not turn
  // up in it.
  const std::string text = write_json(s);
  EXPECT_NE(text.find(R"("centroid":{"x":0.1,"y":2.0})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("rotation":0.1,)"), std::string::npos) << text;
  EXPECT_EQ(text.find("0.10000000149011612"), std::string::npos) << text;

  // The saved model holds doubles. Widening the f32 nearest to 0.1 exposes its rounding error as
  // 0.10000000149011612.
  const kit::Value saved = to_saved_model_value(s);
  const std::string stored = saved.dump_ordered();
  EXPECT_NE(stored.find(R"("centroid":{"x":0.10000000149011612,"y":2.0})"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("rotation":0.10000000149011612,)"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"({"x":0.10000000149011612,"y":0.5,"node":null})"), std::string::npos) << stored;

  // Narrowing that double again gives the very f32 it came from, so the longer number costs no
  // precision and exact comparison works.
  auto back = read<SandboxData>(saved);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, s) << "a saved drawing reads back to the same f32 values";
}

TEST(SandboxData, SwapDeviceId) {
  using Ids = std::vector<std::uint8_t>;
  const struct {
    const char* name;
    std::optional<Ids> devices;  // each drawn with as many nodes as its id, to tell them apart
    std::map<std::uint8_t, std::uint8_t> mapping;
    // Devices without an entry in the mapping are dropped: {1 to 5} on devices 1 and 2 leaves
    // device 5 with one node, and an empty mapping leaves no device at all. If two ids go to the
    // same new one, the later replaces the earlier, so 7 ends up with the two nodes of device 2.
    std::map<std::uint8_t, std::size_t> left;  // new id -> node count (the old id)
  } cases[] = {
      {"1 to 5 on devices 1 and 2", Ids{1, 2}, {{1, 5}}, {{5, 1}}},
      {"1 and 2 both to 7: the later one stays", Ids{1, 2}, {{1, 7}, {2, 7}}, {{7, 2}}},
      {"swap two ids", Ids{1, 2}, {{1, 2}, {2, 1}}, {{1, 2}, {2, 1}}},
      {"empty mapping", Ids{1, 2}, {}, {}},
      {"absent devices", std::nullopt, {{1, 5}}, {}},
  };
  for (const auto& c : cases) {
    SandboxData s;
    // Present but empty, so a swap that reset them to absent would be noticed.
    s.containers.emplace();
    s.connections.emplace();
    if (c.devices) {
      s.devices.emplace();
      // Device 1 gets one node and device 2 gets two, so the count still names the old device
      // after the ids have changed.
      for (auto id : *c.devices)
        for (std::uint32_t n = 0; n < id; ++n) (*s.devices)[id].nodes[n] = NodeData{};
    }
    // For the exchange of 1 and 2, both drawings have to be taken from the old map. Renaming one
    // after the other in place would overwrite a drawing before it had been moved.
    s.swap_device_id(c.mapping);
    // Holds even for the case that starts without devices: absent turns into an empty map.
    ASSERT_TRUE(s.devices.has_value()) << c.name << ": devices are present afterwards";
    std::map<std::uint8_t, std::size_t> left;
    for (const auto& [id, drawing] : *s.devices) left[id] = drawing.nodes.size();
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_TRUE(s.containers && s.connections) << c.name << ": containers and connections stay";
  }
}

}  // namespace
}  // namespace kt_app_lib::web::sandbox
