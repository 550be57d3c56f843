#include "utf8/utf8.h"

namespace utf8 {
namespace {

struct LeadByte {
    std::size_t continuations;           // bytes that must follow it
    unsigned char second_lo, second_hi;  // range of the first of them
};

// The well-formed sequences by their first byte; the bytes after the second
// are always 80..BF. continuations = 0 marks a byte that starts none.
LeadByte lead_byte(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};  // no overlong form
    if (b == 0xED) return {2, 0x80, 0x9F};  // no surrogate
    if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};  // no overlong form
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

}  // namespace

Sequence front(std::string_view text) {
    if (text.empty()) return {0, false};
    const auto first = static_cast<unsigned char>(text[0]);
    if (first < 0x80) return {1, true};
    const LeadByte lead = lead_byte(first);
    if (lead.continuations == 0) return {1, false};
    std::size_t matched = 0;
    while (matched < lead.continuations && 1 + matched < text.size()) {
        const auto c = static_cast<unsigned char>(text[1 + matched]);
        const unsigned char lo = matched == 0 ? lead.second_lo : 0x80;
        const unsigned char hi = matched == 0 ? lead.second_hi : 0xBF;
        if (c < lo || c > hi) break;
        ++matched;
    }
    return {1 + matched, matched == lead.continuations};
}

bool is_valid(std::string_view text) {
    while (!text.empty()) {
        const Sequence sequence = front(text);
        if (!sequence.well_formed) return false;
        text.remove_prefix(sequence.length);
    }
    return true;
}

}  // namespace utf8
