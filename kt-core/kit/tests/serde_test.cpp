/*
 * Checks the mapping between C++ records and JSON or TOML in both directions, down to the exact
 * error texts. Reading takes two paths: from_json works on text and puts line and column into its
 * messages, while from_value works on a parsed kit::Value, which has no positions. from_toml
 * reports the key path instead. Writing is checked as exact text: to_json keeps the declared field
 * order, whereas dumping a Value sorts its keys. The record types come from test_types.hpp, apart
 * from one declared near the end.
 */
#include <gtest/gtest.h>

#include "kit/serde.hpp"
#include "test_types.hpp"

namespace kit_test {
namespace {

// The keys stand in declared order and the unset optional is spelled out as null, so the same text
// serves as input and as the exact output expected from the writer.
constexpr const char* kBase =
    R"({"name":"pump","type":4,"device_id":3,"user_id":"L","interface":1,"virtual_device_id":null})";

TEST(Reader, ReadsRecordWithKeysInAnyOrderAndSkipsUnknownKeys) {
  // The unknown key holds a nested object and array, so the reader has to skip a whole value, not
  // just one token, before it finds the next key.
  auto r = kit::from_json<DeviceBase>(
      R"({"interface":3,"extra":{"deep":[1,2]},"virtual_device_id":7,"user_id":"5","device_id":9,"type":2,"name":"x"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "x");
  EXPECT_EQ(r->type, 2);
  EXPECT_EQ(r->device_id, 9);
  EXPECT_EQ(r->interface, Interface::Serial);
  EXPECT_EQ(r->virtual_device_id, std::optional<std::uint8_t>(7));
}

TEST(Reader, AbsentOrNullOptionalIsUnset) {
  // The first text leaves the key out, the second gives null. Just an optional field takes either:
  // a null for name or an absent type is an error in the tables below.
  for (const char* text : {R"({"name":"a","type":1,"device_id":1,"user_id":"L","interface":0})",
                           R"({"name":"a","type":1,"device_id":1,"user_id":"L","interface":0,"virtual_device_id":null})"}) {
    auto r = kit::from_json<DeviceBase>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->virtual_device_id) << text;
  }
}

TEST(Reader, ArrayFormInDeclarationOrder) {
  // With no keys, position alone binds a value to its field. These are the values of kBase in
  // declared order, which is why both records must compare equal.
  auto r = kit::from_json<DeviceBase>(R"(["pump",4,3,"L",1,null])");
  ASSERT_TRUE(r) << r.error().message;
  auto o = kit::from_json<DeviceBase>(kBase);
  ASSERT_TRUE(o);
  EXPECT_EQ(*r, *o);
}

// One input with the two texts it must produce. They usually differ just by the position suffix,
// but an overlong array is worded differently: a parsed value knows its length of 7, while the
// text reader merely meets an element where it expected the end.
struct ErrorCase {
  const char* name;
  const char* json;
  const char* message;  // read from the value
  const char* text;     // read from the text
};

// Expected texts: serde_json 1.0.87 (Debian 12's) with serde_derive 1.0.152 and
// serde_repr 0.1.7, from_value and from_str. Read from text the reader names where it
// met the error, and an element too many is "trailing characters".
TEST(Reader, ErrorTexts) {
  // Columns count from 1. In the duplicate case the second "name" occupies columns 13 to 18, so
  // the error stands at the end of that key. A missing field is noticed at the closing brace,
  // column 26 in the second case, and the first absent field in declared order is named although
  // others are missing too.
  const ErrorCase cases[] = {
      {"duplicate", R"({"name":"a","name":"b","type":1,"device_id":1,"user_id":"L","interface":0})",
       "duplicate field `name`", "duplicate field `name` at line 1 column 18"},
      {"first missing in field order", R"({"user_id":"L","name":"a"})", "missing field `type`",
       "missing field `type` at line 1 column 26"},
      {"missing later", R"({"name":"a","type":1,"user_id":"L","interface":0})", "missing field `device_id`",
       "missing field `device_id` at line 1 column 49"},
      {"array too short", R"(["a"])", "invalid length 1, expected struct DeviceBase with 6 elements",
       "invalid length 1, expected struct DeviceBase with 6 elements at line 1 column 5"},
      {"array too long", R"(["a",1,1,"L",0,null,7])", "invalid length 7, expected fewer elements in array",
       "trailing characters at line 1 column 21"},
      {"empty array", R"([])", "invalid length 0, expected struct DeviceBase with 6 elements",
       "invalid length 0, expected struct DeviceBase with 6 elements at line 1 column 2"},
      {"u8 overflow", R"({"name":"a","type":1,"device_id":300,"user_id":"L","interface":0})",
       "invalid value: integer `300`, expected u8", "invalid value: integer `300`, expected u8 at line 1 column 36"},
      {"negative for unsigned", R"({"name":"a","type":-1,"device_id":1,"user_id":"L","interface":0})",
       "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {"string for int", R"({"name":"a","type":"x","device_id":1,"user_id":"L","interface":0})",
       "invalid type: string \"x\", expected u16", "invalid type: string \"x\", expected u16 at line 1 column 22"},
      {"float for int", R"({"name":"a","type":1.5,"device_id":1,"user_id":"L","interface":0})",
       "invalid type: floating point `1.5`, expected u16",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
      {"int for string", R"({"name":5,"type":1,"device_id":1,"user_id":"L","interface":0})",
       "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"null for string", R"({"name":null,"type":1,"device_id":1,"user_id":"L","interface":0})",
       "invalid type: null, expected a string", "invalid type: null, expected a string at line 1 column 12"},
      {"bool for int", R"({"name":"a","type":true,"device_id":1,"user_id":"L","interface":0})",
       "invalid type: boolean `true`, expected u16", "invalid type: boolean `true`, expected u16 at line 1 column 23"},
      {"repr enum out of range", R"({"name":"a","type":1,"device_id":1,"user_id":"L","interface":9})",
       "invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5",
       "invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5 at line 1 column 63"},
      {"not a record", R"("x")", "invalid type: string \"x\", expected struct DeviceBase",
       "invalid type: string \"x\", expected struct DeviceBase at line 1 column 3"},
      {"record as number", R"(3)", "invalid type: integer `3`, expected struct DeviceBase",
       "invalid type: integer `3`, expected struct DeviceBase at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each text in the table must be well-formed
    // JSON; the failure has to come from mapping it to the record. Parsing also keeps repeated
    // keys, or the duplicate case could not fail here.
    auto from_value = kit::from_value<DeviceBase>(*kit::parse_json(c.json));
    ASSERT_FALSE(from_value) << c.name;
    EXPECT_EQ(from_value.error().message, c.message) << c.name;
    EXPECT_EQ(from_value.error().line, 0u) << c.name;
    auto from_text = kit::from_json<DeviceBase>(c.json);
    ASSERT_FALSE(from_text) << c.name;
    EXPECT_EQ(from_text.error().message, c.text) << c.name;
  }
}

// Where serde_json's reader of text meets a data error: just after a scalar, at the
// first byte of an array or object it does not take, after a closing bracket, after a
// key, or, for a check made once a value was read (serde_repr's), where the reader of
// the container stands then. Expected texts: `{:?}` of serde_json 1.0.87's from_str
// error (serde_derive 1.0.152, serde_repr 0.1.7).
TEST(Reader, DataErrorsReadFromTextCarryTheirPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string debug;
    // Lambdas without captures convert to this plain function pointer, so each row can choose the
    // type its text is read into.
    std::string (*read)(std::string_view);
  };
  // This and the readers below take error() without testing for success, so a text added to the
  // table must be one that fails.
  const auto device = [](std::string_view t) { return kit::debug(kit::from_json<DeviceBase>(t).error()); };
  const auto servers = [](std::string_view t) { return kit::debug(kit::from_json<Servers>(t).error()); };
  const auto list = [](std::string_view t) { return kit::debug(kit::from_json<std::vector<Server>>(t).error()); };
  const auto interfaces = [](std::string_view t) { return kit::debug(kit::from_json<std::vector<Interface>>(t).error()); };
  const auto by_name = [](std::string_view t) {
    return kit::debug(kit::from_json<std::map<std::string, Interface>>(t).error());
  };
  const auto interface = [](std::string_view t) { return kit::debug(kit::from_json<Interface>(t).error()); };
  const auto mode = [](std::string_view t) { return kit::debug(kit::from_json<Mode>(t).error()); };
  const Case cases[] = {
      {"missing on a later line", "{\n  \"name\": \"a\",\n  \"type\": 1\n}",
       R"(Error("missing field `device_id`", line: 4, column: 1))", device},
      {"scalar on a later line", "{\n  \"name\": \"a\",\n  \"type\": 1,\n  \"device_id\": 256\n}",
       R"(Error("invalid value: integer `256`, expected u8", line: 4, column: 18))", device},
      {"array for a string", R"({"name":[1],"type":1,"device_id":1,"user_id":"L","interface":0})",
       R"(Error("invalid type: sequence, expected a string", line: 1, column: 8))", device},
      {"object for an integer", R"({"name":"a","type":{"x":1},"device_id":1,"user_id":"L","interface":0})",
       R"(Error("invalid type: map, expected u16", line: 1, column: 19))", device},
      {"extra element after a line break", "[\"a\",1,1,\"L\",0,null,\n  7]",
       R"(Error("trailing characters", line: 2, column: 3))", device},
      {"record number with space before", "  3", R"(Error("invalid type: integer `3`, expected struct DeviceBase", line: 1, column: 3))",
       device},
      {"repr check before white space", R"({"name":"a","type":1,"device_id":1,"user_id":"L","interface":9 })",
       R"(Error("invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5", line: 1, column: 64))", device},
      {"repr check in the array form", R"(["a",1,1,"L",9 ,null])",
       R"(Error("invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5", line: 1, column: 16))", device},
      {"repr check, more elements follow", "[1, 9 ,\n 2]",
       R"(Error("invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5", line: 2, column: 1))", interfaces},
      {"repr check, last element", "[1, 9 ]",
       R"(Error("invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5", line: 1, column: 7))", interfaces},
      {"repr check in a map", R"({"a": 9 , "b": 1})",
       R"(Error("invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5", line: 1, column: 8))", by_name},
      {"repr check of the document", "9",
       R"(Error("invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5", line: 0, column: 0))", interface},
      {"nested missing field", R"({"http":{"ip":"a"},"ws":{"ip":"b","port":2}})",
       R"(Error("missing field `port`", line: 1, column: 18))", servers},
      {"nested duplicate", R"({"http":{"ip":"a","port":1},"ws":{"ip":"b","port":2,"ip":"c"}})",
       R"(Error("duplicate field `ip`", line: 1, column: 56))", servers},
      {"duplicate, white space after the key", "{\"http\":{\"ip\":\"a\",\"port\":1,\"ip\"\n  :\"a\"}}",
       R"(Error("duplicate field `ip`", line: 2, column: 2))", servers},
      {"missing in an element", R"([{"ip":"a","port":1},{"ip":"b"}])",
       R"(Error("missing field `port`", line: 1, column: 31))", list},
      {"element in array form", R"([{"ip":"a","port":1},["b",2,3]])",
       R"(Error("trailing characters", line: 1, column: 29))", list},
      {"unknown name", R"("Lab")", R"(Error("unknown variant `Lab`, expected `lab` or `sim`", line: 1, column: 5))", mode},
      {"unknown name as a key", R"({"Lab":null})",
       R"(Error("unknown variant `Lab`, expected `lab` or `sim`", line: 1, column: 6))", mode},
      {"unit with a value", R"({"lab":5})", R"(Error("invalid type: integer `5`, expected unit", line: 1, column: 8))",
       mode},
      {"unit with a list", R"({"lab":[1]})", R"(Error("invalid type: sequence, expected unit", line: 1, column: 7))",
       mode},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.debug) << c.name;
}

TEST(Reader, DuplicateUnknownKeyIsSkippedLikeAnyUnknownKey) {
  // Repeats are refused just for declared fields; x is not one, so both of its values are skipped.
  auto r = kit::from_json<Server>(R"({"ip":"a","port":1,"x":1,"x":2})");
  EXPECT_TRUE(r);
}

TEST(Reader, WidthAndSignTable) {
  struct Case {
    const char* field;
    // Raw JSON, pasted into the text as it stands, so a string value brings its own quotes.
    const char* value;
    const char* error;  // nullptr: accepted
  };
  // The integer rows sit on or next to the limits of their types: i8 takes -128 and refuses -129
  // and 128. 18446744073709551615 must arrive exactly, which a detour through a double would
  // prevent. 9223372036854775808 is one too many for i64, yet the message still prints it
  // correctly instead of a wrapped number.
  const Case cases[] = {
      {"u8", "255", nullptr},
      {"u8", "256", "invalid value: integer `256`, expected u8"},
      {"i8", "-128", nullptr},
      {"i8", "-129", "invalid value: integer `-129`, expected i8"},
      {"i8", "128", "invalid value: integer `128`, expected i8"},
      {"u16", "65535", nullptr},
      {"u16", "70000", "invalid value: integer `70000`, expected u16"},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", "\"x\"", "invalid type: string \"x\", expected u32"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"u64", "18446744073709551615", nullptr},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"i64", "-9223372036854775808", nullptr},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"f32", "7", nullptr},
      {"f32", "\"1\"", "invalid type: string \"1\", expected f32"},
      {"f64", "-1e300", nullptr},
      {"flag", "1", "invalid type: integer `1`, expected a boolean"},
      {"mode", "\"sim\"", nullptr},
      {"mode", "\"Lab\"", "unknown variant `Lab`, expected `lab` or `sim`"},
      {"mode", "1", "invalid type: integer `1`, expected string or map"},
      {"list", "[1,2,300]", "invalid value: integer `300`, expected u8"},
      {"list", "{}", "invalid type: map, expected a sequence"},
      {"map", "[]", "invalid type: sequence, expected a map"},
      {"pair", "[true]", "invalid length 1, expected an array of length 2"},
      {"pair", "[true,null]", nullptr},
  };
  // Holds an acceptable value for each field that has no default, so the value appended by the
  // case is the one thing that can fail.
  const std::string base =
      R"("u8":0,"i8":0,"u16":0,"u32":0,"i32":0,"u64":0,"i64":0,"f32":0,"f64":0,"flag":false,"mode":"lab","list":[],"map":{},"pair":[null,null])";
  for (const auto& c : cases) {
    const std::string text = "{" + base + ",\"" + c.field + "\":" + c.value + "}";
    // The case's key comes after the base key of the same name: drop the base one.
    kit::Value v = *kit::parse_json(text);
    // A parsed Value holds both keys until this call keeps the last. Without it from_value would
    // answer "duplicate field" for each case, and none would reach its own check.
    v.normalize();
    auto r = kit::from_value<Numbers>(v);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.field << "=" << c.value << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << c.field << "=" << c.value;
      EXPECT_EQ(r.error().message, c.error) << c.field << "=" << c.value;
    }
  }
}

