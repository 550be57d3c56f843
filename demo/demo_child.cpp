// kestova_demo_child: a console program that writes to its standard error
// what its one argument asks for. Tests launch it, and by default it is the
// one program the service allows.
//
// The argument is a script of commands separated by ';', run in order:
//   lines:N            "line 1" .. "line N", each ending in LF
//   hex:<hex digits>   the raw bytes given (CR LF, lone CR, bytes that are
//                      not UTF-8, output without a final LF)
//   repeat:N:<c>       the character c, N times (no line feed)
//   text:<text>        the text as given (UTF-8), no line feed
//   argv               each argv element as "argv[i]=[<element>]" LF, UTF-8
//   stdout:<text>      the text and LF to standard output only
//   env:<NAME>         "env:NAME=[<value>]" LF, or "env:NAME unset" LF
//   cwd                "cwd=[<current directory>]" LF
//   image              "image=[<the path of its own program file>]" LF
//   stdhandles         "stdin=<kind> stdout=<kind> stderr=<kind>" LF, kind
//                      being null, invalid, pipe, disk, char or unknown
//   console            "console=attached" LF when it has a console, else
//                      "console=none" LF
//   pid                "pid=<process id>" LF
//   errhandle          "errhandle=<value of its standard error handle>" LF
//   handle:<value>     "handle:<value>=[<final path>]" LF when the handle of
//                      that decimal value is open on a file or folder here,
//                      else "handle:<value> no file" LF
//   sleep:<ms>         sleeps
//   ticks:<ms>         "tick N" LF every <ms> milliseconds, N from 1, until
//                      a write fails; it then ends with exit code 32, as a
//                      program whose runtime treats a failed write as fatal
//   exit:<code>        ends the program with that exit code
//   spawn:<script>     starts a helper: a copy of this program, sharing its
//                      standard handles and without a console, running
//                      <script> with ',' in place of ';' (one level of
//                      nesting); "spawn failed: <code>" LF when it cannot
//   breakaway:<script> the same, the helper created outside the job that
//                      holds this program (CREATE_BREAKAWAY_FROM_JOB)
//   signal:<name>      sets the named event (made if need be)
//   await:<name>       waits for the named event, at most 60 s
// When the environment variable KESTOVA_DEMO_SCRIPT is set, it is the script
// instead, and the argument is only data (for round trips of arbitrary
// arguments through `argv`).
// With no argument it prints a usage line and exits 0. All output goes
// through WriteFile on the standard handles: no C runtime buffering and no
// LF -> CR LF translation, so the bytes arrive as written and at once.

#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// False when a write failed.
bool write_to(DWORD which, std::string_view bytes) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

[[noreturn]] void tick_until_a_write_fails(DWORD interval) {
    constexpr UINT FailedWriteExitCode = 32;
    for (unsigned long n = 1;; ++n) {
        if (!write_to(STD_ERROR_HANDLE, "tick " + std::to_string(n) + "\n")) ExitProcess(FailedWriteExitCode);
        Sleep(interval);
    }
}

void err(std::string_view bytes) { static_cast<void>(write_to(STD_ERROR_HANDLE, bytes)); }

std::string utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

int hex_digit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

std::string from_hex(std::wstring_view digits) {
    std::string bytes;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        const int hi = hex_digit(digits[i]);
        const int lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) break;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return bytes;
}

// CONOUT$ opens only in a process attached to a console.
bool has_console() {
    HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (output == INVALID_HANDLE_VALUE) return false;
    CloseHandle(output);
    return true;
}

unsigned long number(std::wstring_view text) { return std::wcstoul(std::wstring(text).c_str(), nullptr, 10); }

const char* kind_of(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr) return "null";
    if (h == INVALID_HANDLE_VALUE) return "invalid";
    switch (GetFileType(h)) {
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    default: return "unknown";
    }
}

std::wstring current_directory() {
    std::wstring dir(GetCurrentDirectoryW(0, nullptr), L'\0');
    dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
    return dir;
}

std::string handle_report(std::wstring_view value) {
    const std::string name = "handle:" + utf8(value);
    // Inherited handles keep their value: the parent names one by it.
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(number(value)));
    std::wstring path(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0 || length >= path.size()) return name + " no file\n";
    path.resize(length);
    return name + "=[" + utf8(path) + "]\n";
}

