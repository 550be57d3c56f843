#include "win/error_text.h"

#include "win/handle.h"
#include "win/result.h"
#include "win/utf.h"

#include <cwctype>

namespace win {
namespace {

constexpr const char* FormatCall = "FormatMessageW";

Result<std::string> format_message(DWORD code) {
    // The system allocates a buffer that fits the message, whatever its
    // length; with this flag the buffer argument receives its address.
    OwnedLocal<wchar_t> buffer;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
    if (length == 0) return failed_call(FormatCall);
    std::wstring_view text(buffer.get(), length);
    // The system ends its messages with a line break; trim every kind of
    // trailing white space rather than a fixed count.
    while (!text.empty() && std::iswspace(text.back())) text.remove_suffix(1);
    auto utf8 = wide_to_utf8(text);
    if (!utf8) return Failure{"wide_to_utf8", ERROR_NO_UNICODE_TRANSLATION};
    return std::move(*utf8);
}

}  // namespace

std::optional<std::string> system_message(DWORD code) {
    Result<std::string> message = format_message(code);
    if (!message.ok()) return std::nullopt;
    return std::move(message.value());
}

std::string system_message_or_fallback(DWORD code) {
    Result<std::string> message = format_message(code);
    if (message.ok()) return std::move(message.value());
    const std::string number = std::to_string(code);
    const Failure& failed = message.error();
    if (failed.call == FormatCall) {
        return "OS Error " + number + " (FormatMessageW() returned error " + std::to_string(failed.code) + ")";
    }
    return "OS Error " + number + " (FormatMessageW() returned invalid UTF-16)";
}

std::string system_error_text(DWORD code) {
    return system_message_or_fallback(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace win
