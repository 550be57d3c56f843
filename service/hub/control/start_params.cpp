#include "service/hub/control/start_params.h"

#include "media_type/media_type.h"

#include <optional>
#include <utility>

namespace service::hub::control {

namespace {

using json::Error;
using json::Reader;
using json::Result;

// What visiting the members or elements found: the record, an error already
// placed, or a message that is placed after the closing bracket.
using Visit = std::variant<StartParams, Error, std::string>;

Result<std::string> read_string_field(Reader& reader) {
    const auto b = reader.skip_whitespace();
    if (!b) return reader.peek_error("EOF while parsing a value");
    if (*b != '"') return reader.invalid_type("a string");
    reader.consume();
    return reader.read_string();
}

Visit visit_elements(Reader& reader) {
    StartParams params;
    std::string* fields[] = {&params.path, &params.arg};
    for (std::size_t i = 0; i < 2; ++i) {
        auto more = reader.next_element(i == 0);
        if (!more.ok()) return more.error();
        if (!more.value())
            return "invalid length " + std::to_string(i) + ", expected struct StartParams with 2 elements";
        auto text = read_string_field(reader);
        if (!text.ok()) return text.error();
        *fields[i] = std::move(text.value());
    }
    return params;
}

Visit visit_members(Reader& reader) {
    std::optional<std::string> path;
    std::optional<std::string> arg;
    for (bool first = true;; first = false) {
        auto more = reader.next_member(first);
        if (!more.ok()) return more.error();
        if (!more.value()) break;
        auto name = reader.read_string();
        if (!name.ok()) return name.error();
        std::optional<std::string>* field = name.value() == "path" ? &path : name.value() == "arg" ? &arg : nullptr;
        // A repeated member is refused before its value is looked at.
        if (field && *field) return reader.consumed_error("duplicate field `" + name.value() + "`");
        if (auto error = reader.expect_colon()) return *error;
        if (!field) {
            if (auto error = reader.skip_value()) return *error;
            continue;
        }
        auto text = read_string_field(reader);
        if (!text.ok()) return text.error();
        *field = std::move(text.value());
    }
    if (!path) return std::string("missing field `path`");
    if (!arg) return std::string("missing field `arg`");
    return StartParams{std::move(*path), std::move(*arg)};
}

// The bracket or brace is peeked.
Result<StartParams> read_form(Reader& reader, bool array) {
    if (auto error = reader.begin_nested()) return *error;
    Visit visit = array ? visit_elements(reader) : visit_members(reader);
    if (auto* error = std::get_if<Error>(&visit)) return std::move(*error);
    const json::Status end = array ? reader.end_array() : reader.end_object();
    reader.end_nested();
    if (auto* message = std::get_if<std::string>(&visit)) return reader.consumed_error(std::move(*message));
    if (end) return *end;
    return std::get<StartParams>(std::move(visit));
}

bool printable_or_tab(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    if (!printable_or_tab(value)) return false;
    const auto media = media_type::parse(value);
    return media && media_type::has_essence(*media, "application", "json");
}

json::Result<StartParams> parse_start_params(std::string_view body) {
    Reader reader(body);
    const auto b = reader.skip_whitespace();
    if (!b) return reader.peek_error("EOF while parsing a value");
    if (*b != '[' && *b != '{') return reader.invalid_type("struct StartParams");
    auto params = read_form(reader, *b == '[');
    if (!params.ok()) return params;
    if (auto error = reader.expect_end()) return *error;
    return params;
}

asio::awaitable<std::variant<StartParams, RouteRefusal>> decode_start_params(const http::Request& request,
                                                                             http::RequestBody& body) {
    using Kind = RouteRefusal::Kind;
    if (const std::string* type = request.header(StartParamsField); type && !is_json_content_type(*type))
        co_return make_refusal(Kind::ContentTypeRefused);
    http::BodyResult read = co_await body.read_all(MaxStartBody);
    if (auto* too_large = std::get_if<http::BodyTooLarge>(&read))
        co_return make_refusal(Kind::BodyTooLarge, std::to_string(too_large->limit));
    if (auto* failed = std::get_if<http::BodyFailed>(&read))
        co_return make_refusal(Kind::BodyUnreadable, std::move(failed->description));
    auto params = parse_start_params(std::get<std::string>(read));
    if (!params.ok()) co_return make_refusal(Kind::BodyUndecodable, json::describe(params.error()));
    co_return std::move(params.value());
}

}  // namespace service::hub::control
