// Mutated actions of every family through both reading steps: every refusal is the
// action error carrying the value, never a crash; whatever is accepted writes and reads
// back to the same action. Fixed seed, bounded work.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/action/action.hpp"
#include "common/action/payloads.hpp"
#include "common/action/optical_density.hpp"
#include "common/action/pump.hpp"
#include "common/action/sensor.hpp"
#include "common/action/set_config.hpp"
#include "common/action/sim_params.hpp"
#include "common/action/types.hpp"
#include "common/action/valve.hpp"

namespace common::action {
namespace {

// Reads with one payload type; checks the refusal's text, or writes the action and
// reads it back. Returns whether the value was accepted.
using Check = std::function<bool(const kit::Value&)>;

// Turns a compile-time payload type into a plain callable, so seeds of different families fit in
// one table. A refusal is judged by its error text and an acceptance by a round trip. The
// expectations run inside the callable, so a caller that drops the returned bool still gets them.
template <class T>
Check check() {
  return [](const kit::Value& v) {
    auto a = to_action<T>(v);
    if (!a) {
      // The error is a variant, so the InvalidAction case has to be looked up. The pointer is
      // tested again below because EXPECT records a failure but carries on.
      const auto* text = a.error().template get_if<kit::Case<"InvalidAction", std::string>>();
      EXPECT_NE(text, nullptr) << v.debug();
      if (text) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The reason after "Error(" depends on the mutation and is left unchecked.
        EXPECT_EQ(text->value.rfind(v.debug() + ", Error(", 0), 0u) << text->value;
      }
      return false;
    }
    // The comparison is between two actions, not with the input value. An accepted input may hold
    // an unknown member such as "x", which the action does not keep, so its JSON can differ from
    // what is written back.
    auto back = to_action<T>(a->to_value());
    EXPECT_TRUE(back.has_value()) << a->to_json();
    if (back) {
      EXPECT_EQ(*back, *a) << a->to_json();
    }
    // This payload keeps its config as raw JSON, so an accepted action can still hold malformed
    // keys. Converting it here runs the key parser on mutated input, and only a normal return
    // matters. The constexpr branch keeps the call from being compiled for the other payload
    // types.
    if constexpr (std::is_same_v<T, types::optical_density::kestrane::set_config::ActionCommand>)
      (void)types::optical_density::kestrane::set_config::to_commands(a->command);
    return true;
  };
}

// Pairs an action text with the payload type that must accept it. The code alone does not settle
// the type: action 6 is read as a pinch, a solenoid and a rotary valve command.
struct Seed {
  const char* json;
  Check read;
};

// Produces random values and random edits from one engine. Every draw advances the shared state,
// so adding a draw, a seed or an edit changes all the values that come after it.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  // Gives an index from 0 to n - 1. The zero case avoids a remainder by zero, but its result is no
  // valid index into an empty container, so callers test for emptiness first.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  // Containers recurse with depth + 1. At depth 2 the range shrinks to nine choices, which cuts
  // off the filled array and the object, so nesting always ends.
  kit::Value random_value(int depth = 0) {
    switch (below(depth > 1 ? 9 : 11)) {
      case 0: return kit::Value();
      case 1: return kit::Value(below(2) == 0);
      // Runs from -1 to -1000 and never gives zero, so unsigned fields meet a value they must
      // refuse.
      case 2: return kit::Value(-static_cast<std::int64_t>(1 + below(1000)));
      // Runs from 0 to 299, on both sides of the limit of 255 for one-byte fields.
      case 3: return kit::Value(static_cast<std::uint64_t>(below(300)));
      // Two 32-bit draws fill the upper and lower half of a 64-bit number, far beyond what the
      // narrower integer fields hold.
      case 4: return kit::Value(static_cast<std::uint64_t>(rng_()) << 32 | rng_());
      // Gives finite fractions from -2097152 to just under 2097152. None is NaN, which would break
      // the equality test of the round trip.
      case 5: return kit::Value((static_cast<double>(rng_()) - 2147483648.0) / 1024.0);
      // Lengths from 0 to 39 fall on both sides of the 16 and 32 byte text limits.
      case 6: return kit::Value(std::string(below(40), static_cast<char>('a' + below(26))));
      case 7: return kit::Value(std::string("tx[") + std::to_string(below(7)) + "]");
      case 8: return kit::Value(kit::Array{});
      case 9: {
        kit::Array a;
        // Gives 0 to 17 elements, so the exact length of 16 that the initialize command requires
        // can be met, missed or exceeded.
        for (std::size_t i = below(18); i > 0; --i) a.push_back(random_value(depth + 1));
        return kit::Value(std::move(a));
      }
      default: {
        // Mostly member names that real actions use, so a random object can pass the first checks
        // of a reader and fail deeper inside. Names are drawn independently and may repeat.
        static const char* keys[] = {"device_id", "action", "record", "command", "commands", "base",
                                     "stat",      "config", "name",   "size",    "interface", "point",
                                     "step",      "ml_min", "tx[0]",  "od[4]",   "x"};
        kit::Object o;
        for (std::size_t i = below(4); i > 0; --i)
          o.emplace_back(keys[below(std::size(keys))], random_value(depth + 1));
        return kit::Value(std::move(o));
      }
    }
  }

