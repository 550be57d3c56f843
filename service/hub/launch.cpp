#include "service/hub/launch.h"

#include "service/hub/pipe.h"
#include "win/error_text.h"
#include "win/utf.h"

#include <mutex>
#include <string>

namespace hub {
namespace {

LaunchFailure os_failure(DWORD code) { return LaunchFailure{win::system_error_text(code)}; }

struct Program {
    std::wstring application;
    std::wstring command_line;
};

std::variant<std::wstring, LaunchFailure> full_path_of(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return os_failure(GetLastError());
        // A result that does not fit gives the size needed, NUL included.
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

std::variant<std::wstring, LaunchFailure> interpreter_path() {
    std::wstring directory(MAX_PATH, L'\0');
    for (;;) {
        const UINT length = GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
        if (length == 0) return os_failure(GetLastError());
        if (length < directory.size()) {
            directory.resize(length);
            return directory + L"\\cmd.exe";
        }
        directory.resize(length);
    }
}

std::variant<Program, LaunchFailure> program_for(std::string_view path_utf8, std::string_view arg_utf8) {
    auto path = win::utf8_to_wide(path_utf8);
    auto arg = win::utf8_to_wide(arg_utf8);
    if (!path || !arg) return os_failure(ERROR_NO_UNICODE_TRANSLATION);
    // Checked before anything is asked of the system: the system would read
    // such a name only up to its NUL.
    if (path->find(L'\0') != std::wstring::npos || arg->find(L'\0') != std::wstring::npos) {
        return LaunchFailure{std::string(NulByteText)};
    }
    auto full = full_path_of(*path);
    if (auto* failed = std::get_if<LaunchFailure>(&full)) return std::move(*failed);
    std::wstring application = long_path_form(std::get<std::wstring>(std::move(full)));

    // CreateProcessW itself would run a batch file through cmd.exe with a
    // command line of its own making; build that command line here, with
    // the interpreter's quoting, and name the interpreter explicitly.
    const bool batch = is_batch_file(application);
    auto command_line = batch ? batch_command_line(application, *arg) : program_command_line(*path, *arg);
    if (auto* failed = std::get_if<LaunchFailure>(&command_line)) return std::move(*failed);
    if (batch) {
        auto interpreter = interpreter_path();
        if (auto* failed = std::get_if<LaunchFailure>(&interpreter)) return std::move(*failed);
        application = std::get<std::wstring>(std::move(interpreter));
    }
    return Program{std::move(application), std::get<std::wstring>(std::move(command_line))};
}

// Children inherit every inheritable handle of the service; while one
// launch's child-side handles exist, no other process may be created.
std::mutex& launch_lock() {
    static std::mutex lock;
    return lock;
}

// An inheritable duplicate of one of the service's standard handles, or an
// empty handle when the service has none (as under the service manager).
std::variant<win::OwnedHandle, DWORD> inheritable_std_handle(DWORD which) {
    HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return win::OwnedHandle{};
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &duplicate, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return GetLastError();
    }
    return win::OwnedHandle(duplicate);
}

struct ChildSide {
    win::OwnedHandle input;
    win::OwnedHandle output;
    win::OwnedHandle error;
};

LaunchResult create_process(Program& program) {
    std::lock_guard lock(launch_lock());
    // Everything made for the child lives in this scope: its copies close as
    // soon as CreateProcessW has returned, so the service keeps no handle on
    // the child end of the pipe and capture sees the end of the stream when
    // the child (and whatever inherited from it) has gone.
    ChildSide side;
    auto input = inheritable_std_handle(STD_INPUT_HANDLE);
    if (auto* error = std::get_if<DWORD>(&input)) return os_failure(*error);
    side.input = std::get<win::OwnedHandle>(std::move(input));
    auto output = inheritable_std_handle(STD_OUTPUT_HANDLE);
    if (auto* error = std::get_if<DWORD>(&output)) return os_failure(*error);
    side.output = std::get<win::OwnedHandle>(std::move(output));
    auto pipe = create_error_pipe();
    if (auto* error = std::get_if<DWORD>(&pipe)) return os_failure(*error);
    ErrorPipe& error_pipe = std::get<ErrorPipe>(pipe);
    side.error = std::move(error_pipe.write);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = side.input.get();
    startup.hStdOutput = side.output.get();
    startup.hStdError = side.error.get();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.application.c_str(), program.command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
        // The pipe's service end closes with `pipe` (its last error kept).
        return os_failure(GetLastError());
    }
    ChildProcess child;
    child.process.reset(info.hProcess);
    child.thread.reset(info.hThread);
    child.stderr_pipe = std::move(error_pipe.read);
    return child;
}

}  // namespace

LaunchResult launch_child(std::string_view path, std::string_view arg, win::OwnedFile verified) {
    auto program = program_for(path, arg);
    LaunchResult result = std::holds_alternative<Program>(program)
                              ? create_process(std::get<Program>(program))
                              : LaunchResult(std::get<LaunchFailure>(std::move(program)));
    // Held until now so that the file could not change between its hash and
    // the start of the child.
    verified.reset();
    return result;
}

}  // namespace hub
