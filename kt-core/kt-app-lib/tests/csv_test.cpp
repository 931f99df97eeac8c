/*
 * Feeds CSV bytes to the parser and compares either the rows as JSON or the full error text, then
 * follows an upload through the application state to the recipe input it answers. The tables cover
 * line ends, quoting, byte-order marks, bad UTF-8 and the cap on values per file. Positions in the
 * error texts are part of what is checked.
 */
#include "kt_app_lib/csv.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kt_app_lib/state.hpp"

namespace {

// Views the string's memory without copying it, so the string must outlive the span. The uses here
// are table rows and literals, which do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Csv, RowsAndErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the rows as JSON, or the error's text
  };
  const Case cases[] = {
      {"empty input", "", "[[]]"},
      {"only blank lines", "\n\r\n\r", "[[]]"},
      {"header only", "a,b\n", R"([["a","b"]])"},
      {"header and a row", "a,b\n1,2", R"([["a","b"],["1","2"]])"},
      {"CR and CRLF end records", "a,b\r1,2\r\n3,4\n", R"([["a","b"],["1","2"],["3","4"]])"},
      {"blank lines skipped", "a,b\n\n1,2\n\r\n", R"([["a","b"],["1","2"]])"},
      {"a lone comma is two empty fields", "a,b\n,\n", R"([["a","b"],["",""]])"},
      {"quotes", "x\n\"a, \"\"b\"\"\"\n", R"([["x"],["a, \"b\""]])"},
      {"a line end inside quotes", "x,y\n\"1\n2\",3\n", R"([["x","y"],["1\n2","3"]])"},
      {"no comments, no trimming", "#a, b \n", R"([["#a"," b "]])"},
      {"UTF-8 text", "\xC3\xA9t\xC3\xA9\n", R"([["été"]])"},
      {"a byte-order mark is no part of the first cell", "\xEF\xBB\xBF" "name,dose\r\nA,1\r\n",
       R"([["name","dose"],["A","1"]])"},
      {"a byte-order mark before a quoted cell", "\xEF\xBB\xBF\"a\",b\n", R"([["a","b"]])"},
      {"a byte-order mark alone", "\xEF\xBB\xBF", "[[]]"},
      {"only the first byte-order mark is skipped", "\xEF\xBB\xBF\xEF\xBB\xBF" "a\n", "[[\"\xEF\xBB\xBF" "a\"]]"},
      {"offsets count the byte-order mark", "\xEF\xBB\xBF" "a,b\n1\n",
       "CSV error: record 1 (line: 2, byte: 7): found record with 1 fields, but the previous record has 2 fields"},
      {"a record with more fields", "a,b\n1,2\n1,2,3\n",
       "CSV error: record 2 (line: 3, byte: 8): found record with 3 fields, but the previous record has 2 fields"},
      {"lines count a quoted line end and skipped lines", "a\n\"x\ny\"\n\n1,2\n",
       "CSV error: record 2 (line: 5, byte: 9): found record with 2 fields, but the previous record has 1 fields"},
      {"bad UTF-8", "a,b\nok,x\xFFy\n",
       "CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in field 1 near byte index 1"},
  };
  for (const auto& c : cases) {
    auto got = kt_app_lib::csv::parse_csv_bytes_to_json(bytes(c.text));
    EXPECT_EQ(got ? got->dump() : got.error().to_string(), c.want) << c.name;
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// With 16,383 rows the count is 1 + 8 × 16,383 = 131,065, within the cap of 131,072; one more row
// makes 131,073. The refused row starts at byte 16,383 × 14 = 229,362. The cap also stops a single
// record while its fields are read, so one endless line is refused too.
TEST(Csv, FilesOfMoreThanTheValueCapAreRefused) {
  // Rows of seven cells take eight values each, beside the one of the table.
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the error's text, or "rows" when it reads
  };
  const Case cases[] = {
      {"one row under the cap", repeated("0,0,0,0,0,0,0\n", 16383), "rows"},
      {"one row over the cap", repeated("0,0,0,0,0,0,0\n", 16384),
       "CSV error: record 16383 (line: 16384, byte: 229362): more than 131072 values (rows and cells) in one file"},
      {"one record of too many fields", repeated("0,", 200000),
       "CSV error: record 0 (line: 1, byte: 0): more than 131072 values (rows and cells) in one file"},
  };
  for (const auto& c : cases) {
    auto got = kt_app_lib::csv::parse_csv_bytes_to_json(bytes(c.text));
    EXPECT_EQ(got ? "rows" : got.error().to_string(), c.want) << c.name;
  }
}

TEST(Csv, UploadAnswersThePendingInput) {
  auto state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 16);
  const auto user = common::user::UserId::user(2);
  // This handle shares the state's data: what is set through it is seen by the upload, and what
  // the upload stores is seen through it.
  const auto recipe = state->setup(user).recipe();

  // The file reads well and the call succeeds, yet without a pending input its rows are dropped.
  ASSERT_TRUE(state->set_recipe_csv_input(user, bytes("a,b\n1,2\n")));
  EXPECT_FALSE(recipe.get_input()) << "no input pending: nothing stored";

  kt_types::recipe::Input input;
  input.message = "table";
  input.input_type = kt_types::recipe::InputType::Table;
  recipe.set_input(input);
  // A failed upload leaves the input pending, so the corrected file further down can still answer
  // it.
  auto bad = state->set_recipe_csv_input(user, bytes("a,b\n1,2,3\n"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE((bad.error().is<kit::Case<"Csv", kt_app_lib::csv::Error>>()));
  EXPECT_EQ(recipe.get_input_value(), std::nullopt) << "a file that does not read stores nothing";

  ASSERT_TRUE(state->set_recipe_csv_input(user, bytes("a,b\n1,2\n")));
  ASSERT_TRUE(recipe.get_input_value());
  EXPECT_EQ(recipe.get_input_value()->dump(), R"([["a","b"],["1","2"]])");
}

}  // namespace
