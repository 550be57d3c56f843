#pragma once
// The quoting of a launch's command line, as CreateProcessW receives it.
// Pure functions of UTF-16 text (wchar_t), free of <windows.h>, so that the
// quoting rules can be tested natively as well. The texts hold no NUL: the
// request was refused before they were built.

#include "service/hub/process/failure.h"
#include "service/hub/process/request.h"

#include <string>
#include <string_view>

namespace service::hub::process {

// Appends `arg` as one argument that the C runtime's parser (and
// CommandLineToArgvW) reads back unchanged.
void append_program_argument(std::wstring& command_line, std::wstring_view arg);

// "\"<path>\" <arg encoded>": `path` exactly as the client wrote it, so that
// the child's argv[0] is what was asked for.
std::wstring program_command_line(std::wstring_view path, std::wstring_view arg);

// Appends `arg` for cmd.exe's own parsing of a batch file's arguments.
// Returns the failure for an argument the interpreter cannot be given safely.
StartStatus append_batch_argument(std::wstring& command_line, std::wstring_view arg);

// "cmd.exe /e:ON /v:OFF /d /c \"\"<script>\" <arg encoded>\"", a percent sign
// of the script's path escaped as in an argument.
StartStep<std::wstring> batch_command_line(std::wstring_view script_full_path, std::wstring_view arg);

// The command line that runs the request's file of `kind`, which lies at
// `launch_path`: for a program its path as the client wrote it and the
// argument, for a script the interpreter's command line. Refused for a NUL
// in the path or the argument (the system would read the text only up to
// it), and for what the interpreter cannot be given safely.
StartStep<std::wstring> command_line_for(const StartRequest& request, TargetKind kind, std::wstring_view launch_path);

}  // namespace service::hub::process
