#pragma once
// Whether a folder's security lets only trusted accounts change what a
// program in it is and loads. Windows looks for the DLLs a program imports
// (all but the known system DLLs) in the program's own folder first, and a
// "<program>.local" folder beside it redirects DLL loading: whoever may add
// a file there, or replace the folder or one above it, chooses code that
// runs as the service's account. A pure evaluation of one security
// descriptor, so that it can be tested from SDDL strings.

#include <windows.h>

#include <optional>
#include <vector>

namespace service::hub::process {

// A security identifier, copied into bytes of its own.
using SidBytes = std::vector<unsigned char>;
SidBytes sid_bytes(PSID sid);

// SYSTEM, BUILTIN\Administrators, NT SERVICE\TrustedInstaller and
// `service_account` (the user of the service's token).
std::vector<SidBytes> trusted_accounts(PSID service_account);

enum class FolderRole {
    Program,   // the folder the program lies in
    Ancestor,  // a folder above it, up to the volume's root
};

// The rights that let an account change what runs from a folder of that
// role: for the program's folder adding a file or a subfolder, deleting a
// child, deleting or renaming the folder, changing its DACL or owner; for a
// folder above it the same but adding.
ACCESS_MASK rights_that_matter(FolderRole role);

// Generic rights mapped to the file object's specific rights.
ACCESS_MASK map_generic_file_rights(ACCESS_MASK mask);

struct FolderFault {
    enum class Kind {
        UntrustedOwner,  // `account` owns it (empty when it has no owner)
        NullDacl,        // no DACL: everyone may do everything
        Grants,          // an allow ACE gives `account` the `rights`
        UnknownAce,      // an ACE of a kind not read here, of type `rights`
    };
    Kind kind = Kind::Grants;
    SidBytes account;
    ACCESS_MASK rights = 0;
};

// The first fault of `descriptor` (owner and DACL) for a folder of `role`,
// or nothing when only trusted accounts can change it. Only allow ACEs that
// apply to the folder itself count (inherit-only ones do not); deny ACEs are
// ignored, which errs toward refusing; conditional, callback and object
// allow ACEs count as granting; an ACE for OWNER RIGHTS is the owner's.
std::optional<FolderFault> folder_fault(PSECURITY_DESCRIPTOR descriptor, FolderRole role,
                                        const std::vector<SidBytes>& trusted);

}  // namespace service::hub::process
