#include "service/hub/process/program_folders.h"

#include "service/hub/process/folder_security.h"
#include "service/hub/process/service_sid.h"
#include "win/handle.h"
#include "win/path.h"
#include "win/utf.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace service::hub::process {
namespace {

using win::utf8;

std::string display(std::wstring_view final_path) { return utf8(win::without_long_path_prefix(final_path)); }

// The system's text for the failure of `call` now.
std::string failure_text(const char* call) { return as_start_failure(win::failed_call(call)).text; }

std::string rights_text(ACCESS_MASK rights) {
    const struct {
        ACCESS_MASK right;
        const char* text;
    } names[] = {
        {FILE_ADD_FILE, "add files"},
        {FILE_ADD_SUBDIRECTORY, "add folders"},
        {FILE_DELETE_CHILD, "delete what it holds"},
        {DELETE, "delete or rename it"},
        {WRITE_DAC, "change its permissions"},
        {WRITE_OWNER, "take it over"},
    };
    std::vector<std::string> parts;
    for (const auto& name : names) {
        if (rights & name.right) parts.emplace_back(name.text);
    }
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
        text += parts[i];
    }
    return text;
}

std::string fault_text(const SecurityFault& fault) {
    switch (fault.kind) {
    case SecurityFault::Kind::UntrustedOwner: return "is owned by " + account_name(fault.account);
    case SecurityFault::Kind::NullDacl:
        return "has no access control list, so " + account_name(fault.account) + " may change it";
    case SecurityFault::Kind::Grants: return "lets " + account_name(fault.account) + " " + rights_text(fault.rights);
    case SecurityFault::Kind::UnknownAce:
        return "has an access control entry of a kind this service does not read (type " +
               std::to_string(fault.rights) + ")";
    }
    return "cannot be judged";
}

std::string refusal_text(std::wstring_view program, std::wstring_view folder, const std::string& why) {
    return "The program " + display(program) + " is not started: its folder " + display(folder) + " " + why +
           ". It runs only from folders that only SYSTEM, Administrators, TrustedInstaller and the service itself "
           "(NT SERVICE\\KestovaNetHelperService, or an account that no other service shares) can change.";
}

// A folder held for the check. Without FILE_SHARE_DELETE nobody can rename
// or delete it while it is open, so the names checked stay the folders
// checked. A link or mount point is opened itself (not followed) and
// refused: the final path has none in it.
win::OwnedFile open_folder(const std::wstring& folder) {
    return win::OwnedFile(CreateFileW(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool is_reparse_point(HANDLE folder) {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(folder, FileBasicInfo, &info, sizeof(info))) return true;
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The first fault of one held folder, as the text after "its folder X".
base::Status<std::string> held_folder_fault(HANDLE folder, FolderRole role, const std::vector<SidBytes>& trusted) {
    if (is_reparse_point(folder)) return "is a link or a mount point";
    win::OwnedLocal<void> descriptor;
    const DWORD error = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, descriptor.put());
    if (error != ERROR_SUCCESS) {
        return "has a security that cannot be read: " + as_start_failure(win::Failure{"GetSecurityInfo", error}).text;
    }
    if (auto fault = folder_fault(descriptor.get(), role, trusted)) return fault_text(*fault);
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::wstring>> folders_of(std::wstring_view final_path) {
    const std::wstring plain = win::without_long_path_prefix(final_path);
    if (!win::is_drive_letter_path(plain)) return std::nullopt;
    const std::wstring prefixed = L"\\\\?\\" + plain;
    // "\\?\X:\" is the root; each backslash after it ends one more folder.
    constexpr std::size_t RootLength = 7;
    std::vector<std::wstring> folders;
    for (std::size_t end = prefixed.find_last_of(L'\\'); end != std::wstring::npos && end >= RootLength;
         end = prefixed.find_last_of(L'\\', end - 1)) {
        folders.push_back(prefixed.substr(0, end));
    }
    folders.push_back(prefixed.substr(0, RootLength));
    return folders;
}

StartStatus untrusted_folder_refusal(VerifiedTarget& target) {
    const std::wstring& program = target.final_path;
    const auto folders = folders_of(program);
    if (!folders)
        return refusal("The program " + display(program) + " is not started: it does not lie on a local drive.");
    // The same accounts as the record key's: a folder that another service
    // of a shared account may change is not the service's own.
    const std::vector<SidBytes> trusted = service_trusted_accounts();

    std::vector<win::OwnedFile> held;
    for (const std::wstring& folder : *folders) {
        held.emplace_back(open_folder(folder));
        if (!held.back()) {
            return refusal(refusal_text(program, folder, "cannot be opened: " + failure_text("CreateFileW")));
        }
    }
    // Held now: if the file still has the same final path, it lies in the
    // folders that are held. This second read is the check itself, not a
    // path that anything goes by.
    auto now = win::final_path_of(target.file.get());
    if (!now.ok() || now.value() != program) {
        return refusal(refusal_text(program, folders->front(), "was moved while it was checked"));
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        const FolderRole role = i == 0 ? FolderRole::Program : FolderRole::Ancestor;
        if (auto why = held_folder_fault(held[i].get(), role, trusted)) {
            return refusal(refusal_text(program, (*folders)[i], *why));
        }
    }
    target.folders = std::move(held);
    return std::nullopt;
}

}  // namespace service::hub::process
