#pragma once
// Media types as written in a Content-Type header (RFC 7231 section 3.1.1.1):
// type "/" subtype, then parameters ";" name "=" value, value a token or a
// quoted string.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace media_type {

struct Parameter {
    std::string name;
    std::string value;  // a quoted string's content, unescaped
};

struct MediaType {
    std::string type;
    // The subtype without a structured-syntax suffix: "vnd.api" for
    // "vnd.api+json". The suffix is what follows the last "+" that has at
    // least one subtype character before it; without one it is empty.
    std::string subtype;
    std::optional<std::string> suffix;
    std::vector<Parameter> parameters;
};

// Parses a whole header value, or yields nothing when it does not parse.
// Spaces may precede a parameter name; a final ";" may be followed by spaces
// and tabs only. Nothing else may stand around the parts.
std::optional<MediaType> parse(std::string_view text);

// RFC 7230 tchar.
bool is_token_char(unsigned char c);

// Case-insensitive comparison of type and subtype (ASCII only), as media
// type names are compared.
bool has_essence(const MediaType& media, std::string_view type, std::string_view subtype);

}  // namespace media_type
