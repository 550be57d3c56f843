#pragma once
// What a verified program must also be before it is started, checked after
// its digest and before anything changes (the running child is not touched
// and nothing enters the log ring): it lies in folders only trusted
// accounts can change, a program image is not named as a batch script, and
// its command line reaches a program that reads it in the ANSI code page as
// it was written.

#include "base/result.h"

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace service::hub::process {

// Nothing when the start may go on; otherwise the refusal text. `path` and
// `arg` are the client's texts (UTF-8), `verified` the handle through which
// the program was hashed.
base::Status<std::string> launch_refusal(std::string_view path, std::string_view arg, HANDLE verified);

// The refusal text of a program image named as a batch script, when the
// file `verified` is open on begins with "MZ" and `final_path` ends in .bat
// or .cmd.
base::Status<std::string> image_named_as_script(HANDLE verified, std::wstring_view final_path);

// The refusal text when `path` or `arg` holds a character that `code_page`
// turns into a different ASCII character by best fit.
base::Status<std::string> best_fit_refusal(std::string_view path, std::string_view arg, UINT code_page);

}  // namespace service::hub::process
