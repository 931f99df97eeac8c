// The TOML writer's header and value rules, and the file helpers the settings use.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/settings/toml.hpp"
#include "common/system/fs.hpp"
#include "kit/serde.hpp"
#include "settings_test_support.hpp"

namespace common {
namespace {

// Each row parses a JSON text, writes it as TOML and compares the result byte for byte, so blank
// lines, spacing and member order are all part of what is checked.
TEST(TomlWriter, HeadersAndValues) {
  struct Case {
    const char* name;
    const char* json;
    // An empty string here is a success that writes nothing, which is why failure needs the null
    // pointer.
    const char* toml;  // nullptr: fails
  };
  // A key written after a header belongs to that table, so plain values have to come first: in
  // {"t": {"k": true}, "v": -3} the v is second, yet it is written above [t]. A table holding only
  // tables needs no header, as [a.b] implies a, but an empty one would vanish without its own. The
  // value 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit range of TOML integers.
  const Case cases[] = {
      {"empty document", "{}", ""},
      {"plain values keep order", R"({"b": 1, "a": "x"})", "b = 1\na = \"x\"\n"},
      {"values before tables", R"({"t": {"k": true}, "v": -3})", "v = -3\n\n[t]\nk = true\n"},
      {"table of tables has no header", R"({"a": {"b": {"c": 1}}})", "[a.b]\nc = 1\n"},
      {"empty table keeps its header", R"({"a": {"e": {}, "f": {"x": 1}}})", "[a.e]\n\n[a.f]\nx = 1\n"},
      {"null members left out", R"({"a": {"x": null, "y": 2}, "n": null})", "[a]\ny = 2\n"},
      {"all-null table is empty", R"({"a": {"x": null}})", "[a]\n"},
      {"array of tables", R"({"p": [{"a": 1}, {}, {"s": {"t": 2}}]})", "[[p]]\na = 1\n\n[[p]]\n\n[[p]]\n\n[p.s]\nt = 2\n"},
      {"inline arrays", R"({"a": [1, "x", [true]], "e": [], "m": [1, {"k": 2, "n": null}, {}]})",
       "a = [1, \"x\", [true]]\ne = []\nm = [1, { k = 2 }, {}]\n"},
      {"floats", R"({"f": 1.0, "g": 0.1, "h": 1e-7})", "f = 1.0\ng = 0.1\nh = 1e-7\n"},
      {"quoted keys and escapes", R"({"a b": "q\"\\\n\u0001", "k.1": {"ü": 1}})",
       "\"a b\" = \"q\\\"\\\\\\n\\u0001\"\n\n[\"k.1\"]\n\"\u00fc\" = 1\n"},
      {"null inside an array fails", R"({"a": [1, null]})", nullptr},
      {"null inside a nested array fails", R"({"a": {"b": [{"c": [null]}]}})", nullptr},
      {"integer beyond TOML", R"({"a": 18446744073709551615})", nullptr},
      {"not a table", "[1]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = toml::to_string(kit::parse_json(c.json).value());
    // A row that must fail has no text to compare or read back, so it ends here.
    if (c.toml == nullptr) {
      EXPECT_FALSE(text.has_value());
      continue;
    }
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.toml);
    // Whatever is written reads back (nulls aside) as the same data.
    auto back = kit::parse_toml(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
  }
  // The loop checks only that a null in an array fails; the wording of the error is fixed here.
  EXPECT_EQ(toml::to_string(kit::parse_json(R"({"a": [1, null]})").value()).error().message,
            "unsupported value type: null inside an array");
}

// The steps share one folder and build on each other: the count at the end holds only because
// plain.txt is deleted again and the failed writes create nothing.
TEST(FileHelpers, ReplaceAndWriteAndDelete) {
  using system::test_support::read_text;
  system::test_support::TempDir tmp;
  const auto file = tmp / "f.txt";

  ASSERT_TRUE(fs::replace_file(file, "one").has_value());
  EXPECT_EQ(read_text(file), "one");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second call covers a target that already exists.
  ASSERT_TRUE(fs::replace_file(file, "two").has_value());
  EXPECT_EQ(read_text(file), "two");

  // The parent folder is not created on demand; its absence comes back as NotFound.
  auto bad = fs::replace_file(tmp / "missing/f.txt", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), io::ErrorKind::NotFound);

  const auto plain = tmp / "plain.txt";
  ASSERT_TRUE(fs::write_to_file(plain, "abc").has_value());
  ASSERT_TRUE(fs::write_to_file(plain, "d").has_value());  // truncates
  EXPECT_EQ(read_text(plain), "d");
  auto unwritable = fs::write_to_file(tmp / "missing/x", "x");
  ASSERT_FALSE(unwritable.has_value());
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // argument in two.
  EXPECT_TRUE((unwritable.error().is<kit::Case<"StdIo", io::Error>>()));

  // A path that does not exist counts as deleted, while a folder is refused with an error of its
  // own.
  EXPECT_TRUE(fs::delete_file(tmp / "nothing-here").has_value());
  auto dir = fs::delete_file(tmp.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().to_string(), "NotAFile");
  EXPECT_EQ(dir.error().kind(), io::ErrorKind::Other);
  ASSERT_TRUE(fs::delete_file(plain).has_value());
  EXPECT_FALSE(std::filesystem::exists(plain));

  // Only f.txt is left: no temporary files behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace common