TEST(Reader, F32IsNarrowedFromTheDoubleReading) {
  auto r = kit::from_json<Numbers>(
      R"({"u8":0,"i8":0,"u16":0,"u32":0,"i32":0,"u64":0,"i64":0,"f32":0.1,"f64":0.1,"flag":false,"mode":"lab","list":[],"map":{"b":1,"a":2,"b":3},"pair":[null,null]})");
  ASSERT_TRUE(r) << r.error().message;
  // 0.1 has no exact binary form, so the float and the double nearest to it differ. The equality
  // holds because the double is rounded to float on reading.
  EXPECT_EQ(r->f32, 0.1f);
  EXPECT_EQ(r->f64, 0.1);
  EXPECT_EQ(r->defaulted, 0u) << "kDefault field may be absent";
  // Keys of a map are data, not fields, so a repeat is no error: b is 1 first and 3 at the end.
  EXPECT_EQ(r->map.at("b"), 3) << "a map keeps the last of repeated keys";
}

TEST(Reader, UnknownVariantTexts) {
  const std::string_view one[] = {"a"};
  const std::string_view three[] = {"a", "b", "c"};
  // The wording depends on the count passed beside the list: one name stands alone, three are
  // introduced by "one of", and the two of Mode are joined by "or" in the tables above.
  EXPECT_EQ(kit::unknown_variant("x", one, 1).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(kit::unknown_variant("x", three, 3).message, "unknown variant `x`, expected one of `a`, `b`, `c`");
  // With a count of 0 the list may be null, so it must not be read.
  EXPECT_EQ(kit::unknown_variant("x", nullptr, 0).message, "unknown variant `x`, there are no variants");
  const std::int64_t zero[] = {0};
  const std::int64_t two[] = {0, 1};
  // Enum numbers follow the same scheme without backquotes. From three on the list starts with
  // "one of:", as with the six values of Interface.
  EXPECT_EQ(kit::invalid_repr(2, zero, 1).message, "invalid value: 2, expected 0");
  EXPECT_EQ(kit::invalid_repr(2, two, 2).message, "invalid value: 2, expected 0 or 1");
}

TEST(Reader, NestedRecordErrorsCarryTheKeyPath) {
  // 70000 is above the u16 limit of 65535. The message has no line or column here, so the path,
  // joined from the outer and inner key by a dot, is what locates the fault; with_path() appends
  // it and leaves message as it was.
  auto r = kit::from_toml<Servers>("[http]\nip = \"a\"\nport = 70000\n[ws]\nip = \"b\"\nport = 1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(r.error().path, "http.port");
  EXPECT_EQ(r.error().with_path(), "invalid value: integer `70000`, expected u16 for key `http.port`");
}

TEST(Reader, TomlTablesAndArrayForm) {
  // The array form works inside TOML as well, next to an ordinary table whose keys are out of
  // order and include an unknown one.
  auto r = kit::from_toml<Servers>("http = [\"127.0.0.1\", 5000]\n[ws]\nport = 8080\nip = \"0.0.0.0\"\nextra = 1\n");
  ASSERT_TRUE(r) << r.error().with_path();
  EXPECT_EQ(r->http.ip, "127.0.0.1");
  EXPECT_EQ(r->http.port, 5000);
  EXPECT_EQ(r->ws.port, 8080);
  auto bad = kit::from_toml<Servers>("http = [\"127.0.0.1\"]\n[ws]\nport = 1\nip = \"x\"\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid length 1, expected struct ServerSettings with 2 elements");
  auto missing = kit::from_toml<Servers>("[http]\nip = \"a\"\nport = 1\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `ws`");
  // This text fails in the TOML parser, before any field is looked at. Just the line number is
  // checked, so the parser's own wording may change.
  auto syntax = kit::from_toml<Servers>("[http\n");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message.find("line 1"), std::string::npos) << syntax.error().message;
}

TEST(Reader, MalformedJsonIsAnErrorNotAPartialRecord) {
  // The texts include input that breaks off, a comma before the closing brace, and a complete
  // value with more text behind it.
  for (const char* text : {"", "{", R"({"name":)", R"({"name":"a",})", "[1,2", "nul", R"({"a":1} x)"}) {
    auto r = kit::from_json<DeviceBase>(text);
    EXPECT_FALSE(r) << text;
  }
  // Unlimited recursion over 10000 open brackets could exhaust the stack, so nesting has to end in
  // an ordinary error.
  std::string deep(10000, '[');
  EXPECT_FALSE(kit::parse_json(deep));
  // The brackets balance here, so depth alone is the reason for refusal. The error comes at the
  // 128th opening bracket, without reading the remaining 72.
  EXPECT_EQ(kit::parse_json(std::string(200, '[') + std::string(200, ']')).error().message,
            "recursion limit exceeded at line 1 column 128");
}

TEST(Writer, RecordKeepsDeclaredOrderAndGenericValueSortsKeys) {
  // The unset note is left out of the output altogether, unlike virtual_device_id of DeviceBase,
  // which is written as null. How an unset optional is written thus depends on the field.
  Servers s{{"127.0.0.1", 5000}, {"0.0.0.0", 8080}, std::nullopt};
  EXPECT_EQ(kit::to_json(s), R"({"http":{"ip":"127.0.0.1","port":5000},"ws":{"ip":"0.0.0.0","port":8080}})");
  s.note = "n";
  EXPECT_EQ(kit::to_json(s),
            R"({"http":{"ip":"127.0.0.1","port":5000},"ws":{"ip":"0.0.0.0","port":8080},"note":"n"})");
  // Turning the record into a Value gives up the declared order on output: note now comes before
  // ws.
  EXPECT_EQ(kit::to_value(s).dump(),
            R"({"http":{"ip":"127.0.0.1","port":5000},"note":"n","ws":{"ip":"0.0.0.0","port":8080}})");

  auto base = *kit::from_json<DeviceBase>(kBase);
  EXPECT_EQ(kit::to_json(base), kBase) << "unset optional written as null, enum as integer";

  // Keys sort as strings, so "10" comes before "2", and the nested object is sorted as well. Array
  // elements keep their order. dump_ordered() returns the keys as they were read.
  kit::Value v = *kit::parse_json(R"({"2":1,"10":2,"b":{"z":1,"a":[0.5,null]},"a":"x\"\n"})");
  EXPECT_EQ(v.dump(), R"({"10":2,"2":1,"a":"x\"\n","b":{"a":[0.5,null],"z":1}})");
  EXPECT_EQ(v.dump_ordered(), R"({"2":1,"10":2,"b":{"z":1,"a":[0.5,null]},"a":"x\"\n"})");
}

