#include "service/hub/process/command_line.h"

#include "text/ascii.h"

#include <algorithm>

namespace service::hub::process {
namespace {

bool has_nul(std::wstring_view text) { return text.find(L'\0') != std::wstring_view::npos; }

LaunchFailure failure(std::string_view text) { return LaunchFailure{std::string(text)}; }

bool starts_with(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with_ignoring_case(std::wstring_view name, std::wstring_view suffix) {
    return name.size() >= suffix.size() && text::ascii_iequals(name.substr(name.size() - suffix.size()), suffix);
}

bool is_control(wchar_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// cmd.exe gives a meaning to every ASCII character but these; an argument
// made of them (and of non-ASCII letters) is safe without quotes.
bool is_batch_plain(wchar_t c) {
    if (c >= 0x80) return true;
    if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')) return true;
    return std::wstring_view(L"#$*+-./:?@\\_").find(c) != std::wstring_view::npos;
}

bool batch_needs_quotes(std::wstring_view arg) {
    if (arg.empty() || arg.back() == L'\\') return true;
    return std::any_of(arg.begin(), arg.end(), [](wchar_t c) { return is_control(c) || !is_batch_plain(c); });
}

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// cmd.exe expands %name% even inside quotes. %%cd:~,% expands to the empty
// substring of %cd%, which breaks the name apart and leaves the percent sign
// standing.
void append_percent(std::wstring& command_line) { command_line.append(L"%%cd:~,%"); }

}  // namespace

std::wstring without_long_path_prefix(std::wstring_view final_path) {
    if (starts_with(final_path, L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(final_path.substr(8));
    if (starts_with(final_path, L"\\\\?\\") && final_path.size() >= 7 && is_drive_letter(final_path[4]) &&
        final_path[5] == L':' && final_path[6] == L'\\') {
        return std::wstring(final_path.substr(4));
    }
    return std::wstring(final_path);
}

std::wstring long_path_form(std::wstring full_path) {
    if (full_path.size() < LongPathThreshold) return full_path;
    if (starts_with(full_path, L"\\\\?\\") || starts_with(full_path, L"\\\\.\\")) return full_path;
    if (starts_with(full_path, L"\\\\")) return L"\\\\?\\UNC\\" + full_path.substr(2);
    return L"\\\\?\\" + full_path;
}

bool is_drive_letter_path(std::wstring_view full_path) {
    const std::wstring_view rest = starts_with(full_path, L"\\\\?\\") ? full_path.substr(4) : full_path;
    return rest.size() >= 3 && is_drive_letter(rest[0]) && rest[1] == L':' && rest[2] == L'\\';
}

bool is_batch_file(std::wstring_view full_path) {
    return ends_with_ignoring_case(full_path, L".bat") || ends_with_ignoring_case(full_path, L".cmd");
}

void append_program_argument(std::wstring& command_line, std::wstring_view arg) {
    const bool quote = arg.empty() || arg.find_first_of(L" \t") != std::wstring_view::npos;
    if (quote) command_line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
        } else {
            // The parser halves a run of backslashes that precedes a quote and
            // takes an odd one as escaping it: double the run, add one.
            if (c == L'"') command_line.append(backslashes + 1, L'\\');
            backslashes = 0;
        }
        command_line.push_back(c);
    }
    if (quote) {
        // The closing quote must not be escaped by a trailing run.
        command_line.append(backslashes, L'\\');
        command_line.push_back(L'"');
    }
}

LaunchStep<std::wstring> program_command_line(std::wstring_view path, std::wstring_view arg) {
    if (has_nul(path) || has_nul(arg)) return failure(NulByteText);
    std::wstring line;
    line.reserve(path.size() + arg.size() + 8);
    line.push_back(L'"');
    line.append(path);
    line.append(L"\" ");
    append_program_argument(line, arg);
    return line;
}

LaunchStatus append_batch_argument(std::wstring& command_line, std::wstring_view arg) {
    if (has_nul(arg)) return failure(NulByteText);
    // A line break ends the command inside cmd.exe, whatever the quoting.
    if (arg.find_first_of(L"\r\n") != std::wstring_view::npos) return failure(BatchArgumentText);
    const bool quote = batch_needs_quotes(arg);
    if (quote) command_line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            command_line.push_back(c);
            continue;
        }
        if (c == L'"') {
            // cmd.exe takes "" as a literal quote inside quotes; the batch
            // file's %~1 hands the C runtime rules on, which need the run of
            // backslashes before it doubled.
            command_line.append(backslashes, L'\\');
            command_line.append(L"\"\"");
        } else if (c == L'%') {
            append_percent(command_line);
        } else {
            command_line.push_back(c);
        }
        backslashes = 0;
    }
    if (quote) {
        command_line.append(backslashes, L'\\');
        command_line.push_back(L'"');
    }
    return std::nullopt;
}

LaunchStep<std::wstring> batch_command_line(std::wstring_view script_full_path, std::wstring_view arg) {
    if (has_nul(script_full_path)) return failure(NulByteText);
    // The script path sits between quotes that the interpreter does not
    // unescape: a quote in it, or a final backslash, would end them early.
    if (script_full_path.find(L'"') != std::wstring_view::npos ||
        (!script_full_path.empty() && script_full_path.back() == L'\\')) {
        return failure(BatchFileNameText);
    }
    std::wstring line = L"cmd.exe /e:ON /v:OFF /d /c \"\"";
    // The interpreter expands the whole line before it looks for the script:
    // a directory named %OS% would otherwise name another one.
    for (wchar_t c : script_full_path) {
        if (c == L'%') {
            append_percent(line);
        } else {
            line.push_back(c);
        }
    }
    line.append(L"\" ");
    if (auto failed = append_batch_argument(line, arg)) return std::move(*failed);
    line.push_back(L'"');
    return line;
}

}  // namespace service::hub::process