  // One edit at a random node of the tree.
  void mutate(kit::Value& v) {
    // A pointer is used because the walk has to move to another node. Each step goes on with a
    // chance of two in three, so about a third of the edits hit the root and the deepest lie four
    // levels down.
    kit::Value* node = &v;
    // Walk down a few levels at random.
    for (int d = 0; d < 4 && below(3) != 0; ++d) {
      if (node->is_object() && !node->as_object().empty())
        node = &node->as_object()[below(node->as_object().size())].second;
      else if (node->is_array() && !node->as_array().empty())
        node = &node->as_array()[below(node->as_array().size())];
      else break;
    }
    // An edit that does not suit the node's kind leaves the value as it was, so some mutated
    // values equal their seed and count as accepted.
    switch (below(7)) {
      case 0: *node = random_value(); break;
      case 1:  // drop a member or an element
        if (node->is_object() && !node->as_object().empty())
          node->as_object().erase(node->as_object().begin() + static_cast<std::ptrdiff_t>(below(node->as_object().size())));
        else if (node->is_array() && !node->as_array().empty())
          node->as_array().erase(node->as_array().begin() + static_cast<std::ptrdiff_t>(below(node->as_array().size())));
        break;
      case 2:  // one more element or member
        if (node->is_array()) node->as_array().push_back(random_value());
        else if (node->is_object()) node->as_object().emplace_back("x", random_value());
        break;
      case 3:  // a repeated member
        if (node->is_object() && !node->as_object().empty()) {
          // The pair is copied out first, since appending may move the storage that a reference
          // would point into.
          auto copy = node->as_object()[below(node->as_object().size())];
          copy.second = random_value();
          node->as_object().push_back(std::move(copy));
        }
        break;
      case 4: *node = kit::Value(kit::Array{*node}); break;  // wrapped in an array
      case 5:  // an object turned into the array of its values
        if (node->is_object()) {
          // The values are gathered in a separate array because assigning to the node destroys the
          // object being walked. Struct readers also take a positional array, so the result may
          // still be valid.
          kit::Array a;
          for (auto& [k, item] : node->as_object()) a.push_back(item);
          *node = kit::Value(std::move(a));
        }
        break;
      default:  // a renamed member
        // "commands" can collide with a real member, while "tx[+1]x" is an odd key that the
        // optical-density conversion still reads as index 1.
        if (node->is_object() && !node->as_object().empty())
          node->as_object()[below(node->as_object().size())].first = below(2) ? "commands" : "tx[+1]x";
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(ActionFuzz, MutatedActionsOfEveryFamily) {
  // Each text must be valid for its reader, because the mutations are meant to start from an
  // accepted action.
  const Seed seeds[] = {
      {R"({"device_id":3,"action":0,"command":{"base":{"name":"pv","size":2,"interface":1},"stat":[1],"config":null}})",
       check<GenericSetConfig>()},
      {R"({"device_id":3,"action":0,"command":{"base":{},"stat":[{"min_temp":0,"max_temp":50,"icon":1}]}})",
       check<TemperatureSetConfig>()},
      {R"({"device_id":3,"action":0,"command":{"base":{},"stat":[null,{"syringe_material":"glass"}]}})",
       check<SimSyringeSetConfig>()},
      {R"({"device_id":3,"action":0,"command":{"base":{},"stat":[null],"config":[{"pump_series":2}]}})",
       check<TriContinentSetConfig>()},
      {R"({"device_id":3,"action":0,"command":{"base":{"size":4},"stat":[{"max_ml_min":9}]}})",
       check<SimPeristalticSetConfig>()},
      {R"({"device_id":3,"action":0,"command":{"base":{},"stat":[{"tubing_length_mm":1}],"config":[{"masterflex_sn":"A1","rx_adc_read_value_low":2}]}})",
       check<MasterFlexSetConfig>()},
      {R"({"device_id":3,"action":0,"command":{"base":{},"stat":[null],"config":[{"rev_per_ml":2}]}})",
       check<KestranePeristalticSetConfig>()},
      {R"({"device_id":3,"action":0,"command":{"base":{"name":"od"},"stat":null,"config":[{"tx[0]":1,"od[0]":0.1},{"mcfarland[4]":2}]}})",
       check<types::optical_density::kestrane::set_config::ActionCommand>()},
      {R"({"device_id":3,"action":0,"command":{"base":{},"stat":{"base":{}}}})", check<SimOpticalDensitySetConfig>()},
      {R"({"device_id":3,"action":1,"command":[null,[20.0,null,0.5]]})", check<SetSimParamCommands>()},
      {R"({"device_id":3,"action":2,"record":true})", check<UpdateRecordCommand>()},
      {R"({"device_id":3,"action":3,"record":null,"command":{"commands":[null,[0,1,0,25.5,null,null]]}})",
       check<pump::start::ActionCommand>()},
      {R"({"device_id":3,"action":4,"command":{"commands":[1,null,1]}})", check<pump::stop::ActionCommand>()},
      {R"({"device_id":3,"action":5,"command":{"commands":[[1,2.5]]}})", check<pump::change_speed::ActionCommand>()},
      {R"({"device_id":3,"action":6,"command":{"commands":[null,0.5]}})",
       check<valve::pinch::set_position::ActionCommand>()},
      {R"({"device_id":3,"action":6,"command":{"commands":[1]}})",
       check<valve::solenoid::set_position::ActionCommand>()},
      {R"({"device_id":3,"action":6,"command":{"commands":[[3,null]]}})",
       check<valve::rotary::set_position::ActionCommand>()},
      {R"({"device_id":3,"action":7,"command":{"commands":[1,null,1]}})", check<balance::tare::ActionCommand>()},
      {R"({"device_id":3,"action":7,"command":{"commands":[1]}})",
       check<pressure::transducer::tare::ActionCommand>()},
      {R"({"device_id":3,"action":8,"command":{"commands":[7.0,null]}})", check<ph::set_calibration::ActionCommand>()},
      {R"({"device_id":3,"action":8,"command":{"commands":[{"point":1,"step":0},[2,1,3.5]]}})",
       check<types::pump::peristaltic::masterflex::set_calibration::ActionCommand>()},
      {R"({"device_id":3,"action":8,"command":{"commands":[1]}})",
       check<types::pump::peristaltic::kestrane::calc_frequency::ActionCommand>()},
      {R"({"device_id":3,"action":9,"command":{"commands":[true,null,null,null,null,null,null,null,null,null,null,null,null,null,null,false]}})",
       check<types::pump::syringe::tricontinent::initialize::ActionCommand>()},
      {R"({"device_id":3,"action":10,"command":{"commands":[2]}})",
       check<types::pump::syringe::tricontinent::set_plunger::ActionCommand>()},
      {R"({"device_id":3,"action":11,"command":{"commands":[null,1]}})", check<balance::tare::ActionCommand>()},
      {R"({"device_id":3,"action":65536,"command":{"commands":[65535]}})",
       check<types::test_device::set_roc::ActionCommand>()},
  };

  Mutator m(20240917);
  std::size_t accepted = 0, refused = 0;
  for (const auto& seed : seeds) {
    const auto original = kit::parse_json(seed.json);
    ASSERT_TRUE(original.has_value()) << seed.json;
    // A mistyped seed would have nearly all its mutations refused for the same reason and test
    // little, so it stops the run.
    ASSERT_TRUE(seed.read(*original)) << "seed not accepted: " << seed.json;
    for (int i = 0; i < 400; ++i) {
      // Every round starts from a fresh copy and gets one to three edits, so damage does not pile
      // up over the 400 rounds.
      kit::Value v = *original;
      for (std::size_t edits = 1 + m.below(3); edits > 0; --edits) m.mutate(v);
      // Step 1 alone: a code or the action error with the whole value.
      if (auto code = read_code(v); !code) {
        // The first step's error is fully predictable from the value, so it is compared whole and
        // not just by prefix.
        EXPECT_EQ(code.error(), invalid_action(v)) << v.debug();
      }
      // Step 2 with the seed's payload type, and with every other family's.
      if (seed.read(v)) ++accepted;
      else ++refused;
      // Ten of the 400 rounds go through all readers. Doing this each time would multiply the work
      // by the number of seeds.
      if (i % 40 == 0)
        for (const auto& other : seeds) (void)other.read(v);
      // One defect would otherwise repeat its message for thousands of values.
      if (HasFailure()) return;
    }
  }
  // Both outcomes were exercised.
  EXPECT_GT(accepted, 100u);
  // Guards the mutator itself: edits that are too mild or too destructive would leave one of the
  // two paths of the check almost unused.
  EXPECT_GT(refused, 100u);
}

TEST(ActionFuzz, MutatedTextsThroughTheParserAndBothSteps) {
  // Editing characters reaches broken JSON, which edits on a parsed tree cannot produce.
  const std::string valid =
      R"({"device_id":3,"action":3,"record":null,"command":{"commands":[null,[0,1,0,25.5,null,null]]}})";
  // Holds JSON punctuation, digits, the letters of true, false and null, and the backslash, so
  // many edits stay close to valid syntax.
  const std::string alphabet = "{}[]\":,0123456789-.eEtruefalsn \\u";
  const auto read = check<pump::start::ActionCommand>();
  std::mt19937 rng(31);
  for (int i = 0; i < 5000; ++i) {
    std::string text = valid;
    for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) {
      const std::size_t pos = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[pos] = alphabet[rng() % alphabet.size()]; break;
        // The position is always inside the text, and erase stops at the end when fewer characters
        // remain than asked for.
        case 1: text.erase(pos, 1 + rng() % 3); break;
        default: text.insert(pos, 1, alphabet[rng() % alphabet.size()]);
      }
      // With an empty text the next edit would take a remainder by zero.
      if (text.empty()) text = "{";
    }
    auto v = kit::parse_json(text);
    // A parse refusal is a valid outcome. Only texts that still parse go on to both reading steps.
    if (!v) continue;
    (void)read_code(*v);
    (void)read(*v);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace common::action
