/*
 * These tests pin down the recipe record and its JSON forms: the status texts, the live and the
 * whole recipe, and the prompt and input a recipe waits on. They work on UserRecipe handles
 * without any real process, recording id 0 where a run is needed. JSON goes in through
 * kit::from_json and comes out as exact text, so key order, null members and error wording are
 * part of what is checked. Several tests depend on state built up by their earlier steps, so the
 * order of the calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_types/recipe.hpp"
#include "kit/testing/text.hpp"

namespace {

using namespace kt_types::recipe;

using kit::testing::json;

// Parses a text that is expected to be valid. On a failure it reports the text and the message and
// returns an empty Input, so the calling test goes on instead of reading a missing value.
Input input(std::string_view text) {
  auto i = kit::from_json<Input>(text);
  EXPECT_TRUE(i.has_value()) << text << ": " << (i ? "" : i.error().message);
  return i ? *i : Input{};
}

// A dropdown with numeric options whose value is null, which means it has not been answered yet.
// Its members stand in declared order, so the round trip test can expect the same text back.
constexpr const char* kInput =
    R"({"message":"pick","timeout_s":null,"start_time":5,"pause_recipe":true,"input_type":"dropdown",)"
    R"("options":[1,2],"rows":[],"dtype":"int","value":null})";

TEST(RecipeStatus, TextsAndActivity) {
  // The rows must stay in the order of the enum, since the loop also compares each status's number
  // with its row index. A new status therefore needs its row at the matching place.
  const struct {
    RecipeStatus s;
    const char* text;
    bool active;
  } cases[] = {{RecipeStatus::CompilationError, "compilation error", false},
               {RecipeStatus::Fresh, "fresh", false},
               {RecipeStatus::Queued, "queued", false},
               {RecipeStatus::Running, "running", true},
               {RecipeStatus::Paused, "paused", true},
               {RecipeStatus::Estopped, "estopped", true},
               {RecipeStatus::CommError, "comm error", false},
               {RecipeStatus::Failed, "failed", false},
               {RecipeStatus::Killed, "killed", false},
               {RecipeStatus::Complete, "complete", false},
               {RecipeStatus::Unknown, "unknown", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.s), c.text);
    EXPECT_EQ(status_from_text(c.text), c.s) << c.text;
    EXPECT_EQ(is_active(c.s), c.active) << c.text;
    // The distance from the start of the array is the row index; for example CommError stands in
    // row 6 and must have the value 6.
    EXPECT_EQ(static_cast<int>(c.s), &c - cases) << c.text << " has its position as value";
  }
  // The lookup is exact: another letter case, an underscore for the space, a space around the text
  // or an empty text all give no status.
  for (const char* bad : {"Running", "comm_error", "COMPLETE", " running", "running ", ""})
    EXPECT_FALSE(status_from_text(bad).has_value()) << '"' << bad << '"';
}

TEST(UserRecipe, NewRecordForms) {
  UserRecipe recipe;
  EXPECT_EQ(recipe.to_recipe_status_data(), (std::pair<std::string, bool>{"fresh", false}));
  EXPECT_EQ(recipe.to_live().dump_ordered(),
            R"({"status":"fresh","prompt":null,"input":null,"data":{"log":null,"stdout":null,"stderr":null}})");
  // The whole recipe adds the times, the process id, the code and the name, and calls the file
  // member file_data where the live form says data.
  EXPECT_EQ(kit::to_json(recipe.to_recipe()),
            R"({"status":"fresh","prompt":null,"input":null,"started_at":0,"finished_at":0,"last_ping":null,)"
            R"("pid":null,"host":0,"process_kind":0,"code":null,"name":null,)"
            R"("file_data":{"log":null,"stdout":null,"stderr":null}})");
}

// The live recipe travels as a generic JSON value, so its text has sorted keys; the
// whole recipe is written directly and keeps the declared order (above and below).
TEST(UserRecipe, LiveRecipeTextHasSortedKeys) {
  UserRecipe recipe;
  EXPECT_EQ(recipe.to_live().dump(),
            R"({"data":{"log":null,"stderr":null,"stdout":null},"input":null,"prompt":null,"status":"fresh"})");
  recipe.set_prompt(Prompt{"ok?", 30, 7, true});
  // Only stdout has file information here; the absent log and stderr must still appear, as null.
  recipe.update_status_and_file_data(RecipeStatus::Running,
                                     RecipeFileData{std::nullopt, FileInfo{3, "recipe.stdout", 1}, std::nullopt});
  EXPECT_EQ(recipe.to_live().dump(),
            R"({"data":{"log":null,"stderr":null,"stdout":{"modified":1,"name":"recipe.stdout","size":3}},"input":null,)"
            R"("prompt":{"message":"ok?","pause_recipe":true,"start_time":7,"timeout_s":30},"status":"running"})");
}

// The recipe monitor stores what it worked out only when nobody changed the status or
// recorded another process since it read them (a kill or a new start in between wins).
TEST(UserRecipe, ConditionalStoreKeepsAStatusChangedMeanwhile) {
  UserRecipe recipe;
  const RecipeFileData data{std::nullopt, FileInfo{3, "recipe.stdout", 1}, std::nullopt};
  // Id 0 is never signalled, so a run can be recorded here with no process behind it.
  recipe.assign_pid(0);
  recipe.update_status(kit::enum_name(RecipeStatus::Running));
  // The mark captures the state of the run at this moment, and the conditional store below
  // compares the record with it before writing.
  auto mark = recipe.run_mark();
  EXPECT_FALSE(mark.end_reported);
  // The last argument says that the run's end has been reported; it is stored together with the
  // status and the file data.
  EXPECT_TRUE(recipe.update_status_and_file_data_if(mark, RecipeStatus::Complete, data, true));
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Complete);
  EXPECT_EQ(recipe.to_recipe().file_data, data);
  EXPECT_TRUE(recipe.run_mark().end_reported) << "the run's end is recorded as reported";

  // A fresh mark is needed because the store above moved the status from Running to Complete. The
  // kill that follows is then the only change between the mark and the store.
  mark = recipe.run_mark();
  recipe.update_status(kit::enum_name(RecipeStatus::Killed));
  EXPECT_FALSE(recipe.update_status_and_file_data_if(mark, RecipeStatus::Complete, RecipeFileData{}))
      << "the status changed since it was read";
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed);
  // The refused store carried empty file data, so finding the old data shows that neither part was
  // written.
  EXPECT_EQ(recipe.to_recipe().file_data, data) << "nothing stored";

  mark = recipe.run_mark();
  // The status stays Killed and the id is 0 again, so neither of them can reveal the change. The
  // mark has to notice that a run was recorded anew.
  recipe.assign_pid(0);  // another process, the status unchanged
  EXPECT_FALSE(recipe.run_mark().end_reported) << "a new run's end is not reported yet";
  EXPECT_FALSE(recipe.update_status_and_file_data_if(mark, RecipeStatus::Complete, RecipeFileData{}, true))
      << "another run was recorded since it was read";
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Killed);
  // The refused store passed true for the end; had the flag been set anyway, the end of the new
  // run would count as reported already.
  EXPECT_FALSE(recipe.run_mark().end_reported);
}

TEST(UserRecipe, RecipeRoundTripKeepsDeclaredOrder) {
  UserRecipe recipe;
  recipe.set_code("print('hi')");
  recipe.set_name("demo");
  recipe.assign_pid(0);  // an id that is never signalled still shows
  recipe.set_prompt(Prompt{"ok?", 30, 7, false});
  recipe.set_input(input(kInput));
  recipe.update_status_and_file_data(RecipeStatus::CommError,
                                     RecipeFileData{FileInfo{10, "run.log", 99}, FileInfo{3, std::nullopt, 1}, std::nullopt});
  const Recipe r = recipe.to_recipe();
  const std::string text = kit::to_json(r);
  // The expected text is split over several raw strings. The piece with the code uses the
  // delimiter j, because the characters )" after 'hi' would end a plain raw string too early.
  EXPECT_EQ(text,
            R"({"status":"comm error","prompt":{"message":"ok?","timeout_s":30,"start_time":7,"pause_recipe":false},)"
            R"("input":{"message":"pick","timeout_s":null,"start_time":5,"pause_recipe":true,"input_type":"dropdown",)"
            R"("options":[1,2],"rows":[],"dtype":"int","value":null},"started_at":0,"finished_at":0,"last_ping":null,)"
            R"j("pid":0,"host":0,"process_kind":0,"code":"print('hi')","name":"demo","file_data":{"log":)j"
            R"({"size":10,"name":"run.log","modified":99},"stdout":{"size":3,"name":null,"modified":1},"stderr":null}})");
  auto back = kit::from_json<Recipe>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Equality after reading shows that the text carries the whole Recipe, including the absent
  // members written as null.
  EXPECT_EQ(*back, r);
  // Through a generic JSON value the same recipe comes out with sorted keys.
  EXPECT_EQ(kit::to_value(r).dump().substr(0, 30), R"j({"code":"print('hi')","file_da)j");
}

TEST(UserRecipe, UpdateStatus) {
  UserRecipe recipe;
  // Only the exact lower-case texts are accepted, and the result tells whether the status was set.
  EXPECT_FALSE(recipe.update_status("Running"));
  EXPECT_FALSE(recipe.update_status("comm_error"));
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Fresh) << "refused texts change nothing";
  EXPECT_TRUE(recipe.update_status("comm error"));
  EXPECT_EQ(static_cast<int>(recipe.get_status()), 6);
}

TEST(UserRecipe, ShouldUpdate) {
  UserRecipe recipe;
  // The stored reference is Running with 4 bytes of stdout. Each variation below starts from a
  // fresh copy of it, so just one thing differs at a time.
  const RecipeFileData data{std::nullopt, FileInfo{4, "recipe.stdout", 100}, std::nullopt};
  recipe.update_status_and_file_data(RecipeStatus::Running, data);
  EXPECT_FALSE(recipe.should_update(RecipeStatus::Running, data)) << "equal";
  EXPECT_TRUE(recipe.should_update(RecipeStatus::Paused, data)) << "status differs";
  auto grown = data;
  grown.std_out->size = 5;
  EXPECT_TRUE(recipe.should_update(RecipeStatus::Running, grown)) << "size grown";
  auto renamed = data;
  renamed.std_out->name.reset();
  EXPECT_TRUE(recipe.should_update(RecipeStatus::Running, renamed)) << "name gone";
  auto appeared = data;
  // A size of 0 is still a file: going from no stderr to an empty one is a difference worth
  // storing.
  appeared.std_err = FileInfo{0, "recipe.stderr", 100};
  EXPECT_TRUE(recipe.should_update(RecipeStatus::Running, appeared)) << "absent turned present";
}

TEST(UserRecipe, ResetClearsOnlyPromptAndInput) {
  UserRecipe recipe;
  recipe.set_code("x");
  recipe.set_name("n");
  recipe.assign_pid(0);
  recipe.update_status("running");
  recipe.set_prompt(Prompt{"p", std::nullopt, 1, std::nullopt});
  recipe.set_input(input(kInput));
  UserRecipe copy = recipe;  // a handle on the same record
  // The reset goes through the copy while the checks read through the original, so the test also
  // shows that both handles see one record.
  copy.reset();
  EXPECT_FALSE(recipe.get_prompt().has_value());
  EXPECT_FALSE(recipe.get_input().has_value());
  EXPECT_EQ(recipe.get_status(), RecipeStatus::Running);
  // The recorded id 0 is a value of its own and differs from having no id at all, so a reset that
  // dropped the id would fail here.
  EXPECT_EQ(recipe.get_pid(), 0u);
  EXPECT_EQ(recipe.get_code(), "x");
  EXPECT_EQ(recipe.get_name(), "n");
}

TEST(PromptAndInput, ReadingRules) {
  // The first row leaves out timeout_s, pause_recipe and value and still reads, so those may be
  // absent, while rows may not. The array form gives the members by position in declared order.
  const struct {
    const char* name;
    const char* json;
    const char* error;  // nullptr: reads
  } inputs[] = {
      {"unknown input type becomes text_input",
       R"({"message":"m","start_time":1,"input_type":"slider","options":[],"rows":[],"dtype":"x"})", nullptr},
      {"numeric input type refused",
       R"({"message":"m","start_time":1,"input_type":3,"options":[],"rows":[],"dtype":"x"})",
       "invalid type: integer `3`, expected a string"},
      {"rows missing", R"({"message":"m","start_time":1,"input_type":"csv","options":[],"dtype":"x"})",
       "missing field `rows`"},
      {"repeated key",
       R"({"message":"m","message":"n","start_time":1,"input_type":"csv","options":[],"rows":[],"dtype":"x"})",
       "duplicate field `message`"},
      {"array form", R"(["m",null,1,null,"table",[],[[1,2]],"x",{"a":1}])", nullptr},
      {"not an object", R"("m")", "invalid type: string \"m\", expected struct Input"},
      {"negative timeout", R"({"message":"m","timeout_s":-1,"start_time":1,"input_type":"csv","options":[],"rows":[],"dtype":"x"})",
       "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : inputs) {
    auto r = kit::from_json<Input>(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // The table above only shows that an unknown type is read without an error; this checks which
  // type it turns into.
  EXPECT_EQ(input(R"({"message":"m","start_time":1,"input_type":"slider","options":[],"rows":[],"dtype":"x"})").input_type,
            InputType::TextInput);

  // The two members left out here are read as absent and written back as null, so the output is
  // longer than the input.
  auto prompt = kit::from_json<Prompt>(R"({"message":"hello","start_time":12})");
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(kit::to_json(*prompt), R"({"message":"hello","timeout_s":null,"start_time":12,"pause_recipe":null})");
  EXPECT_EQ(kit::from_json<Prompt>(R"({"message":"hello"})").error().text(), "missing field `start_time`");
  // An empty object is reported by the missing member's name, but an empty array by its length,
  // since positions have no names.
  EXPECT_EQ(kit::from_json<SetRecipePromptMessage>(R"({})").error().text(), "missing field `prompt`");
  EXPECT_EQ(kit::from_json<SetRecipeInputMessage>(R"([])").error().text(),
            "invalid length 0, expected struct SetRecipeInputMessage with 1 element");
}

TEST(PromptAndInput, RoundTripsWithTypes) {
  const char* types[] = {"dropdown", "text_input", "buttons", "table", "csv"};
  for (const char* type : types) {
    // The text sets each member, in declared order and without spaces, so the written form can be
    // compared with it character by character. The negative start_time must be kept, whereas a
    // negative timeout is refused.
    const std::string text = std::string(R"({"input":{"message":"m","timeout_s":9,"start_time":-3,"pause_recipe":false,"input_type":")") +
                             type + R"(","options":["a",{"b":[1]}],"rows":[[1.5,null]],"dtype":"str","value":[true]}})";
    auto m = kit::from_json<SetRecipeInputMessage>(text);
    ASSERT_TRUE(m.has_value()) << type << ": " << m.error().message;
    EXPECT_EQ(kit::to_json(*m), text) << type;
    UserRecipe recipe;
    recipe.set_input(m->input);
    EXPECT_EQ(recipe.get_input(), m->input) << type;
    EXPECT_EQ(recipe.get_input_value(), json("[true]")) << type;
  }
  const std::string prompt = R"({"prompt":{"message":"go","timeout_s":null,"start_time":1,"pause_recipe":true}})";
  auto p = kit::from_json<SetRecipePromptMessage>(prompt);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(kit::to_json(*p), prompt);
  // The debug form marks optional members with None and Some, while the JSON form writes null or
  // the bare value.
  EXPECT_EQ(kit::debug(p->prompt),
            R"(Prompt { message: "go", timeout_s: None, start_time: 1, pause_recipe: Some(true) })");
}

TEST(PromptAndInput, PendingValueRules) {
  UserRecipe recipe;
  // An answer is stored inside the pending input, so with no input there is no place to keep it.
  recipe.set_input_value(json(R"("lost")"));
  EXPECT_FALSE(recipe.get_input().has_value()) << "no pending input: value dropped";
  EXPECT_FALSE(recipe.get_input_value().has_value());

  recipe.set_input(input(kInput));
  EXPECT_FALSE(recipe.get_input_value().has_value()) << "a null value is no answer";
  // The options are the numbers 1 and 2 and the dtype is int, yet a string is taken. Whoever reads
  // the answer has to check it.
  recipe.set_input_value(json(R"("abc")"));
  EXPECT_EQ(recipe.get_input_value(), json(R"("abc")")) << "stored unchecked on a dropdown of numbers";

  // This input arrives with the value 4 already filled in, which counts as an answer at once, and
  // the earlier "abc" is gone with the input it belonged to.
  recipe.set_input(input(R"({"message":"n","start_time":1,"input_type":"csv","options":[],"rows":[],"dtype":"x","value":4})"));
  EXPECT_EQ(recipe.get_input_value(), json("4")) << "a new input replaces the old one and its answer";

  recipe.set_prompt(Prompt{"p", std::nullopt, 1, std::nullopt});
  recipe.clear_prompt();
  EXPECT_TRUE(recipe.get_input().has_value()) << "clear_prompt leaves the input";
  // Set again because clear_prompt removed it, so that clear_input has a prompt to leave in place.
  recipe.set_prompt(Prompt{"p", std::nullopt, 1, std::nullopt});
  recipe.clear_input();
  EXPECT_TRUE(recipe.get_prompt().has_value()) << "clear_input leaves the prompt";
  // The pointer from find is used within the same expression, while the temporary live value still
  // exists.
  EXPECT_EQ(recipe.to_live().find("prompt")->dump_ordered(),
            R"({"message":"p","timeout_s":null,"start_time":1,"pause_recipe":null})");
}

TEST(PromptAndInput, TakeInputValueReadsAndClearsInOneStep) {
  UserRecipe recipe;
  EXPECT_FALSE(recipe.take_input_value().has_value());
  recipe.set_input(input(kInput));
  // Taking clears the input even when there is no answer, so asking too early throws the question
  // away. A caller that only wants to look can use get_input_value, which leaves the input
  // pending.
  EXPECT_FALSE(recipe.take_input_value().has_value()) << "no answer yet";
  EXPECT_FALSE(recipe.get_input().has_value()) << "the unanswered input is cleared too";

  recipe.set_input(input(kInput));
  recipe.set_input_value(json("42"));
  // The answer is returned by the same call that removes the input, so it can be taken just once.
  EXPECT_EQ(recipe.take_input_value(), json("42"));
  EXPECT_FALSE(recipe.get_input().has_value());
}

}  // namespace
