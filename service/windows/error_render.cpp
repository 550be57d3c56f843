#include "service/windows/error_render.h"

#include "win/error_text.h"

#include <array>
#include <cstdio>
#include <utility>

namespace service::windows {

std::string_view error_category(DWORD code) {
    static constexpr std::array<std::pair<DWORD, std::string_view>, 24> categories{{
        {ERROR_FILE_NOT_FOUND, "not found"},
        {ERROR_PATH_NOT_FOUND, "not found"},
        {ERROR_ACCESS_DENIED, "permission denied"},
        {ERROR_INVALID_HANDLE, "invalid input"},
        {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
        {ERROR_OUTOFMEMORY, "out of memory"},
        {ERROR_FILE_EXISTS, "already exists"},
        {ERROR_ALREADY_EXISTS, "already exists"},
        {ERROR_INVALID_PARAMETER, "invalid input"},
        {ERROR_BROKEN_PIPE, "broken pipe"},
        {ERROR_NO_DATA, "broken pipe"},
        {ERROR_INVALID_NAME, "invalid filename"},
        {ERROR_DIRECTORY, "not a directory"},
        {ERROR_DIR_NOT_EMPTY, "directory not empty"},
        {ERROR_TIMEOUT, "timed out"},
        {WAIT_TIMEOUT, "timed out"},
        {ERROR_CALL_NOT_IMPLEMENTED, "unsupported"},
        {ERROR_OPERATION_ABORTED, "interrupted"},
        {WSAEWOULDBLOCK, "would block"},
        {WSAEADDRINUSE, "address in use"},
        {WSAEADDRNOTAVAIL, "address not available"},
        {WSAECONNREFUSED, "connection refused"},
        {WSAECONNRESET, "connection reset"},
        {WSAECONNABORTED, "connection aborted"},
    }};
    for (const auto& [known, name] : categories) {
        if (known == code) return name;
    }
    return "other";
}

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string render_os_failure(DWORD code) {
    const std::string message = win::system_message(code).value_or("");
    return "operating-system call failed: code " + std::to_string(code) + ", category " +
           std::string(error_category(code)) + ", message " + quoted_literal(message);
}

}  // namespace service::windows
