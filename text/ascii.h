#pragma once
// ASCII case folding for protocol tokens (header names, media types, host
// names) and Windows file-name extensions. Only A-Z change: no locale applies,
// and UTF-8 bytes or UTF-16 units outside ASCII pass through as they are, so
// two texts that differ outside ASCII never compare equal.

#include <algorithm>
#include <string>
#include <string_view>

namespace text {

namespace detail {
template <class Char>
constexpr Char ascii_lower(Char c) noexcept {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}
template <class Char>
constexpr bool ascii_iequals(std::basic_string_view<Char> a, std::basic_string_view<Char> b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](Char x, Char y) { return ascii_lower(x) == ascii_lower(y); });
}
}  // namespace detail

constexpr char ascii_lower(char c) noexcept { return detail::ascii_lower(c); }
constexpr wchar_t ascii_lower(wchar_t c) noexcept { return detail::ascii_lower(c); }

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept { return detail::ascii_iequals(a, b); }
constexpr bool ascii_iequals(std::wstring_view a, std::wstring_view b) noexcept { return detail::ascii_iequals(a, b); }

}  // namespace text
