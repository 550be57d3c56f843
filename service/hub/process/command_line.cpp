#include "service/hub/process/command_line.h"

#include <algorithm>

namespace service::hub::process {
namespace {

StartFailure failure(std::string_view text) { return refusal(std::string(text)); }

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

// cmd.exe expands %name% even inside quotes. %%cd:~,% expands to the empty
// substring of %cd%, which breaks the name apart and leaves the percent sign
// standing.
void append_percent(std::wstring& command_line) { command_line.append(L"%%cd:~,%"); }

}  // namespace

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

std::wstring program_command_line(std::wstring_view path, std::wstring_view arg) {
    std::wstring line;
    line.reserve(path.size() + arg.size() + 8);
    line.push_back(L'"');
    line.append(path);
    line.append(L"\" ");
    append_program_argument(line, arg);
    return line;
}

StartStatus append_batch_argument(std::wstring& command_line, std::wstring_view arg) {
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

StartStep<std::wstring> batch_command_line(std::wstring_view script_full_path, std::wstring_view arg) {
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

StartStep<std::wstring> command_line_for(const StartRequest& request, TargetKind kind, std::wstring_view launch_path) {
    if (request.path_has_nul || request.arg_has_nul) return failure(NulByteText);
    // CreateProcessW itself would run a batch file through cmd.exe with a
    // command line of its own making; the script's gets the interpreter's
    // quoting here instead.
    if (kind == TargetKind::Program) return program_command_line(request.path, request.arg);
    return batch_command_line(launch_path, request.arg);
}

}  // namespace service::hub::process
