#pragma once
// What a start asks to run, in the form the system's wide calls take: the
// client's path and argument converted from UTF-8 once, where the request
// enters the process hub. No step below converts them again or looks for a
// NUL in them: each flag tells it. Beside it, the kind of file that
// verification found. Free of <windows.h>.

#include <string>

namespace service::hub::process {

struct StartRequest {
    std::wstring path;  // exactly as the client wrote it
    std::wstring arg;
    // The system reads a name only up to its first NUL, and a command line
    // ends there: a NUL would make it act on some other text than the one
    // that was checked.
    bool path_has_nul = false;
    bool arg_has_nul = false;
};

// How the system would run the verified file: by its name, and for the name
// of a batch script by its first bytes.
enum class TargetKind {
    Program,             // CreateProcessW runs it (or refuses a file that is no image)
    Script,              // named .bat or .cmd: the command interpreter runs it
    ImageNamedAsScript,  // a program image named .bat or .cmd: refused
};

}  // namespace service::hub::process
