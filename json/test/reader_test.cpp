/*
 * Checks the JSON reader through its public interface, mainly with tables of inputs and expected
 * results. Three helpers each turn one use of the reader into a single string: skipping a whole
 * document, decoding a string, and describing a value of the wrong type. Errors go through
 * describe, so one comparison covers message, line and column together. Separate tests cover the
 * nesting limit, whose inputs are built in code, and the reader's behaviour at the end of the
 * data.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of a table. For ReadString a success is compared with the decoded text, so there "" is
// also what an empty JSON string decodes to.
struct Case {
    std::string input;
    std::string expected;  // "" for success, else describe(error)
};

// GoogleTest finds this through the namespace of Case, so it must stay beside the type. Failures
// then show the input instead of the raw bytes of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

// Skips one whole document; "" when it is well formed.
std::string skip_document(std::string_view input) {
    json::Reader reader(input);
    if (auto error = reader.skip_value()) return json::describe(*error);
    // skip_value stops after one value; without this second step "[1] x" would pass.
    if (auto error = reader.expect_end()) return json::describe(*error);
    return "";
}

// Reads a string value; the decoded text, or the error.
std::string read_string_value(std::string_view input) {
    json::Reader reader(input);
    if (reader.skip_whitespace() != '"') return "not a string";
    // read_string starts after the opening quote, so the helper has to consume it.
    reader.consume();
    auto text = reader.read_string();
    return text.ok() ? text.value() : json::describe(text.error());
}

std::string type_error(std::string_view input) {
    json::Reader reader(input);
    // invalid_type peeks at the value without skipping white space itself. The spaces consumed
    // here still count: "  [1]" reports column 2, just before the bracket.
    reader.skip_whitespace();
    return json::describe(reader.invalid_type("x"));
}

// Holds no state. A table is bound to a fixture by name, so each kind of check has its own class.
class SkipValue : public testing::TestWithParam<Case> {};

TEST_P(SkipValue, ReportsSyntaxWithPosition) { EXPECT_EQ(skip_document(GetParam().input), GetParam().expected); }

// A column counts bytes up to and including the one complained about. In "[1 2]" three bytes are
// consumed and the 2 is peeked at, which gives 4. At the end of the data there is no such byte, so
// "[1" gives 2, its length. The first rows show what skipping lets through: a lone surrogate, a
// byte that is not UTF-8 and a number too large for a double. A byte order mark is not white space
// and is refused at its first byte.
INSTANTIATE_TEST_SUITE_P(
    Documents, SkipValue,
    testing::Values(
        Case{R"( [1, -2.5e+3, true, false, null, "s", {"a": [{}]}, []] )", ""},
        Case{R"({"a":1,"b":{"c":[1,{"d":null}]}})", ""},
        // Skipped values are checked for syntax only.
        Case{"\"\\udc00 \xff\"", ""}, Case{"1e999", ""}, Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{"   ", "EOF while parsing a value at line 1 column 3"},
        Case{"nul", "EOF while parsing a value at line 1 column 3"}, Case{"nulx", "expected ident at line 1 column 4"},
        Case{"tru", "EOF while parsing a value at line 1 column 3"}, Case{"fals3", "expected ident at line 1 column 5"},
        Case{"x", "expected value at line 1 column 1"}, Case{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        Case{"[1] x", "trailing characters at line 1 column 5"}, Case{"[1,]", "trailing comma at line 1 column 4"},
        Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Case{"[1", "EOF while parsing a list at line 1 column 2"},
        Case{"[", "EOF while parsing a list at line 1 column 1"},
        Case{"[1,", "EOF while parsing a value at line 1 column 3"}, Case{"[,1]", "expected value at line 1 column 2"},
        Case{R"({"a":1,})", "trailing comma at line 1 column 8"},
        Case{"{1:2}", "key must be a string at line 1 column 2"},
        Case{R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        Case{R"({"a" 1})", "expected `:` at line 1 column 6"},
        Case{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        Case{R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        Case{R"({"a")", "EOF while parsing an object at line 1 column 4"},
        Case{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        Case{R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        Case{"-", "EOF while parsing a value at line 1 column 1"}, Case{"-x", "invalid number at line 1 column 2"},
        Case{"01", "invalid number at line 1 column 2"}, Case{"1.", "EOF while parsing a value at line 1 column 2"},
        Case{"1.e5", "invalid number at line 1 column 3"}, Case{"1e", "EOF while parsing a value at line 1 column 2"},
        Case{"1e+x", "invalid number at line 1 column 4"},
        Case{"\"ab", "EOF while parsing a string at line 1 column 3"},
        Case{"\"\\x\"", "invalid escape at line 1 column 3"},
        Case{"\"\\", "EOF while parsing a string at line 1 column 2"},
        Case{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        Case{"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        Case{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        // The offending byte is consumed, so a raw line feed opens line 2.
        Case{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // Lines count line feeds; the column restarts after each.
        Case{"[\n1,\n]", "trailing comma at line 3 column 1"},
        Case{"{\r\n\"a\":1\r\n\"b\"", "expected `,` or `}` at line 3 column 1"}));

// A plain test that shares the suite name but not the fixture. The brackets are all closed, so the
// limit is the one thing that could refuse this document.
TEST(SkipValue, NestingUpToTheLimitIsAccepted) {
    const std::string doc = std::string(json::MaxDepth, '[') + std::string(json::MaxDepth, ']');
    EXPECT_EQ(skip_document(doc), "");
}

TEST(SkipValue, NestingBeyondTheLimitIsRefusedAtTheBracket) {
    const std::string doc = std::string(json::MaxDepth + 1, '[') + std::string(json::MaxDepth + 1, ']');
    // The first 128 brackets are consumed and the next is only peeked at, which makes column 129.
    // The number is written out, so a change of MaxDepth must be followed here and in the next
    // test.
    EXPECT_EQ(skip_document(doc), "recursion limit exceeded at line 1 column 129");
}

TEST(SkipValue, DeepInputDoesNotExhaustTheStack) {
    // The input has no closing brackets, yet the error is the limit and not the end of the data:
    // recursion stops long before the text does.
    EXPECT_EQ(skip_document(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
    std::string objects;
    for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
    // Each level is the five bytes {"a": so 128 levels consume 640 bytes, and the refused brace is
    // byte 641.
    EXPECT_EQ(skip_document(objects), "recursion limit exceeded at line 1 column 641");
}

class ReadString : public testing::TestWithParam<Case> {};

TEST_P(ReadString, UnescapesAndValidates) { EXPECT_EQ(read_string_value(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Strings, ReadString,
    testing::Values(Case{R"("")", ""}, Case{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
                    Case{R"("\u0041b\u00e9\u20AC")", "Ab\xC3\xA9\xE2\x82\xAC"},
                    Case{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"}, Case{"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
                    Case{R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
                    Case{R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
                    Case{R"("\ud83d\x")", "unexpected end of hex escape at line 1 column 9"},
                    Case{R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
                    Case{R"("\ud83d)", "EOF while parsing a string at line 1 column 7"},
                    Case{R"("\ud83d\)", "EOF while parsing a string at line 1 column 8"},
                    Case{R"("\ud83d\u12)", "EOF while parsing a string at line 1 column 11"},
                    Case{"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
                    Case{"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
                    Case{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
                    Case{"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
                    Case{"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"}));

class InvalidType : public testing::TestWithParam<Case> {};

TEST_P(InvalidType, NamesWhatWasFound) { EXPECT_EQ(type_error(GetParam().input), GetParam().expected); }

// The integer rows sit on the limits of 64 bits. 18446744073709551615 is still an integer, while
// one more becomes a double and gains ".0". Overflow and underflow differ: 1e400 is refused,
// 1e-400 reads as zero. Scalars put the error after the value, and "{}" puts it at column 0
// because nothing is consumed. "nil" and "x" fail as syntax before any type can be named.
INSTANTIATE_TEST_SUITE_P(
    Values, InvalidType,
    testing::Values(
        Case{"null", "invalid type: null, expected x at line 1 column 4"},
        Case{"true", "invalid type: boolean `true`, expected x at line 1 column 4"},
        Case{"false", "invalid type: boolean `false`, expected x at line 1 column 5"},
        Case{"5", "invalid type: integer `5`, expected x at line 1 column 1"},
        Case{"-3", "invalid type: integer `-3`, expected x at line 1 column 2"},
        Case{"18446744073709551615", "invalid type: integer `18446744073709551615`, expected x at line 1 column 20"},
        Case{"-9223372036854775808", "invalid type: integer `-9223372036854775808`, expected x at line 1 column 20"},
        Case{"1.5", "invalid type: floating point `1.5`, expected x at line 1 column 3"},
        Case{"1e2", "invalid type: floating point `100.0`, expected x at line 1 column 3"},
        Case{"-0.0", "invalid type: floating point `-0.0`, expected x at line 1 column 4"},
        Case{"18446744073709551616",
             "invalid type: floating point `18446744073709551616.0`, expected x at line 1 column 20"},
        Case{"1e400", "number out of range at line 1 column 5"},
        Case{"1e-400", "invalid type: floating point `0.0`, expected x at line 1 column 6"},
        Case{R"("hi")", "invalid type: string \"hi\", expected x at line 1 column 4"},
        Case{"  [1]", "invalid type: sequence, expected x at line 1 column 2"},
        Case{"{}", "invalid type: map, expected x at line 1 column 0"},
        Case{"nil", "expected ident at line 1 column 2"}, Case{"x", "expected value at line 1 column 1"}));

TEST(Reader, PeekDoesNotMoveAndConsumeStopsAtTheEnd) {
    json::Reader reader("a");
    EXPECT_EQ(reader.peek(), 'a');
    EXPECT_EQ(reader.index(), 0u);
    reader.consume();
    // The second call comes at the end of the data and must leave the index at 1.
    reader.consume();
    EXPECT_EQ(reader.index(), 1u);
    EXPECT_FALSE(reader.peek().has_value());
    // At the end a peek error cannot count a byte that is not there.
    EXPECT_EQ(reader.peek_error("m").column, 1u);
}

}  // namespace
