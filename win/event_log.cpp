#include "win/event_log.h"

#include "win/handle.h"

#include <algorithm>

namespace win {

std::wstring_view event_text(std::string_view text, std::span<wchar_t> buffer) noexcept {
    if (buffer.empty()) return {};
    // One UTF-8 byte never makes more than one UTF-16 unit, so cutting the
    // input to the room left for the NUL keeps the conversion in the buffer;
    // a sequence cut in its middle becomes one U+FFFD.
    const size_t room = buffer.size() - 1;
    const int in_len = static_cast<int>(std::min({text.size(), room, size_t{INT_MAX}}));
    int out_len = 0;
    if (in_len > 0) {
        // Without MB_ERR_INVALID_CHARS ill-formed input is replaced, not refused.
        out_len = MultiByteToWideChar(CP_UTF8, 0, text.data(), in_len, buffer.data(), static_cast<int>(room));
    }
    buffer[static_cast<size_t>(out_len)] = L'\0';
    return {buffer.data(), static_cast<size_t>(out_len)};
}

bool report_error_event(const wchar_t* source, DWORD event_id, std::string_view text) noexcept {
    return report_event(source, EVENTLOG_ERROR_TYPE, event_id, text);
}

bool report_event(const wchar_t* source, WORD type, DWORD event_id, std::string_view text) noexcept {
    wchar_t buffer[4096];
    const wchar_t* strings[] = {event_text(text, buffer).data()};
    OwnedEventSource log(RegisterEventSourceW(nullptr, source));
    if (!log) return false;
    return ReportEventW(log.get(), type, 0, event_id, nullptr, 1, 0, strings, nullptr) != FALSE;
}

}  // namespace win
