/*
 * Exercises the container list with a minimal container kind, covering ids, names, replacement,
 * shared handles, JSON and concurrent additions. The list assigns the id and name to each
 * container it takes in, so the tests read the results back through base(). Two further tests
 * check the error texts and what the locked map does when its key range is full.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/serde.hpp"
#include "kt_types/container.hpp"
#include "kt_types/locked_map.hpp"

namespace {

using namespace kt_types::container;
using kt_types::container::error::Error;

// The smallest container kind: a base and nothing else.
struct Plain final : Container {
  ContainerBase b;
  // The name fills both the name and the type, with id 0 and one port. Assigning an id changes the
  // name later, while the type keeps the original text.
  explicit Plain(std::string name) : b{name, name, 0, 1} {}
  std::string debug() const override { return kit::debug(b); }
  void assign_id(ContainerId id, std::optional<std::string> name) override { b.assign_id(id, std::move(name)); }
  // Writes the content only; the "type":"Plain" seen in the list's JSON is not part of this
  // record.
  kit::Value write_record() const override {
    kit::Object o;
    o.emplace_back("base", kit::to_value(b));
    return kit::Value(std::move(o));
  }
  std::string_view kind_tag() const override { return "Plain"; }
  std::unique_ptr<Container> clone() const override { return std::make_unique<Plain>(*this); }
  bool equals(const Container& other) const override {
    // The pointer cast gives null for another kind of container, which then compares unequal
    // instead of throwing.
    auto* p = dynamic_cast<const Plain*>(&other);
    return p && p->b == b;
  }
  const ContainerBase& base() const override { return b; }
};

ContainerObj plain(std::string name = "cup") { return ContainerObj(std::make_unique<Plain>(std::move(name))); }

TEST(ContainerList, LowestFreeIdAndExplicitIds) {
  ContainerList list;
  EXPECT_EQ(list.add_container(std::nullopt, std::nullopt, plain()), 0u);
  EXPECT_EQ(list.add_container(std::nullopt, std::nullopt, plain()), 1u);
  EXPECT_EQ(list.add_container(std::nullopt, std::nullopt, plain()), 2u);
  list.delete_container(1);
  EXPECT_EQ(list.add_container(std::nullopt, std::nullopt, plain()), 1u) << "a freed id is reused";
  EXPECT_EQ(list.add_container(7, std::nullopt, plain()), 7u);
  // The probe starts from the lowest id: 0, 1 and 2 are taken and 3 is free, so the 7 does not
  // lead to 8.
  EXPECT_EQ(list.add_container(std::nullopt, std::nullopt, plain()), 3u) << "ids above a gap do not move the probe";
  EXPECT_EQ(list.size(), 5u);
}

TEST(ContainerList, NamesFromAssignId) {
  ContainerList list;
  list.add_container(std::nullopt, std::nullopt, plain("T junction"));
  list.add_container(std::nullopt, std::nullopt, plain("T junction"));
  list.add_container(9, std::string("mine"), plain("T junction"));
  // Without a name of its own, a container gets its original name followed by its id, here 1. A
  // given name, as for id 9, is used unchanged.
  EXPECT_EQ(list.get(1).value()->get().base().name, "T junction 1");
  EXPECT_EQ(list.get(9).value()->get().base().name, "mine");
  EXPECT_EQ(list.get(9).value()->get().base().container_id, 9u);
}

TEST(ContainerList, ReplaceDeleteClearAndSharing) {
  ContainerList list;
  // Copied while the list is still empty, so whatever shared shows later can only come from common
  // state.
  ContainerList shared = list;
  list.add_container(4, std::string("a"), plain());
  list.add_container(4, std::string("b"), plain());
  EXPECT_EQ(shared.size(), 1u) << "a copy of the handle sees the same list";
  EXPECT_EQ(shared.get(4).value()->get().base().name, "b") << "the later insertion replaces";
  list.delete_container(99);
  EXPECT_EQ(list.size(), 1u) << "deleting an absent id changes nothing";
  shared.clear();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.to_json(), "{}");
  EXPECT_EQ(UpdatedContainersPayload{list}.to_json(), R"({"containers":{}})");
}

TEST(ContainerList, JsonForm) {
  ContainerList list;
  list.add_container(3, std::nullopt, plain("cup"));
  // The new name "cup 3" carries the id, while type stays "cup".
  EXPECT_EQ(list.to_json(),
            R"({"3":{"container":{"type":"Plain","base":{"name":"cup 3","type":"cup","container_id":3,"number_ports":1}}}})");
}

TEST(ContainerList, ConcurrentAdditionsNeverShareAnId) {
  ContainerList list;
  // 4 threads with 200 additions each make 800 containers.
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<ContainerId>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(list.add_container(std::nullopt, std::nullopt, plain()));
    });
  for (auto& th : threads) th.join();
  std::set<ContainerId> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach}) << "every addition got its own id";
  EXPECT_EQ(list.size(), std::size_t{kThreads * kEach}) << "no addition was lost";
  // With 800 distinct ids, a highest id of 799 leaves no room for a gap.
  EXPECT_EQ(*all.rbegin(), ContainerId{kThreads * kEach - 1}) << "ids are dense from 0";
}

TEST(ContainerError, DisplayAndDebugTexts) {
  const struct {
    Error e;
    const char* text;
    const char* debug;
  } cases[] = {{Error::addition_error(), "Container Addition Error", "ContainerAdditionError"},
               {Error::invalid_type(), "Invalid Container Type", "InvalidContainerType"},
               {Error::invalid_update_data(), "Invalid Container Update Data", "InvalidContainerUpdateData"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(kit::debug(c.e), c.debug);
  }
}

TEST(LockedMap, RangeRunsOut) {
  kt_types::LockedMap<std::uint8_t, int> map;
  // Both bounds are inclusive, so the range 1 to 3 holds three keys, given out as 1, 2 and 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(map.insert_lowest_free(1, 3, 0, [](std::uint8_t, int&) {}), std::uint8_t(i + 1));
  // A full range gives an empty result, and the size check below shows that nothing was inserted
  // or replaced.
  EXPECT_FALSE(map.insert_lowest_free(1, 3, 0, [](std::uint8_t, int&) {}).has_value()) << "full range";
  EXPECT_EQ(map.size(), 3u);
}

}  // namespace