TEST(Writer, NonFiniteFloatsAreNull) {
  // JSON has no spelling for NaN or infinity, so both become null, from a float and from a double
  // alike. The whole number 1 keeps its ".0" as a float.
  kit::Value v(kit::Array{kit::Value::f32(std::numeric_limits<float>::quiet_NaN()),
                          kit::Value(std::numeric_limits<double>::infinity()), kit::Value::f32(1.0f)});
  EXPECT_EQ(v.dump(), "[null,null,1.0]");
}

TEST(Writer, RoundTripsEveryCodec) {
  // Most integers are set to a limit of their type, where a conversion through a narrower or
  // signed type would show.
  Numbers n;
  n.u8 = 255;
  n.i8 = -128;
  n.u16 = 65535;
  n.u32 = 4294967295u;
  n.i32 = -5;
  n.u64 = 18446744073709551615ull;
  // One above the minimum, because 9223372036854775808 does not fit a signed 64-bit literal and so
  // cannot be negated in this form.
  n.i64 = -9223372036854775807ll;
  n.f32 = 0.1f;
  n.f64 = 1e-300;
  n.flag = true;
  n.mode = Mode::Sim;
  n.list = {1, 2};
  n.map = {{"b", 1}, {"a", -2}};
  n.pair = {true, std::nullopt};
  // Differs from the default of 0, so a writer or reader that dropped the field would be noticed.
  n.defaulted = 9;
  const std::string text = kit::to_json(n);
  auto back = kit::from_json<Numbers>(text);
  ASSERT_TRUE(back) << back.error().message;
  // Comparing the second text with the first covers all written fields at once, but would miss an
  // error that both directions share. The two checks below therefore compare values directly.
  EXPECT_EQ(kit::to_json(*back), text);
  EXPECT_EQ(back->f32, 0.1f);
  EXPECT_EQ(back->u64, n.u64);
}

}  // namespace
}  // namespace kit_test

