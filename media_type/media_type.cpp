#include "media_type/media_type.h"

#include "text/ascii.h"

namespace media_type {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// RFC 7230 qdtext and the characters a quoted-pair may escape.
bool is_qdtext(unsigned char c) {
    return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}
bool is_quotable(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80; }

struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    bool next_is(char c) const { return !at_end() && text[pos] == c; }
};

std::optional<std::string> read_token(Cursor& in) {
    const std::size_t start = in.pos;
    while (!in.at_end() && is_token_char(static_cast<unsigned char>(in.text[in.pos]))) ++in.pos;
    if (in.pos == start) return std::nullopt;
    return std::string(in.text.substr(start, in.pos - start));
}

// After the opening quote.
std::optional<std::string> read_quoted(Cursor& in) {
    std::string value;
    while (!in.at_end()) {
        const auto c = static_cast<unsigned char>(in.text[in.pos++]);
        if (c == '"') return value;
        if (c == '\\') {
            if (in.at_end() || !is_quotable(static_cast<unsigned char>(in.text[in.pos]))) return std::nullopt;
            value += in.text[in.pos++];
        } else if (is_qdtext(c)) {
            value += static_cast<char>(c);
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_value(Cursor& in) {
    if (in.next_is('"')) {
        ++in.pos;
        return read_quoted(in);
    }
    return read_token(in);
}

// After a ";": a parameter, or blanks up to the end. False when it does not
// parse; *parameter stays empty for the final-semicolon form.
bool read_parameter(Cursor& in, std::optional<Parameter>* parameter) {
    while (!in.at_end() && is_blank(in.text[in.pos])) ++in.pos;
    if (in.at_end()) return true;
    auto name = read_token(in);
    if (!name || !in.next_is('=')) return false;
    ++in.pos;
    auto value = read_value(in);
    if (!value) return false;
    *parameter = Parameter{std::move(*name), std::move(*value)};
    return in.at_end() || in.next_is(';');
}

void split_suffix(MediaType& media) {
    const auto plus = media.subtype.rfind('+');
    if (plus == std::string::npos || plus == 0) return;
    media.suffix = media.subtype.substr(plus + 1);
    media.subtype.resize(plus);
}

}  // namespace

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<MediaType> parse(std::string_view text) {
    Cursor in{text};
    MediaType media;
    auto type = read_token(in);
    if (!type || !in.next_is('/')) return std::nullopt;
    ++in.pos;
    auto subtype = read_token(in);
    if (!subtype) return std::nullopt;
    media.type = std::move(*type);
    media.subtype = std::move(*subtype);
    split_suffix(media);
    while (!in.at_end()) {
        if (!in.next_is(';')) return std::nullopt;
        ++in.pos;
        std::optional<Parameter> parameter;
        if (!read_parameter(in, &parameter)) return std::nullopt;
        if (parameter) media.parameters.push_back(std::move(*parameter));
    }
    return media;
}

bool has_essence(const MediaType& media, std::string_view type, std::string_view subtype) {
    return text::ascii_iequals(media.type, type) && text::ascii_iequals(media.subtype, subtype);
}

}  // namespace media_type
