// The `start` body decoder over arbitrary bytes: it must never crash, every
// refusal must carry one of the decoder's own messages at a position inside
// the body, and an accepted body must decode to the same record again when
// written back as JSON.

#include "json/reader.h"
#include "service/hub/control/start_params.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace control = service::hub::control;

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
    std::fprintf(stderr, "invariant broken: %s: %s\n", what, detail.c_str());
    std::abort();
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal without a
// size test.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first: with a shorter text the subtraction would wrap round and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Tries the messages with fixed wording first, then the one family that is put together from what
// was found and what was expected.
bool known_message(std::string_view m) {
    static constexpr std::string_view Fixed[] = {
        "EOF while parsing a value",
        "EOF while parsing an object",
        "EOF while parsing a list",
        "EOF while parsing a string",
        "expected `:`",
        "expected `,` or `}`",
        "expected `,` or `]`",
        "expected ident",
        "expected value",
        "key must be a string",
        "trailing comma",
        "trailing characters",
        "invalid number",
        "number out of range",
        "invalid escape",
        "lone leading surrogate in hex escape",
        "unexpected end of hex escape",
        "invalid unicode code point",
        "control character (\\u0000-\\u001F) found while parsing a string",
        "recursion limit exceeded",
        "missing field `path`",
        "missing field `arg`",
        "duplicate field `path`",
        "duplicate field `arg`",
        "invalid length 0, expected struct StartParams with 2 elements",
        "invalid length 1, expected struct StartParams with 2 elements",
    };
    for (std::string_view fixed : Fixed) {
        if (m == fixed) return true;
    }
    if (!starts_with(m, "invalid type: ")) return false;
    if (!ends_with(m, ", expected struct StartParams") && !ends_with(m, ", expected a string")) return false;
    // 14 is the length of "invalid type: ", so "invalid type: null, expected a string" leaves
    // "null, expected a string". Kinds that carry no value are matched up to their comma; for
    // integers, floating point numbers and strings the value follows, so only the opening
    // delimiter is matched.
    const std::string_view found = m.substr(14);
    return starts_with(found, "null,") || starts_with(found, "boolean `true`,") ||
           starts_with(found, "boolean `false`,") || starts_with(found, "integer `") ||
           starts_with(found, "floating point `") || starts_with(found, "string \"") ||
           starts_with(found, "sequence,") || starts_with(found, "map,");
}

// Line and column must name a position inside the body: the line exists and
// the column does not run past its end.
void check_position(std::string_view body, const json::Error& error) {
    if (error.line < 1) broken("line below 1", json::describe(error));
    std::size_t line_start = 0;
    for (std::size_t line = 1; line < error.line; ++line) {
        const std::size_t lf = body.find('\n', line_start);
        if (lf == std::string_view::npos) broken("line past the last line", json::describe(error));
        line_start = lf + 1;
    }
    // A column equal to what is left of the body is accepted, so an error may sit right at its
    // end. line_start is at most body.size(), which keeps the substr below in range.
    if (line_start + error.column > body.size()) broken("column past the end", json::describe(error));
    if (body.substr(line_start, error.column).find('\n') != std::string_view::npos)
        broken("column past the end of its line", json::describe(error));
    const std::string text = json::describe(error);
    const std::string tail = " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
    if (text != error.message + tail) broken("describe", text);
}

std::string quoted(std::string_view text) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            out += "\\u00";
            out += Hex[b >> 4];
            out += Hex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Builds the body anew from the decoded fields, with no spaces and path first, so it compares what
// was decoded rather than how the input spelled it.
void check_round_trip(const control::StartParams& params) {
    const std::string again = "{\"path\":" + quoted(params.path) + ",\"arg\":" + quoted(params.arg) + "}";
    auto decoded = control::parse_start_params(again);
    if (!decoded.ok()) broken("accepted record does not decode again", json::describe(decoded.error()));
    if (decoded.value().path != params.path || decoded.value().arg != params.arg)
        broken("accepted record decodes to another", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto result = control::parse_start_params(body);
    if (result.ok()) {
        check_round_trip(result.value());
        return 0;
    }
    const json::Error& error = result.error();
    // Only refused bodies get here. The wording is checked before the position, so an unknown
    // message is reported first even if its position is wrong too.
    if (!known_message(error.message)) broken("unknown message", error.message);
    check_position(body, error);

    // The generic reader's own walk over any value, with its depth limit.
    json::Reader reader(body);
    // Neither result is checked, as this walk only looks for crashes. Accepted bodies have
    // returned above and do not take it.
    if (!reader.skip_value()) (void)reader.expect_end();
    return 0;
}
