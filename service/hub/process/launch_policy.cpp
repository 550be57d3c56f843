#include "service/hub/process/launch_policy.h"

#include "service/hub/process/best_fit.h"
#include "service/hub/process/command_line.h"
#include "service/hub/process/program_folders.h"
#include "win/utf.h"

#include <cstdio>

namespace service::hub::process {
namespace {

std::string utf8(std::wstring_view text) { return win::wide_to_utf8(text).value_or("?"); }

bool begins_with_mz(HANDLE file) {
    // Read at offset 0 whatever the handle's position (the hash read to the
    // end); the handle is synchronous, so the read completes here.
    OVERLAPPED at_start{};
    char bytes[2] = {};
    DWORD read = 0;
    return ReadFile(file, bytes, sizeof(bytes), &read, &at_start) && read == 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

std::string code_point_text(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof(text), "U+%04X", static_cast<unsigned>(c));
    return text;
}

std::string ascii_text(char c) { return c == ' ' ? std::string("a space") : "`" + std::string(1, c) + "`"; }

base::Status<std::string> best_fit_in(std::string_view what, std::string_view text, UINT code_page) {
    const auto wide = win::utf8_to_wide(text);
    if (!wide) return std::nullopt;  // the launch tells that failure itself
    const auto found = best_fit_to_ascii(*wide, code_page);
    if (!found) return std::nullopt;
    return "The start is refused: the " + std::string(what) + " holds " + code_point_text(found->character) +
           ", which the system's ANSI code page (" + std::to_string(code_page) + ") turns into " +
           ascii_text(found->ascii) +
           ", so a program that reads its command line in that code page would not receive it as it was written.";
}

}  // namespace

base::Status<std::string> image_named_as_script(HANDLE verified, std::wstring_view final_path) {
    if (!is_batch_file(final_path) || !begins_with_mz(verified)) return std::nullopt;
    const std::wstring plain = without_long_path_prefix(final_path);
    const std::wstring extension = plain.substr(plain.size() - 4);
    return "The program " + utf8(plain) +
           " is not started: it is a program image (its first bytes are MZ), but its "
           "name ends in " +
           utf8(extension) +
           ", which would make the system run it as a batch script. Give it a name that ends in .exe.";
}

base::Status<std::string> best_fit_refusal(std::string_view path, std::string_view arg, UINT code_page) {
    if (auto refused = best_fit_in("path", path, code_page)) return refused;
    return best_fit_in("argument", arg, code_page);
}

base::Status<std::string> launch_refusal(std::string_view path, std::string_view arg, HANDLE verified) {
    if (auto refused = untrusted_folder_refusal(verified)) return refused;
    if (const auto final_path = final_path_of(verified)) {
        if (auto refused = image_named_as_script(verified, *final_path)) return refused;
    }
    return best_fit_refusal(path, arg, GetACP());
}

}  // namespace service::hub::process