std::wstring own_image_path() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// A helper process: this program again, with the standard handles of this
// one (inherited), running `script`. Detached, as the service starts this
// program: with no console, no console host starts beside the helper.
void spawn(std::wstring_view script, DWORD flags) {
    std::wstring helper_script(script);
    for (wchar_t& c : helper_script) {
        if (c == L',') c = L';';
    }
    const std::wstring image = own_image_path();
    std::wstring command_line = L"\"" + image + L"\" \"" + helper_script + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // The helper runs its own argument, not this program's script.
    SetEnvironmentVariableW(L"KESTOVA_DEMO_SCRIPT", nullptr);
    if (!CreateProcessW(image.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags | DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &info)) {
        err("spawn failed: " + std::to_string(GetLastError()) + "\n");
        return;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

HANDLE named_event(std::wstring_view name) { return CreateEventW(nullptr, TRUE, FALSE, std::wstring(name).c_str()); }

void run(std::wstring_view command, int argc, wchar_t** argv) {
    const size_t colon = command.find(L':');
    const std::wstring_view verb = command.substr(0, colon);
    const std::wstring_view rest = colon == std::wstring_view::npos ? L"" : command.substr(colon + 1);
    if (verb == L"lines") {
        for (unsigned long i = 1; i <= number(rest); ++i) err("line " + std::to_string(i) + "\n");
    } else if (verb == L"hex") {
        err(from_hex(rest));
    } else if (verb == L"repeat") {
        const size_t second = rest.find(L':');
        if (second == std::wstring_view::npos) return;
        const std::string c = utf8(rest.substr(second + 1));
        std::string run_of;
        for (unsigned long i = 0; i < number(rest.substr(0, second)); ++i) run_of += c;
        err(run_of);
    } else if (verb == L"text") {
        err(utf8(rest));
    } else if (verb == L"argv") {
        for (int i = 0; i < argc; ++i) err("argv[" + std::to_string(i) + "]=[" + utf8(argv[i]) + "]\n");
    } else if (verb == L"stdout") {
        static_cast<void>(write_to(STD_OUTPUT_HANDLE, utf8(rest) + "\n"));
    } else if (verb == L"env") {
        const std::wstring name(rest);
        const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
        if (size == 0) {
            err("env:" + utf8(name) + " unset\n");
            return;
        }
        std::wstring value(size, L'\0');
        value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), size));
        err("env:" + utf8(name) + "=[" + utf8(value) + "]\n");
    } else if (verb == L"cwd") {
        err("cwd=[" + utf8(current_directory()) + "]\n");
    } else if (verb == L"image") {
        err("image=[" + utf8(own_image_path()) + "]\n");
    } else if (verb == L"stdhandles") {
        err(std::string("stdin=") + kind_of(STD_INPUT_HANDLE) + " stdout=" + kind_of(STD_OUTPUT_HANDLE) +
            " stderr=" + kind_of(STD_ERROR_HANDLE) + "\n");
    } else if (verb == L"console") {
        err(std::string("console=") + (has_console() ? "attached" : "none") + "\n");
    } else if (verb == L"pid") {
        err("pid=" + std::to_string(GetCurrentProcessId()) + "\n");
    } else if (verb == L"errhandle") {
        err("errhandle=" + std::to_string(reinterpret_cast<ULONG_PTR>(GetStdHandle(STD_ERROR_HANDLE))) + "\n");
    } else if (verb == L"handle") {
        err(handle_report(rest));
    } else if (verb == L"sleep") {
        Sleep(static_cast<DWORD>(number(rest)));
    } else if (verb == L"ticks") {
        tick_until_a_write_fails(static_cast<DWORD>(number(rest)));
    } else if (verb == L"exit") {
        ExitProcess(static_cast<UINT>(number(rest)));
    } else if (verb == L"spawn") {
        spawn(rest, 0);
    } else if (verb == L"breakaway") {
        spawn(rest, CREATE_BREAKAWAY_FROM_JOB);
    } else if (verb == L"signal") {
        HANDLE event = named_event(rest);
        SetEvent(event);
        CloseHandle(event);
    } else if (verb == L"await") {
        HANDLE event = named_event(rest);
        WaitForSingleObject(event, 60'000);
        CloseHandle(event);
    }
}

std::wstring script_from_environment() {
    const DWORD size = GetEnvironmentVariableW(L"KESTOVA_DEMO_SCRIPT", nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(L"KESTOVA_DEMO_SCRIPT", value.data(), size));
    return value;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring from_environment = script_from_environment();
    if (argc < 2 && from_environment.empty()) {
        err("usage: kestova_demo_child \"lines:N;hex:..;repeat:N:c;text:..;argv;stdout:..;env:NAME;cwd;"
            "image;stdhandles;console;pid;errhandle;handle:N;sleep:MS;ticks:MS;exit:CODE;spawn:..;breakaway:..;signal:NAME;"
            "await:"
            "NAME\"\n");
        return 0;
    }
    std::wstring_view script = from_environment.empty() ? std::wstring_view(argv[1]) : from_environment;
    while (!script.empty()) {
        const size_t end = script.find(L';');
        run(script.substr(0, end), argc, argv);
        script = end == std::wstring_view::npos ? L"" : script.substr(end + 1);
    }
    return 0;
}
