/*
 * Pins the text that kit::debug and kit::debug_string give for records, optionals, vectors, enums,
 * parsed JSON values and reader errors, comparing each with the Rust-style form written out beside
 * it. Small local types supply a record and two nested error enums. The string and error tests
 * loop over tables whose row name labels a failure, and the tests share no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "kit/serde.hpp"
#include "test_types.hpp"

namespace kit_test {
namespace {

struct Inner {
  std::string text;
  // The names given here are the ones that show up in results: "Inner" opens the debug text, and
  // "text" is both the printed label and the key reported by "missing field `text`".
  static constexpr auto kit_record() { return kit::record("Inner", kit::field("text", &Inner::text)); }
};

struct CustomError {
  std::string message;
  static constexpr auto kit_record() {
    return kit::record("CustomError", kit::field("message", &CustomError::message));
  }
};

struct DeviceError : kit::Enum<kit::Case<"AdditionError">, kit::Case<"InvalidIndex", std::size_t>> {
  using Enum::Enum;
  // Only the case with a payload is looked up; whatever else is held falls through to the last
  // return, so a third case added to the enum would also read "Addition Error".
  std::string to_string() const {
    if (auto c = get_if<kit::Case<"InvalidIndex", std::size_t>>()) return "Invalid Index: " + std::to_string(c->value);
    return "Addition Error";
  }
};

struct Umbrella : kit::Enum<kit::Case<"Device", DeviceError>, kit::Case<"Custom", CustomError>,
                            kit::Case<"Protocol">> {
  using Enum::Enum;
};

TEST(Debug, RustForms) {
  EXPECT_EQ(kit::debug(Inner{"a\"b\\c\n\t\x01"}), R"(Inner { text: "a\"b\\c\n\t\u{1}" })");
  EXPECT_EQ(kit::debug(Server{"127.0.0.1", 80}), R"(ServerSettings { ip: "127.0.0.1", port: 80 })");
  EXPECT_EQ(kit::debug(std::optional<int>{}), "None");
  EXPECT_EQ(kit::debug(std::optional<float>{1.0f}), "Some(1.0)");
  EXPECT_EQ(kit::debug(std::vector<std::uint8_t>{1, 2}), "[1, 2]");
  EXPECT_EQ(kit::debug(Mode::Sim), "Sim");
  EXPECT_EQ(kit::debug(Interface::Can), "Can");
  EXPECT_EQ(kit::debug(*kit::parse_json(R"({"a":[1,"x",null,true]})")),
            R"(Object {"a": Array [Number(1), String("x"), Null, Bool(true)]})");
}

// Expected texts: `{:?}` of &str in rustc 1.95 (Unicode 17.0 tables).
TEST(Debug, StringEscapesFollowRustsUnicodeTables) {
  struct Case {
    const char* name;
    std::string text;
    const char* debug;
  };
  const Case cases[] = {
      {"ascii", "plain 'text' ~", R"("plain 'text' ~")"},
      {"named escapes", "\"\\\n\r\t" + std::string(1, '\0'), R"("\"\\\n\r\t\0")"},
      {"C0 and DEL", "\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"variation selector", "\u2764\ufe0f", "\"\u2764\\u{fe0f}\""},
      {"combining acute", "e\u0301", R"("e\u{301}")"},
      {"combining mark first", "\u0301x", R"("\u{301}x")"},
      {"no-break space", "a\u00a0b", R"("a\u{a0}b")"},
      {"line separator", "\u2028", R"("\u{2028}")"},
      {"byte order mark", "\ufeff", R"("\u{feff}")"},
      {"C1 control", "\u0085", R"("\u{85}")"},
      {"soft hyphen", "\u00ad", R"("\u{ad}")"},
      {"private use", "\ue000", R"("\u{e000}")"},
      {"unassigned", "\u0378", R"("\u{378}")"},
      {"ideographic space", "\u3000", R"("\u{3000}")"},
      {"zero width joiner", "\U0001F469\u200d\U0001F4BB", "\"\U0001F469\\u{200d}\U0001F4BB\""},
      {"tag character", "\U000E0041", R"("\u{e0041}")"},
      {"noncharacter", "\U0010FFFF", R"("\u{10ffff}")"},
      {"printable letters", "\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"assigned in Unicode 17", "\u20c1", "\"\u20c1\""},
      {"unassigned in Unicode 17", "\u20c2", R"("\u{20c2}")"},
      // Not UTF-8 (a Rust string never is): each stray byte as an OS string shows it.
      {"stray bytes", "a\xff\xc3(", R"("a\xFF\xC3(")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\xED\xA0\x80")"},
  };
  for (const auto& c : cases) {
    // A fresh string per row matters: debug_string appends to what it is given.
    std::string out;
    kit::debug_string(out, c.text);
    EXPECT_EQ(out, c.debug) << c.name;
  }
}

// Expected texts: `{:?}` of serde_json 1.0.143's Error, after serde_json::from_str
// (syntax) and after serde_json::from_value (data).
TEST(Debug, ReaderErrorCarriesItsPosition) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {"open object", "{", "EOF while parsing an object at line 1 column 1",
       R"(Error("EOF while parsing an object", line: 1, column: 1))"},
      {"second line", "[1,\n2 x]", "expected `,` or `]` at line 2 column 3",
       R"(Error("expected `,` or `]`", line: 2, column: 3))"},
      {"trailing", "{}//", "trailing characters at line 1 column 3",
       R"(Error("trailing characters", line: 1, column: 3))"},
      {"data", R"({"text":1})", "invalid type: integer `1`, expected a string",
       R"(Error("invalid type: integer `1`, expected a string", line: 0, column: 0))"},
      {"missing", "{}", "missing field `text`", R"(Error("missing field `text`", line: 0, column: 0))"},
  };
  for (const auto& c : cases) {
    auto value = kit::parse_json(c.text);
    // A parse error is passed on as it is, so both stages end in one result type and from_value
    // runs only on text that parsed.
    const auto r = value ? kit::from_value<Inner>(*value) : std::unexpected(value.error());
    // Must stop the test here, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(kit::debug(r.error()), c.debug) << c.name;
  }
}

TEST(Debug, ErrorEnumsAndUpwardConversion) {
  // The inner error converts to the Device case by its type, and debug then nests the two names
  // around the payload 3.
  Umbrella e = DeviceError{kit::Case<"InvalidIndex", std::size_t>{3}};
  EXPECT_EQ(kit::debug(e), "Device(InvalidIndex(3))");
  EXPECT_EQ(e.name(), "Device");
  EXPECT_EQ(kit::debug(Umbrella{kit::Case<"Protocol">{}}), "Protocol");
  Umbrella c = CustomError{"boom"};
  EXPECT_EQ(kit::debug(c), R"(Custom(CustomError { message: "boom" }))");
  const DeviceError index_error = kit::Case<"InvalidIndex", std::size_t>{3};
  EXPECT_EQ(index_error.to_string(), "Invalid Index: 3");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((e.is<kit::Case<"Device", DeviceError>>()));
}

}  // namespace
}  // namespace kit_test
