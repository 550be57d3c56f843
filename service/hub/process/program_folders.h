#pragma once
// The check that a verified program lies in folders that only trusted
// accounts can change: its own folder and every folder above it up to the
// volume's root, found from the final path of the verified file's handle
// (never from the client's text) and judged by folder_security.h.

#include "service/hub/process/failure.h"
#include "service/hub/process/verify.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::hub::process {

// The folders of `final_path` (\\?\X:\...\name), the innermost first, the
// volume's root last; nothing when it is not a path on a drive letter.
std::optional<std::vector<std::wstring>> folders_of(std::wstring_view final_path);

// Nothing when the program's folders pass; otherwise the refusal, whose text
// names the program's final path, the folder and the account. The folders
// that passed stay open in `target` (see VerifiedTarget::folders).
StartStatus untrusted_folder_refusal(VerifiedTarget& target);

}  // namespace service::hub::process
