#include "win/error_text.h"

#include "win/utf.h"

#include <cwctype>
#include <variant>

namespace win {
namespace {

struct FormatFailed {
    DWORD error;
};
struct InvalidUtf16 {};
using Message = std::variant<std::string, FormatFailed, InvalidUtf16>;

Message format_message(DWORD code) {
    wchar_t buffer[2048];
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    if (length == 0) return FormatFailed{GetLastError()};
    std::wstring_view text(buffer, length);
    // The system ends its messages with a line break; trim every kind of
    // trailing white space rather than a fixed count.
    while (!text.empty() && std::iswspace(text.back())) text.remove_suffix(1);
    auto utf8 = wide_to_utf8(text);
    if (!utf8) return InvalidUtf16{};
    return std::move(*utf8);
}

}  // namespace

std::optional<std::string> system_message(DWORD code) {
    Message message = format_message(code);
    if (auto* text = std::get_if<std::string>(&message)) return std::move(*text);
    return std::nullopt;
}

std::string system_message_or_fallback(DWORD code) {
    const std::string number = std::to_string(code);
    Message message = format_message(code);
    if (auto* text = std::get_if<std::string>(&message)) return std::move(*text);
    if (auto* failed = std::get_if<FormatFailed>(&message)) {
        return "OS Error " + number + " (FormatMessageW() returned error " + std::to_string(failed->error) + ")";
    }
    return "OS Error " + number + " (FormatMessageW() returned invalid UTF-16)";
}

std::string system_error_text(DWORD code) {
    return system_message_or_fallback(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace win
