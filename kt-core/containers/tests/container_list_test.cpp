/*
 * Checks how a JSON update record is applied to a list of stored containers through
 * json_to_update_data. Each test builds its own sample_list, feeds it a record and looks at the
 * list afterwards. The record's type picks the kind of update and base.container_id picks the
 * container. An update may be applied, refused with an error, or accepted without changing
 * anything, and the tests keep these three outcomes apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/serde.hpp"
#include "kt_containers/containers.hpp"
#include "kit/testing/text.hpp"

namespace {

using namespace kt_containers;
using glassware::GlasswareContainer;
using kt_types::container::ContainerList;
using ContainerError = kt_types::container::error::Error;

using kit::testing::json;

// A list with a vessel under 4 ("50 mL beaker 4"), a T junction under 5 and a filter under 6.
ContainerList sample_list() {
  // No name is given, so each container gets its kind name with the id appended. The dereferences
  // rely on all three kind names being known to create_container.
  ContainerList list;
  list.add_container(4, std::nullopt, *create_container("50 mL beaker"));
  list.add_container(5, std::nullopt, *create_container("T junction"));
  list.add_container(6, std::nullopt, *create_container("TFF filter"));
  return list;
}

// Apart from the id, every value here differs from what the beaker under 4 holds, so a field that
// was not copied shows up. The port count of 2 must be dropped, as the beaker has 0.
constexpr const char* kVesselUpdate =
    R"({"type":"Glassware","base":{"name":"big","type":"10 L Jacketed Vessel","container_id":4,"number_ports":2},)"
    R"("stat":{"h_mm":180,"od_mm":150,"id_mm":146,"open_mm":146.5,"material":"steel","flr_mm":3,"fml":[7]}})";

TEST(ContainerUpdate, VesselOverwritesAllButIdAndPorts) {
  for (bool with_tag : {true, false}) {
    SCOPED_TRACE(with_tag ? "dispatched by the tag" : "dispatched by base's kind name");
    auto list = sample_list();
    kit::Value update = json(kVesselUpdate);
    // The tag is the first member of the text, so erasing the first member leaves base and stat.
    // The kind must then be found from base's type, "10 L Jacketed Vessel".
    if (!with_tag) update.as_object().erase(update.as_object().begin());
    ASSERT_TRUE(json_to_update_data(update, list).has_value());
    auto stored = list.get(4);
    const auto* g = (*stored)->as<GlasswareContainer>();
    // The pointer is null when the stored container is of another kind, so the test has to stop
    // here before reading through it.
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->base.name, "big");
    EXPECT_EQ(g->base.type, "10 L Jacketed Vessel");
    EXPECT_EQ(g->base.container_id, 4u);
    EXPECT_EQ(g->base.number_ports, 0u) << "port count never changes";
    // The size table gives this kind an opening of 146, a floor of 2.5 and glass. Reading 146.5, 3
    // and steel shows that the values come from the record and are not looked up again by kind.
    EXPECT_EQ(g->stat.open_mm, 146.5f);
    EXPECT_EQ(g->stat.material, "steel");
    EXPECT_EQ(g->stat.flr_mm, 3.0f);
    EXPECT_EQ(g->stat.fml, std::vector<std::uint8_t>{7});
  }
}

TEST(ContainerUpdate, Rules) {
  // Success and change are separate columns because an update can succeed and do nothing: id 77 is
  // not in the list, and a vessel record without fml is passed over, yet neither gives an error.
  const struct {
    const char* name;
    const char* update;
    std::optional<ContainerError> error;  // none: success
    bool changes;
  } cases[] = {
      {"stat without fml is not a vessel record: ignored",
       R"({"type":"Glassware","base":{"name":"x","type":"4 mL vial","container_id":4,"number_ports":0},)"
       R"("stat":{"h_mm":1,"od_mm":1,"id_mm":1,"open_mm":1,"material":"g","flr_mm":1}})",
       std::nullopt, false},
      {"union update for a vessel's id",
       R"({"type":"Union","base":{"name":"x","type":"T junction","container_id":4,"number_ports":3}})",
       ContainerError::invalid_update_data(), false},
      {"filter update for a junction's id",
       R"({"type":"TFF filter","base":{"name":"x","type":"TFF filter","container_id":5,"number_ports":4}})",
       ContainerError::invalid_update_data(), false},
      {"unknown top-level type wins over a valid base type",
       R"({"type":"Jar","base":{"name":"x","type":"T junction","container_id":5,"number_ports":3}})",
       ContainerError::addition_error(), false},
      {"no type anywhere", R"({"base":{"name":"x","container_id":5,"number_ports":3}})",
       ContainerError::addition_error(), false},
      {"type not a string", R"({"type":3,"base":{"name":"x","type":"T junction","container_id":5,"number_ports":3}})",
       ContainerError::addition_error(), false},
      {"wrapper object is not an update",
       R"({"container":{"type":"Union","base":{"name":"x","type":"T junction","container_id":5,"number_ports":3}}})",
       ContainerError::addition_error(), false},
      {"not an object", R"([1,2])", ContainerError::addition_error(), false},
      {"absent id", R"({"type":"Union","base":{"name":"x","type":"T junction","container_id":77,"number_ports":3}})",
       std::nullopt, false},
      {"junction renamed by kind name",
       R"({"type":"T junction","base":{"name":"tee","type":"T junction","container_id":5,"number_ports":9}})",
       std::nullopt, true},
      {"filter renamed by tag",
       R"({"type":"Filter","base":{"name":"tff","type":"TFF filter","container_id":6,"number_ports":0}})",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list for each case keeps the renames of the last two rows from reaching other rows.
    auto list = sample_list();
    const std::string before = list.to_json();
    auto result = json_to_update_data(json(c.update), list);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
    // Comparing the whole list as text also catches a change to a container the update did not
    // name, and shows that a refused update left nothing half written.
    EXPECT_EQ(list.to_json() != before, c.changes) << list.to_json();
  }
}

TEST(ContainerUpdate, RenamedJunctionKeepsItsPorts) {
  auto list = sample_list();
  ASSERT_TRUE(json_to_update_data(
                  json(R"({"type":"T junction","base":{"name":"tee","type":"T junction","container_id":5,"number_ports":9}})"),
                  list)
                  .has_value());
  // The record asks for 9 ports, but the junction keeps the 3 it was created with. Its name "T
  // junction 5" is replaced by "tee" with no id appended.
  EXPECT_EQ(list.get(5).value()->to_value().dump_ordered(),
            R"({"container":{"type":"Union","base":{"name":"tee","type":"T junction","container_id":5,"number_ports":3}}})");
}

TEST(ContainerUpdate, ErrorTextsReachTheBrowser) {
  EXPECT_EQ(ContainerError::invalid_update_data().to_string(), "Invalid Container Update Data");
}

}  // namespace
