/*
 * Checks how a start request becomes StartParams or a refusal, down to the exact text and position
 * of each error. decode_start_params() tests the content type first, then reads the body under a
 * size bound, then decodes the JSON, and a failure at one step keeps the later ones from running.
 * outcome_text() turns either result into one string, so that tables of inputs and expected
 * strings can cover the cases. FakeBody supplies the text or a transport failure, and records the
 * reads and the limit asked for.
 */
#include "service/hub/control/start_params.h"

#include "http/test_kit/fake_body.h"

#include <gtest/gtest.h>

#include <string>

namespace control = service::hub::control;

namespace {

using control::StartParams;
using http::test_kit::FakeBody;
using http::test_kit::run;

http::Request start_request(const char* content_type) {
    http::Request request{"POST", "/start", {}};
    // A null pointer and an empty string differ: null sends no header, which is accepted, while ""
    // sends a header with an empty value, which is refused.
    if (content_type) request.headers.push_back({"content-type", content_type});
    return request;
}

// The reply a refusal yields, or "accepted path|arg".
std::string outcome_text(const http::Request& request, FakeBody& body) {
    auto decoded = run(control::decode_start_params(request, body));
    if (auto* params = std::get_if<StartParams>(&decoded)) return "accepted " + params->path + "|" + params->arg;
    // The variant holds either params or a refusal, so this std::get cannot throw once the test
    // above has failed. Rendering the refusal lets the tables check the text a client would see.
    const http::Reply reply = control::refusal_reply(std::get<control::RouteRefusal>(decoded));
    return std::to_string(reply.status) + " " + reply.body;
}

// Sends no content-type header, so the request passes that test and the body alone decides the
// outcome.
std::string decode_body(const std::string& body) {
    FakeBody fake{http::BodyResult{body}};
    return outcome_text(start_request(nullptr), fake);
}

struct BodyCase {
    std::string body;
    std::string expected;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.body; }

class StartBody : public testing::TestWithParam<BodyCase> {};

TEST_P(StartBody, DecodesOrExplainsWhere) { EXPECT_EQ(decode_body(GetParam().body), GetParam().expected); }

// Columns count the bytes consumed on the current line, starting at 1, so an empty body fails at
// column 0. In {"path":5 the digit is byte 9, hence column 9; a newline starts the count again on
// the next line.
const std::string Error = "400 Request body deserialize error: ";

// Members may come in either order, but the array form goes by position: path, then arg. Empty
// strings count as present.
INSTANTIATE_TEST_SUITE_P(
    Accepted, StartBody,
    testing::Values(BodyCase{R"({"path":"a","arg":"b"})", "accepted a|b"},
                    BodyCase{R"({"arg":"b","path":"a"})", "accepted a|b"}, BodyCase{R"(["a","b"])", "accepted a|b"},
                    BodyCase{R"({"path":"","arg":""})", "accepted |"},
                    BodyCase{" \t\r\n{ \"path\" : \"a\" , \"arg\" : \"b\" } \n", "accepted a|b"},
                    BodyCase{R"({"path":"C:\\t\\x.exe","arg":"a \"b\" \u00e9"})",
                             "accepted C:\\t\\x.exe|a \"b\" \xC3\xA9"},
                    // Unknown members are checked for syntax only, then dropped.
                    BodyCase{R"({"path":"a","arg":"b","x":[1,{"y":null}]})", "accepted a|b"},
                    BodyCase{"{\"path\":\"a\",\"x\":\"\xff\",\"y\":1e999,\"arg\":\"b\"}", "accepted a|b"},
                    // Member names are compared after unescaping.
                    BodyCase{R"({"\u0070ath":"a","arg":"b"})", "accepted a|b"}));

