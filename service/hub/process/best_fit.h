#pragma once
// Best-fit mapping of a command line. A program built with main (most C and
// C++ programs) receives its command line converted to the system's ANSI
// code page, and WideCharToMultiByte maps many characters the code page
// lacks to a look-alike: in code page 1252 U+FF02 becomes '"', U+FF3C '\',
// U+3000 a space and U+FF05 '%'. Such a character, harmless in the UTF-16
// command line, becomes quoting or an option separator in that program.

#include "service/hub/process/failure.h"
#include "service/hub/process/request.h"

#include <windows.h>

#include <optional>
#include <string_view>

namespace service::hub::process {

struct BestFit {
    char32_t character = 0;  // the character as the client sent it
    char ascii = 0;          // what the code page turns it into
};

// The first non-ASCII character of `text` that code page `code_page` turns
// into an ASCII character without using its default character, or nothing.
// Characters the code page holds exactly (é and € in 1252) and those it
// cannot hold at all (they become '?' with the default-character flag set)
// pass. With UTF-8 as the code page nothing is mapped, so nothing is found.
std::optional<BestFit> best_fit_to_ascii(std::wstring_view text, UINT code_page);

// The refusal when the request's path or argument holds a character that
// `code_page` turns into a different ASCII character by best fit.
StartStatus best_fit_refusal(const StartRequest& request, UINT code_page);

}  // namespace service::hub::process
