// The Content-Type parser over arbitrary bytes: it must never crash, what it
// accepts must consist of tokens, and writing an accepted value back out in
// canonical form must parse to the same parts.

#include "media_type/media_type.h"
#include "service/hub/control/start_params.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The detail is printed with an explicit length because a string_view need not end in a NUL.
// Aborting is what makes the fuzzer record the input as a failure.
[[noreturn]] void broken(const char* what, std::string_view detail) {
    std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// An empty text passes, so callers that need at least one character test for that themselves. The
// cast keeps bytes from 0x80 up from turning negative.
bool all_token(std::string_view text) {
    for (const char c : text) {
        if (!media_type::is_token_char(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Values are quoted even when they are plain tokens, so that an empty value or one holding a
// semicolon or space still reads back whole. Inside the quotes only the quote and the backslash
// need escaping: a"b is written as "a\"b".
std::string canonical(const media_type::MediaType& media) {
    std::string out = media.type + "/" + media.subtype;
    if (media.suffix) out += "+" + *media.suffix;
    for (const auto& p : media.parameters) {
        out += ";" + p.name + "=\"";
        for (const char c : p.value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

// Parameters are compared pairwise by index, so a change in their order counts as a difference.
// The sizes are compared first, which keeps the loop within b.
bool same(const media_type::MediaType& a, const media_type::MediaType& b) {
    if (a.type != b.type || a.subtype != b.subtype || a.suffix != b.suffix) return false;
    if (a.parameters.size() != b.parameters.size()) return false;
    for (std::size_t i = 0; i < a.parameters.size(); ++i) {
        if (a.parameters[i].name != b.parameters[i].name || a.parameters[i].value != b.parameters[i].value)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)service::hub::control::is_json_content_type(text);
    const auto media = media_type::parse(text);
    // Refusing an input is a valid outcome; the checks below bind only what was accepted.
    if (!media) return 0;
    if (media->type.empty() || media->subtype.empty()) broken("empty type or subtype", text);
    if (!all_token(media->type) || !all_token(media->subtype) || (media->suffix && !all_token(*media->suffix)))
        broken("type or subtype outside the token characters", text);
    for (const auto& p : media->parameters) {
        if (p.name.empty() || !all_token(p.name)) broken("parameter name outside the token characters", text);
    }
    const std::string again = canonical(*media);
    const auto reparsed = media_type::parse(again);
    if (!reparsed) broken("canonical form does not parse", again);
    if (!same(*media, *reparsed)) broken("canonical form parses to other parts", again);
    return 0;
}