// The position depends on the kind of error. A missing field is reported at the closing brace,
// byte 12 of {"path":"a"}, and a wrong scalar at its last byte, so -1.5 in bytes 9 to 12 gives 12.
// A wrong map or sequence is reported just before its opening bracket: column 8 for a brace at
// byte 9. Invalid UTF-8 is reported at the closing quote, not at the bad byte.
INSTANTIATE_TEST_SUITE_P(
    Refused, StartBody,
    testing::Values(
        BodyCase{"", Error + "EOF while parsing a value at line 1 column 0"},
        BodyCase{"  ", Error + "EOF while parsing a value at line 1 column 2"},
        BodyCase{R"({"path":"a"})", Error + "missing field `arg` at line 1 column 12"},
        BodyCase{R"({"arg":"b"})", Error + "missing field `path` at line 1 column 11"},
        BodyCase{"{}", Error + "missing field `path` at line 1 column 2"},
        BodyCase{R"({"path":5,"arg":"b"})", Error + "invalid type: integer `5`, expected a string at line 1 column 9"},
        BodyCase{R"({"path":"a","arg":null})", Error + "invalid type: null, expected a string at line 1 column 22"},
        BodyCase{R"({"path":-1.5,"arg":"b"})",
                 Error + "invalid type: floating point `-1.5`, expected a string at line 1 column 12"},
        BodyCase{R"({"path":{"x":1},"arg":"b"})", Error + "invalid type: map, expected a string at line 1 column 8"},
        BodyCase{R"({"path":1e999,"arg":"b"})", Error + "number out of range at line 1 column 13"},
        BodyCase{R"({"path":"a","path":"a","arg":"b"})", Error + "duplicate field `path` at line 1 column 18"},
        // Refused before the colon, so what follows the name does not matter.
        BodyCase{R"({"path":"a","path")", Error + "duplicate field `path` at line 1 column 18"},
        BodyCase{R"({"arg":"b","arg":"c"})", Error + "duplicate field `arg` at line 1 column 16"},
        BodyCase{R"({"path":"a","arg":"b"} x)", Error + "trailing characters at line 1 column 24"},
        BodyCase{"{\n  \"path\": true\n}",
                 Error + "invalid type: boolean `true`, expected a string at line 2 column 14"},
        BodyCase{R"({"path":"a","arg":"b",})", Error + "trailing comma at line 1 column 23"},
        BodyCase{R"({"path" "a"})", Error + "expected `:` at line 1 column 9"},
        BodyCase{R"({"path":"a" "arg":"b"})", Error + "expected `,` or `}` at line 1 column 13"},
        BodyCase{R"({path:"a"})", Error + "key must be a string at line 1 column 2"},
        BodyCase{R"({"path":"a","arg":"b")", Error + "EOF while parsing an object at line 1 column 21"},
        BodyCase{"{\"path\":\"\xff\",\"arg\":\"b\"}", Error + "invalid unicode code point at line 1 column 11"},
        BodyCase{"{\"p\xff\":1}", Error + "invalid unicode code point at line 1 column 5"},
        BodyCase{R"({"path":"a","arg":"b","x":[1,]})", Error + "trailing comma at line 1 column 30"},
        BodyCase{R"(["a"])",
                 Error + "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
        BodyCase{"[]", Error + "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
        BodyCase{R"(["a","b","c"])", Error + "trailing characters at line 1 column 10"},
        BodyCase{R"(["a","b",])", Error + "trailing comma at line 1 column 10"},
        BodyCase{R"(["a","b")", Error + "EOF while parsing a list at line 1 column 8"},
        BodyCase{R"(["a" "b"])", Error + "expected `,` or `]` at line 1 column 6"},
        BodyCase{R"([1,"b"])", Error + "invalid type: integer `1`, expected a string at line 1 column 2"},
        BodyCase{R"([["a"],"b"])", Error + "invalid type: sequence, expected a string at line 1 column 1"},
        BodyCase{"5", Error + "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
        BodyCase{R"("s")", Error + "invalid type: string \"s\", expected struct StartParams at line 1 column 3"},
        BodyCase{"null", Error + "invalid type: null, expected struct StartParams at line 1 column 4"},
        BodyCase{"nul", Error + "EOF while parsing a value at line 1 column 3"},
        BodyCase{"\xEF\xBB\xBF{\"path\":\"a\",\"arg\":\"b\"}", Error + "expected value at line 1 column 1"},
        BodyCase{"\"\\ud800\"", Error + "unexpected end of hex escape at line 1 column 8"}));

TEST(StartBody, DeeplyNestedIgnoredMemberIsRefusedNotOverflowed) {
    // The object itself is the first level, so the 128th bracket is one too many.
    const std::string body = R"({"x":)" + std::string(128, '[');
    // The prefix {"x": takes 5 bytes, so the 128th bracket stands at column 5 + 128 = 133.
    EXPECT_EQ(decode_body(body), Error + "recursion limit exceeded at line 1 column 133");
    // The same column for a far longer run shows that parsing stops at the limit, so the depth of
    // the stack does not grow with the input.
    EXPECT_EQ(decode_body(R"({"x":)" + std::string(500'000, '[')),
              Error + "recursion limit exceeded at line 1 column 133");
    // With 127 brackets inside the object the depth is exactly 128, which is still allowed, and
    // the members after the ignored one are decoded as usual.
    EXPECT_EQ(decode_body(R"({"x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"path":"a","arg":"b"})"),
              "accepted a|b");
}

struct TypeCase {
    const char* content_type;  // null: no header
    bool accepted;
};

class ContentType : public testing::TestWithParam<TypeCase> {};

TEST_P(ContentType, IsTestedBeforeTheBodyIsRead) {
    // The body would decode, so the header alone decides the outcome, and the read count shows
    // whether the decoder got as far as the body.
    FakeBody body{http::BodyResult{std::string(R"({"path":"a","arg":"b"})")}};
    const std::string text = outcome_text(start_request(GetParam().content_type), body);
    if (GetParam().accepted) {
        EXPECT_EQ(text, "accepted a|b");
        EXPECT_EQ(body.reads, 1);
    } else {
        EXPECT_EQ(text, "415 The request's content-type is not supported");
        EXPECT_EQ(body.reads, 0) << "a refused body must not be read (no 100 Continue)";
    }
}

// The type is compared without regard to case and must be exactly application/json; a +json suffix
// or a wildcard does not count. Parameters after the semicolon are ignored and may even be
// missing, but a space before the semicolon is refused, and so is a control or non-ASCII byte
// anywhere in the value, including inside a quoted parameter.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentType,
    testing::Values(TypeCase{nullptr, true}, TypeCase{"application/json", true},
                    TypeCase{"application/json; charset=utf-8", true}, TypeCase{"Application/JSON", true},
                    TypeCase{"application/json;", true}, TypeCase{"application/json;charset=\"latin 1\"", true},
                    TypeCase{"text/plain", false}, TypeCase{"text/json", false}, TypeCase{"application/x-json", false},
                    TypeCase{"application/vnd.api+json", false}, TypeCase{"*/*", false},
                    TypeCase{"application/json ;charset=utf-8", false}, TypeCase{"", false},
                    TypeCase{"application/json\x01", false}, TypeCase{"application/json;q=\"\xC3\xA9\"", false}));

// Both orders are needed: the first half shows that a later good header does not rescue a bad one,
// the second that a later bad header does no harm.
TEST(ContentType, OnlyTheFirstHeaderCounts) {
    FakeBody body{http::BodyResult{std::string(R"({"path":"a","arg":"b"})")}};
    http::Request request = start_request("text/plain");
    request.headers.push_back({"content-type", "application/json"});
    EXPECT_EQ(outcome_text(request, body), "415 The request's content-type is not supported");

    FakeBody second{http::BodyResult{std::string(R"({"path":"a","arg":"b"})")}};
    http::Request reversed = start_request("application/json");
    reversed.headers.push_back({"content-type", "text/plain"});
    EXPECT_EQ(outcome_text(reversed, second), "accepted a|b");
}

TEST(BodyRead, AsksForTheBoundAndReportsTransportFailures) {
    FakeBody failed{http::BodyResult{http::BodyFailed{"connection reset"}}};
    EXPECT_EQ(outcome_text(start_request("application/json"), failed), "400 Request body read error: connection reset");
    // FakeBody keeps the limit it was last given, which proves that the decoder passes its bound
    // to the read instead of measuring the body afterwards.
    EXPECT_EQ(failed.last_limit, control::MaxStartBody);

    FakeBody too_large{http::BodyResult{http::BodyTooLarge{control::MaxStartBody}}};
    // The limit is spelled out in the expected text, 1048576 being 1024 * 1024, so a change to
    // MaxStartBody has to be made here as well.
    EXPECT_EQ(outcome_text(start_request(nullptr), too_large),
              "413 Request body is too large: the limit is 1048576 bytes");
}

}  // namespace
