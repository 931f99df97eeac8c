/*
 * Checks how containers are created by kind name, given an id, written as JSON and read back.
 * create_container is the entry point for most tests; its result is an outer container whose JSON
 * wraps the record in "container", and dereferencing it reaches the inner one, whose JSON is the
 * bare tagged record. read_container takes that bare record, and its failures are compared by
 * exact message text.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/serde.hpp"
#include "kt_containers/containers.hpp"

namespace {

using namespace kt_containers;
using glassware::GlasswareContainer;

// The expected sizes are written out again here instead of being taken from the code under test,
// so a changed size in the kind table fails until both places agree.
struct Vessel {
  const char* kind;
  float h, od, id, open, flr;
};

TEST(CreateContainer, EveryVesselHasItsTableSize) {
  const Vessel table[] = {
      {"4 mL vial", 50, 30, 28, 24, 2.0f},      {"8 mL vial", 60, 42, 38, 38, 2.5f},
      {"10 mL vial", 80, 50, 46, 46, 2.5f},     {"20 mL vial", 60, 42, 38, 38, 2.5f},
      {"30 mL vial", 80, 50, 46, 46, 2.5f},     {"20 mL beaker", 50, 30, 28, 24, 2.0f},
      {"50 mL beaker", 60, 42, 38, 38, 2.5f},   {"100 mL beaker", 80, 50, 46, 46, 2.5f},
      {"100 mL bottle", 80, 50, 46, 46, 2.5f},  {"500 mL bottle", 80, 50, 46, 46, 2.5f},
      {"10 L Jacketed Vessel", 180, 150, 146, 146, 2.5f},
  };
  for (const auto& v : table) {
    SCOPED_TRACE(v.kind);
    auto c = create_container(v.kind);
    ASSERT_TRUE(c.has_value());
    const auto* g = c->as<GlasswareContainer>();
    ASSERT_NE(g, nullptr) << "a vessel";
    EXPECT_EQ(g->base.name, v.kind);
    EXPECT_EQ(g->base.type, v.kind);
    EXPECT_EQ(g->base.container_id, 0u);
    EXPECT_EQ(g->base.number_ports, 0u);
    // Exact float comparison works here because every size is a whole number or ends in .5, which
    // a float holds without rounding.
    EXPECT_EQ(g->stat.h_mm, v.h);
    EXPECT_EQ(g->stat.od_mm, v.od);
    EXPECT_EQ(g->stat.id_mm, v.id);
    EXPECT_EQ(g->stat.open_mm, v.open);
    EXPECT_EQ(g->stat.flr_mm, v.flr);
    EXPECT_EQ(g->stat.material, "glass");
    EXPECT_TRUE(g->stat.fml.empty());
    // The tag names the family and not the kind: a "4 mL vial" and a "500 mL bottle" both give
    // "Glassware".
    EXPECT_EQ((*c)->kind_tag(), "Glassware");
  }
}

TEST(CreateContainer, UnknownNamesGiveNone) {
  // These are near misses: wrong case, the JSON tags instead of kind names, an empty name, a stray
  // space at either end, and a name cut short. None may be trimmed, folded or completed into a
  // match.
  for (const char* kind : {"4 ml vial", "Glassware", "Filter", "Union", "", "T junction ", " TFF filter", "50 mL"}) {
    EXPECT_FALSE(create_container(kind).has_value()) << '"' << kind << '"';
    EXPECT_FALSE(GlasswareContainer::new_from_kind(kind).has_value()) << '"' << kind << '"';
  }
  // Both names are valid kinds, but each factory must refuse the other's, or a junction could be
  // built as a filter.
  EXPECT_FALSE(filters::FilterContainer::new_from_kind("T junction").has_value());
  EXPECT_FALSE(unions::UnionContainer::new_from_kind("TFF filter").has_value());
}

TEST(CreateContainer, FilterAndJunctionJson) {
  auto filter = create_container("TFF filter");
  ASSERT_TRUE(filter.has_value());
  // Called on the outer container, to_value adds the "container" wrapper; the junction below is
  // dereferenced first and so is written without it.
  EXPECT_EQ(filter->to_value().dump_ordered(),
            R"({"container":{"type":"Filter","base":{"name":"TFF filter","type":"TFF filter","container_id":0,"number_ports":4}}})");
  auto junction = create_container("T junction");
  ASSERT_TRUE(junction.has_value());
  EXPECT_EQ((*junction)->to_value().dump_ordered(),
            R"({"type":"Union","base":{"name":"T junction","type":"T junction","container_id":0,"number_ports":3}})");
}

TEST(CreateContainer, VesselJsonKeepsShortestFloats) {
  auto c = create_container("4 mL vial");
  // Whole sizes keep a decimal point, 50.0 and not 50, while the id and port count are plain
  // integers. An empty fml is still written, as [].
  EXPECT_EQ((*c)->to_value().dump_ordered(),
            R"({"type":"Glassware","base":{"name":"4 mL vial","type":"4 mL vial","container_id":0,"number_ports":0},)"
            R"("stat":{"h_mm":50.0,"od_mm":30.0,"id_mm":28.0,"open_mm":24.0,"material":"glass","flr_mm":2.0,"fml":[]}})");
}

TEST(Container, AssignIdAppendsOrReplacesTheName) {
  auto c = create_container("20 mL vial");
  (*c)->assign_id(5, std::nullopt);
  // Without a name, the id is appended to the current name, not to the kind. A second call
  // therefore adds to the first, giving "20 mL vial 5 7", while a given name replaces everything
  // and gets no id.
  EXPECT_EQ((*c)->base().name, "20 mL vial 5");
  (*c)->assign_id(7, std::nullopt);
  EXPECT_EQ((*c)->base().name, "20 mL vial 5 7");
  (*c)->assign_id(8, std::string("flask"));
  EXPECT_EQ((*c)->base().name, "flask");
  EXPECT_EQ((*c)->base().container_id, 8u);
}

TEST(ReadContainer, RoundTripsEveryKind) {
  for (const char* kind : {"TFF filter", "T junction", "100 mL bottle"}) {
    SCOPED_TRACE(kind);
    auto c = create_container(kind);
    (*c)->assign_id(12, std::nullopt);
    // Only the bottle has a stat, so the other kinds skip this. 255 is the largest value a byte
    // holds, which tests the upper end of the range.
    if (auto* g = c->as<GlasswareContainer>()) g->stat.fml = {1, 2, 255};
    const kit::Value tagged = (*c)->to_value();
    auto back = read_container(tagged);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE(*back == *c);
    // Equal text is checked as well as equal values, so a field that the comparison or the writer
    // left out has a second chance to show.
    EXPECT_EQ(back->to_value().dump_ordered(), c->to_value().dump_ordered());
  }
}

TEST(ReadContainer, ErrorTexts) {
  // The rows that read successfully show what is tolerated: an unknown extra field, and a base
  // given as an array, whose items are taken in the order name, type, id, ports.
  const struct {
    const char* json;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"type":"Union","base":{"name":"a","type":"T junction","container_id":1,"number_ports":300}})",
       "invalid value: integer `300`, expected u8"},
      {R"({"type":"Union","base":{"name":"a","type":"T junction","container_id":1,"number_ports":3},"extra":1})", nullptr},
      {R"({"type":"Union","base":["a","T junction",1,3]})", nullptr},
      {R"({"type":"Union","base":{"name":"a","type":"T junction","container_id":-1,"number_ports":3}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"Union","base":{"name":"a","name":"b","type":"T junction","container_id":1,"number_ports":3}})",
       "duplicate field `name`"},
      {R"({"base":{"name":"a","type":"T junction","container_id":1,"number_ports":3}})", "missing field `type`"},
      {R"({"type":"Jar","base":{}})", "unknown variant `Jar`, expected one of `Glassware`, `Filter`, `Union`"},
      {R"({"type":"Glassware","base":{"name":"a","type":"x","container_id":1,"number_ports":0}})",
       "missing field `stat`"},
      {R"({"type":"Glassware","base":{"name":"a","type":"x","container_id":1,"number_ports":0},)"
       R"("stat":{"h_mm":1,"od_mm":1,"id_mm":1,"open_mm":1,"material":"glass","flr_mm":1,"fml":[256]}})",
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = kit::parse_json(c.json);
    // Every text must parse as JSON first, so the errors below come from read_container. That
    // includes the repeated name, which gets through the parser and is refused only when the
    // record is read.
    ASSERT_TRUE(v.has_value());
    auto got = read_container(*v);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      // Numbers out of range are refused, not wrapped: 300 does not fit the u8 port count, and -1
      // does not fit the u32 id.
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
