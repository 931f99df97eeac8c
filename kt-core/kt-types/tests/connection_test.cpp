/*
 * Exercises the connection list and the JSON forms of connections, creation requests and replies.
 * Most list tests build connections from one shared request and compare the result with one shared
 * JSON text, so a change to either affects several tests. The rest feed JSON straight to the
 * readers and check the exact error texts, or check how ids are handed out, replaced and remapped.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/serde.hpp"
#include "kt_types/connection.hpp"
#include "kit/testing/text.hpp"

namespace {

using namespace kt_types::connection;

using kit::testing::json;

// Port 0 of device 3, without a position, joined to port 2 of container 4 at "left". The default
// type 1 is the one kCreated shows as "t":1.
CreateConnectionMessage request(std::uint8_t type = 1) {
  return CreateConnectionMessage{type, 3, PortParentType::Device, 0, std::nullopt, 4, PortParentType::Container, 2,
                                 std::string("left")};
}

// What request() yields with id 0. It is compared as text, so member order, the 0.0 form of the
// floats and the null for the absent position all count.
constexpr const char* kCreated =
    R"({"connection":{"type":"connection","t":1,"length_mm":0.0,"id_mm":0.0,"od_mm":0.0,)"
    R"("p0":{"pt":0,"pk":3,"i":0,"pos":null},"p1":{"pt":1,"pk":4,"i":2,"pos":"left"},"id":0}})";

TEST(ConnectionList, CreatedConnectionJson) {
  ConnectionList list;
  EXPECT_EQ(list.add_connection(request()), 0u);
  EXPECT_EQ(list.get(0).value()->to_value().dump_ordered(), kCreated);
  // The list is an object keyed by the id as a string, with each connection in its own wrapper.
  EXPECT_EQ(list.to_json(), std::string(R"({"0":)") + kCreated + "}");
}

TEST(ConnectionList, LowestFreeIds) {
  ConnectionList list;
  for (ConnectionId want : {0u, 1u, 2u}) EXPECT_EQ(list.add_connection(request()), want);
  list.delete_connection(0);
  list.delete_connection(42);  // absent: nothing happens
  // Id 0 is free again while 1 and 2 are taken, so it is handed out before 3.
  EXPECT_EQ(list.add_connection(request()), 0u);
  EXPECT_EQ(list.size(), 3u);
}

TEST(ConnectionList, ConcurrentCreationsNeverShareAnId) {
  ConnectionList list;
  constexpr int kThreads = 4, kEach = 200;
  // Sized before the threads start and each thread appends only to its own vector, so the results
  // need no lock.
  std::vector<std::vector<ConnectionId>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(list.add_connection(request()));
    });
  for (auto& th : threads) th.join();
  std::set<ConnectionId> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  // The set drops duplicates: 4 threads with 200 ids each leave 800 only if no id was given twice.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(list.size(), std::size_t{kThreads * kEach});
  for (ConnectionId id : all) EXPECT_EQ(list.get(id).value()->get().get_id(), id) << "stored under its own id";
}

TEST(ConnectionList, ConnectionTypeFromRequest) {
  // In a creation request a type number above 2 falls back to User, whereas the connection reader
  // refuses "t":3.
  const struct {
    std::uint8_t type;
    ConnectionType t;
  } cases[] = {{0, ConnectionType::User},      {1, ConnectionType::Device}, {2, ConnectionType::Container},
               {3, ConnectionType::User},      {7, ConnectionType::User},   {255, ConnectionType::User}};
  for (const auto& c : cases) {
    auto obj = create_connection(request(c.type));
    // The cast to a reference throws if the object is not a ConnectionBase, which fails the test.
    EXPECT_EQ(dynamic_cast<const ConnectionBase&>(obj.get()).t, c.t) << "type " << int(c.type);
  }
}

TEST(ConnectionList, GenerateRebuildsAndReplaces) {
  ConnectionList list;
  // Type 2 differs from the type 1 in kCreated, so a replacement that did not happen would show.
  list.add_connection(request(2));  // id 0, to be replaced
  const kit::Value stored = json(kCreated);
  // generate_connection takes the bare connection, so the "connection" wrapper is taken off first.
  ASSERT_TRUE(list.generate_connection(*stored.find("connection")).has_value());
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.get(0).value()->to_value().dump_ordered(), kCreated);
  EXPECT_TRUE(*list.get(0).value() == create_connection(request()));

  // Both ports may be left out and come back as null, and whole numbers come back as floats. The
  // id 9 is kept although lower ids are free.
  ASSERT_TRUE(list.generate_connection(json(R"({"t":2,"length_mm":5.5,"id_mm":1,"od_mm":2,"id":9})")).has_value());
  EXPECT_EQ(list.get(9).value()->to_value().dump_ordered(),
            R"({"connection":{"type":"connection","t":2,"length_mm":5.5,"id_mm":1.0,"od_mm":2.0,"p0":null,"p1":null,"id":9}})");
}

TEST(ConnectionList, GenerateRefusesWhatDoesNotRead) {
  // In order: no id, a type out of range, a repeated field, a string, and null. The list reports
  // the same error for each of them.
  for (const char* text : {R"({"t":1,"length_mm":0,"id_mm":0,"od_mm":0})", R"({"t":3,"length_mm":0,"id_mm":0,"od_mm":0,"id":1})",
                           R"({"t":1,"t":1,"length_mm":0,"id_mm":0,"od_mm":0,"id":1})", R"("connection")", "null"}) {
    // A new list for each case, so the size check at the end speaks for that case alone.
    ConnectionList list;
    auto r = list.generate_connection(json(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), "Connection Addition Error");
    EXPECT_EQ(kit::debug(r.error()), "ConnectionAdditionError");
    EXPECT_EQ(list.size(), 0u) << text;
  }
}

TEST(Connection, ReaderErrorTexts) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"t":3,"length_mm":0,"id_mm":0,"od_mm":0,"id":1})", "invalid value: 3, expected one of: 0, 1, 2"},
      {R"({"t":1,"length_mm":0,"id_mm":0,"od_mm":0,"id":1,"p0":{"pt":2,"pk":1,"i":0}})",
       "invalid value: 2, expected 0 or 1"},
      {R"({"t":1,"length_mm":0,"id_mm":0,"od_mm":0,"id":1,"p0":{"pt":0,"i":0}})", "missing field `pk`"},
      {R"({"t":1,"length_mm":"x","id_mm":0,"od_mm":0,"id":1})", "invalid type: string \"x\", expected f32"},
  };
  for (const auto& c : cases) {
    // Reads without the list, which would replace these detailed texts with its single addition
    // error.
    auto r = kit::from_json<ConnectionBase>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

TEST(CreateConnectionMessage, ReadingRules) {
  // The unknown member "junk" is ignored, and the absent port_0_position reads as no value.
  const std::string full =
      R"({"type":1,"port_0_parent_id":3,"port_0_parent_type":0,"port_0_index":0,)"
      R"("port_1_parent_id":4,"port_1_parent_type":1,"port_1_index":2,"port_1_position":"left","junk":true})";
  auto m = kit::from_json<CreateConnectionMessage>(full);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(*m, request());
  // The array form goes by position, so the absent port_0_position needs an explicit null to keep
  // the later values in place.
  auto arr = kit::from_json<CreateConnectionMessage>(R"([1,3,0,0,null,4,1,2,"left"])");
  ASSERT_TRUE(arr.has_value()) << arr.error().message;
  EXPECT_EQ(*arr, request());
  EXPECT_EQ(kit::from_json<CreateConnectionMessage>(kit::to_json(request())).value(), request()) << "round trip";

  // One case each for a bad parent type, a missing field, a repeated field, and 256, the first
  // value too large for a u8.
  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"type":1,"port_0_parent_id":3,"port_0_parent_type":2,"port_0_index":0,"port_1_parent_id":4,"port_1_parent_type":1,"port_1_index":2})",
       "invalid value: 2, expected 0 or 1"},
      {R"({"type":1,"port_0_parent_id":3,"port_0_parent_type":0,"port_0_index":0,"port_1_parent_id":4,"port_1_index":2})",
       "missing field `port_1_parent_type`"},
      {R"({"type":1,"type":1,"port_0_parent_id":3,"port_0_parent_type":0,"port_0_index":0,"port_1_parent_id":4,"port_1_parent_type":1,"port_1_index":2})",
       "duplicate field `type`"},
      {R"({"type":256,"port_0_parent_id":3,"port_0_parent_type":0,"port_0_index":0,"port_1_parent_id":4,"port_1_parent_type":1,"port_1_index":2})",
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : bad) {
    auto r = kit::from_json<CreateConnectionMessage>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

TEST(Connection, SwapDeviceId) {
  ConnectionList list;
  list.generate_connection(json(R"({"t":1,"length_mm":0,"id_mm":0,"od_mm":0,"id":0,)"
                                R"("p0":{"pt":0,"pk":3,"i":0},"p1":{"pt":1,"pk":3,"i":1}})"));
  // 259 is 256 + 3, so its low 8 bits name device 3 as well.
  list.generate_connection(json(R"({"t":1,"length_mm":0,"id_mm":0,"od_mm":0,"id":1,"p1":{"pt":0,"pk":259,"i":0}})"));
  list.swap_device_id({});
  EXPECT_EQ(list.get(0).value()->to_value().find("connection")->find("p0")->find("pk")->as_uint(), 3u)
      << "empty map changes nothing";
  list.swap_device_id({{3, 17}});
  // Reads pk at one end of a connection. That port must be present, because a null has no pk to
  // find.
  const auto p = [&](ConnectionId id, const char* end) {
    return list.get(id).value()->to_value().find("connection")->find(end)->find("pk")->as_uint();
  };
  EXPECT_EQ(p(0, "p0"), 17u) << "device port remapped";
  EXPECT_EQ(p(0, "p1"), 3u) << "container port left alone";
  // The result is 17 and not 256 + 17, so the higher bits are not carried over.
  EXPECT_EQ(p(1, "p1"), 17u) << "the low 8 bits of pk name the device";
  EXPECT_TRUE(list.get(1).value()->to_value().find("connection")->find("p0")->is_null()) << "absent port stays absent";
}

TEST(CreatedConnectionPayloadMessage, Json) {
  CreatedConnectionPayloadMessage reply;
  EXPECT_EQ(reply.to_json(), R"({"connections":{},"session_timestamp":null})");
  // A connection made outside a list has id 0, which is why kCreated fits here too.
  auto c = create_connection(request());
  reply.connections.emplace(0, c);
  reply.session_timestamp = 1700000000123;
  EXPECT_EQ(reply.to_json(),
            std::string(R"({"connections":{"0":)") + kCreated + R"(},"session_timestamp":1700000000123})");
}

}  // namespace
