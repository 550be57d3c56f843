#include "service/hub/capture_text.h"

#include <cstddef>

namespace hub {
namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

struct Lead {
    std::size_t continuations;         // bytes that must follow
    unsigned char first_lo, first_hi;  // range of the first of them
};

// The well-formed sequences of UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), by their first byte; continuations = 0 marks a
// byte that starts none.
Lead lead_of(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const Lead lead = lead_of(b);
        std::size_t end = i + 1;
        std::size_t matched = 0;
        while (matched < lead.continuations && end < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[end]);
            const unsigned char lo = matched == 0 ? lead.first_lo : 0x80;
            const unsigned char hi = matched == 0 ? lead.first_hi : 0xBF;
            if (c < lo || c > hi) break;
            ++matched;
            ++end;
        }
        if (lead.continuations != 0 && matched == lead.continuations) {
            out.append(bytes.substr(i, end - i));
        } else {
            out.append(Replacement);
        }
        i = end;
    }
    return out;
}

std::string_view strip_line_end(std::string_view line) {
    if (line.empty() || line.back() != '\n') return line;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace hub
