/*
 * Refuses a start whose path or argument would change meaning when converted to the system's ANSI
 * code page. The text is walked one character at a time, a surrogate pair counting as one, and
 * each non-ASCII character is converted alone. The first that lands on an ASCII byte ends the
 * search and is named in the refusal; no such character means no refusal.
 */
#include "service/hub/process/best_fit.h"

#include <cstdio>
#include <string>

namespace service::hub::process {
namespace {

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

char32_t code_point(std::wstring_view units) {
    // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (units.size() == 2) return 0x10000 + ((char32_t(units[0]) - 0xD800) << 10) + (char32_t(units[1]) - 0xDC00);
    return units[0];
}

// What one character becomes in `code_page`: an ASCII byte reached by
// best fit, or nothing.
std::optional<char> ascii_by_best_fit(std::wstring_view character, UINT code_page) {
    char bytes[8];
    BOOL used_default = FALSE;
    const int length = WideCharToMultiByte(code_page, 0, character.data(), static_cast<int>(character.size()), bytes,
                                           sizeof(bytes), nullptr, &used_default);
    // A failed conversion returns length 0 and so also counts as nothing; a character replaced by
    // the default one is lost, not turned into another.
    if (length != 1 || used_default) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes[0]);
    if (byte >= 0x80) return std::nullopt;
    return bytes[0];
}

std::string code_point_text(char32_t c) {
    char text[16];
    // Pads to four digits and lets longer values run on: U+00A0, U+1F600.
    std::snprintf(text, sizeof(text), "U+%04X", static_cast<unsigned>(c));
    return text;
}

std::string ascii_text(char c) { return c == ' ' ? std::string("a space") : "`" + std::string(1, c) + "`"; }

StartStatus best_fit_in(std::string_view what, std::wstring_view text, UINT code_page) {
    const auto found = best_fit_to_ascii(text, code_page);
    if (!found) return std::nullopt;
    return refusal("The start is refused: the " + std::string(what) + " holds " + code_point_text(found->character) +
                   ", which the system's ANSI code page (" + std::to_string(code_page) + ") turns into " +
                   ascii_text(found->ascii) +
                   ", so a program that reads its command line in that code page would not receive it as it was "
                   "written.");
}

}  // namespace

std::optional<BestFit> best_fit_to_ascii(std::wstring_view text, UINT code_page) {
    // UTF-8 holds every character, and WideCharToMultiByte refuses the
    // default-character flag for it.
    if (code_page == CP_UTF8) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] < 0x80) continue;
        std::size_t units = 1;
        // A surrogate without its partner is converted by itself, as one unit.
        if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) units = 2;
        const std::wstring_view character = text.substr(i, units);
        if (auto ascii = ascii_by_best_fit(character, code_page)) return BestFit{code_point(character), *ascii};
        // Steps over the low half of a pair; the loop adds the other one.
        i += units - 1;
    }
    return std::nullopt;
}

StartStatus best_fit_refusal(const StartRequest& request, UINT code_page) {
    // The path is judged first, so when both texts hold such a character only the path's is
    // reported.
    if (auto refused = best_fit_in("path", request.path, code_page)) return refused;
    return best_fit_in("argument", request.arg, code_page);
}

}  // namespace service::hub::process