namespace kit_test {
namespace {

struct Short {
  bool record = false;
  // JSON object keys are strings, so these are converted to numbers on reading and checked against
  // the u8 range. The map orders them as numbers, which is why 2 is written before 10, the reverse
  // of a Value's string order.
  std::map<std::uint8_t, std::int32_t> per_device;
  // The name given to field() is the key in JSON, and debug_as() replaces it just in the output of
  // kit::debug. "Recordable" likewise stands for the type name there. Renaming a key changes the
  // data format; renaming a debug name does not.
  static constexpr auto kit_record() {
    return kit::record("Recordable", kit::field("r", &Short::record).debug_as("record"),
                       kit::field("d", &Short::per_device).debug_as("per_device"));
  }
};

TEST(Records, ShortKeysWithReadableDebugNamesAndIntegerKeyedMaps) {
  auto r = kit::from_json<Short>(R"({"r":true,"d":{"10":1,"2":-2}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->per_device.at(10), 1);
  EXPECT_EQ(kit::to_json(*r), R"({"r":true,"d":{"2":-2,"10":1}})");
  EXPECT_EQ(kit::debug(*r), "Recordable { record: true, per_device: {2: -2, 10: 1} }");
  // The quoted key occupies columns 16 to 20, and the error stands at column 19, the last digit
  // before the closing quote. The message is the one a number out of range gets as a value.
  auto bad = kit::from_json<Short>(R"({"r":true,"d":{"300":1}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid value: integer `300`, expected u8 at line 1 column 19");
  EXPECT_FALSE(kit::from_json<Short>(R"({"r":true,"d":{"x":1}})"));
  // An empty map is a valid value for d, so the error is about r alone, raised at the outer
  // closing brace in column 8.
  auto missing = kit::from_json<Short>(R"({"d":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `r` at line 1 column 8") << "errors name the key, not the debug name";
}

}  // namespace
}  // namespace kit_test
