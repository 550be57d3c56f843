#pragma once
// Whether an object's security lets only trusted accounts change it: a
// folder, what a program in it is and loads; the registry key of the
// program's record, which process the service adopts and ends. Windows looks for the DLLs a program imports
// (all but the known system DLLs) in the program's own folder first, and a
// "<program>.local" folder beside it redirects DLL loading: whoever may add
// a file there, or replace the folder or one above it, chooses code that
// runs as the service's account. A pure evaluation of one security
// descriptor, so that it can be tested from SDDL strings.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace service::hub::process {

// A security identifier, copied into bytes of its own.
using SidBytes = std::vector<unsigned char>;
SidBytes sid_bytes(PSID sid);

// The user of this process's token: the service's account.
std::optional<SidBytes> current_account();

// DOMAIN\name, or the SID's text when the system cannot name it.
std::string account_name(const SidBytes& sid);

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

struct SecurityFault {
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

// The first fault of `descriptor` (owner and DACL) for an object whose
// rights `matter` (with generic rights mapped by `mapping`) change what it
// is, or nothing when only trusted accounts can change it. Only allow ACEs
// that apply to the object itself count (inherit-only ones do not); deny
// ACEs are ignored, which errs toward refusing; conditional, callback and
// object allow ACEs count as granting; an ACE for OWNER RIGHTS is the
// owner's.
std::optional<SecurityFault> security_fault(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK matter,
                                            const GENERIC_MAPPING& mapping, const std::vector<SidBytes>& trusted);

// The same for a folder of `role`.
std::optional<SecurityFault> folder_fault(PSECURITY_DESCRIPTOR descriptor, FolderRole role,
                                          const std::vector<SidBytes>& trusted);

// The rights that let an account change what a registry key holds or who
// may: setting a value, adding a subkey, deleting the key, changing its DACL
// or owner.
inline constexpr ACCESS_MASK KeyRightsThatMatter = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE | WRITE_DAC | WRITE_OWNER;

// The same for a registry key.
std::optional<SecurityFault> key_fault(PSECURITY_DESCRIPTOR descriptor, const std::vector<SidBytes>& trusted);

}  // namespace service::hub::process
