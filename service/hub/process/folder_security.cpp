/*
 * Decides from a security descriptor whether an account outside a trusted list could change a
 * folder or a registry key. The folder and key entry points choose the rights that matter and the
 * generic mapping, and security_fault then checks the owner, the DACL's presence and its ACEs in
 * order, stopping at the first fault. SIDs travel as byte copies, and an empty copy stands for no
 * account and matches nothing. An owner or a DACL that cannot be read counts as a fault.
 */
#include "service/hub/process/folder_security.h"

#include "win/handle.h"
#include "win/utf.h"

#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace service::hub::process {
namespace {

// The buffer starts at the largest size a SID can have and is cut to the size the call reports. A
// failure gives an empty SID, which same_sid matches with nothing, so the trusted list shrinks
// rather than widens.
SidBytes well_known(WELL_KNOWN_SID_TYPE type) {
    SidBytes sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

// InitializeSid sets the authority and the count but leaves the sub-authorities unset, so the loop
// must fill each one. The six of TrustedInstaller make a SID of 8 + 6 * 4 = 32 bytes.
SidBytes sid_of(SID_IDENTIFIER_AUTHORITY authority, std::initializer_list<DWORD> sub_authorities) {
    const auto count = static_cast<BYTE>(sub_authorities.size());
    SidBytes sid(GetSidLengthRequired(count));
    if (!InitializeSid(sid.data(), &authority, count)) return {};
    DWORD index = 0;
    for (DWORD sub_authority : sub_authorities) *GetSidSubAuthority(sid.data(), index++) = sub_authority;
    return sid;
}

// NT SERVICE\TrustedInstaller, the owner of the system's own folders.
SidBytes trusted_installer() {
    return sid_of(SECURITY_NT_AUTHORITY, {80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464});
}

// OWNER RIGHTS (S-1-3-4).
SidBytes owner_rights() { return sid_of(SECURITY_CREATOR_SID_AUTHORITY, {SECURITY_CREATOR_OWNER_RIGHTS_RID}); }

// Validity is checked first because EqualSid's result is undefined for an invalid SID. The cast
// only satisfies its non-const parameter; nothing is written.
bool same_sid(const SidBytes& sid, PSID other) {
    return !sid.empty() && IsValidSid(other) && EqualSid(const_cast<unsigned char*>(sid.data()), other);
}

bool is_trusted(PSID sid, const std::vector<SidBytes>& trusted) {
    return std::any_of(trusted.begin(), trusted.end(), [sid](const SidBytes& one) { return same_sid(one, sid); });
}

// An allow ACE as read here: whom it names and what it grants.
struct Grant {
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
};

// The SID of an ACE lies at `offset` from its start; it must fit the ACE.
PSID sid_at(const ACE_HEADER* header, std::size_t offset) {
    // Room for a SID with one sub-authority (12 bytes) must exist before its header is read; the
    // second test then uses the real length. With an AceSize of 20 and an offset of 8, one
    // sub-authority just fits, while two need 16 bytes, reach 24 and are rejected.
    if (offset + sizeof(SID) > header->AceSize) return nullptr;
    auto* sid = reinterpret_cast<PSID>(reinterpret_cast<std::uintptr_t>(header) + offset);
    if (!IsValidSid(sid) || offset + GetLengthSid(sid) > header->AceSize) return nullptr;
    return sid;
}

// Allow ACEs, plain or callback (conditional ones are callback ACEs), share
// one layout; object ACEs carry up to two GUIDs before the SID.
std::optional<Grant> grant_of(const ACE_HEADER* header) {
    switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        PSID sid = sid_at(header, offsetof(ACCESS_ALLOWED_ACE, SidStart));
        if (!sid) return std::nullopt;
        return Grant{sid, ace->Mask};
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
        const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
        // Each GUID is stored only when its flag is set, so the SID moves: it starts at byte 12
        // with none, 28 with one and 44 with both.
        std::size_t offset = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
        if (ace->Flags & ACE_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
        if (ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
        PSID sid = sid_at(header, offset);
        if (!sid) return std::nullopt;
        return Grant{sid, ace->Mask};
    }
    default: return std::nullopt;
    }
}

constexpr GENERIC_MAPPING FileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
constexpr GENERIC_MAPPING KeyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

ACCESS_MASK map_generic_rights(ACCESS_MASK mask, GENERIC_MAPPING mapping) {
    // MAXIMUM_ALLOWED has no meaning in an ACE; read as everything, it errs
    // toward refusing.
    if (mask & MAXIMUM_ALLOWED) mask = (mask & ~MAXIMUM_ALLOWED) | GENERIC_ALL;
    // Generic bits must become specific ones before the caller masks them, or a grant of
    // GENERIC_ALL would share no bit with the rights that matter.
    MapGenericMask(&mask, &mapping);
    return mask;
}

bool is_deny(BYTE type) {
    return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
           type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

std::optional<SecurityFault> owner_fault(PSECURITY_DESCRIPTOR descriptor, const std::vector<SidBytes>& trusted) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner || !IsValidSid(owner)) {
        return SecurityFault{SecurityFault::Kind::UntrustedOwner, {}, 0};
    }
    // The owner is judged apart from the ACEs because Windows lets an owner rewrite the DACL even
    // when no ACE grants it.
    if (!is_trusted(owner, trusted)) return SecurityFault{SecurityFault::Kind::UntrustedOwner, sid_bytes(owner), 0};
    return std::nullopt;
}

std::optional<SecurityFault> ace_fault(const ACE_HEADER* header, ACCESS_MASK matter, const GENERIC_MAPPING& mapping,
                                       const std::vector<SidBytes>& trusted, const SidBytes& owner_rights) {
    // Inherit-only: for what is created inside, not for the folder itself.
    if (header->AceFlags & INHERIT_ONLY_ACE) return std::nullopt;
    if (is_deny(header->AceType)) return std::nullopt;
    const std::optional<Grant> grant = grant_of(header);
    // An ACE of another type, or one whose SID does not fit, is a fault rather than skipped, since
    // it might grant something. The fault's rights field carries the ACE type here.
    if (!grant) return SecurityFault{SecurityFault::Kind::UnknownAce, {}, header->AceType};
    // For example, GENERIC_WRITE on a folder maps to 0x120116. Against the Program rights 0xD0046
    // that leaves 0x6, adding files and subfolders, which is a fault; against the Ancestor rights
    // 0xD0040 it leaves 0.
    const ACCESS_MASK granted = map_generic_rights(grant->mask, mapping) & matter;
    if (granted == 0) return std::nullopt;
    // OWNER RIGHTS stands for the owner, who is trusted by now.
    if (is_trusted(grant->sid, trusted) || same_sid(owner_rights, grant->sid)) return std::nullopt;
    return SecurityFault{SecurityFault::Kind::Grants, sid_bytes(grant->sid), granted};
}

}  // namespace

std::optional<SidBytes> current_account() {
    win::OwnedHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return std::nullopt;
    DWORD size = 0;
    // This call is meant to fail: with no buffer it only reports the size needed. A size still 0
    // means that the query itself failed.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
    // The SID pointer leads into the local buffer, so the bytes are copied out before it goes.
    return sid_bytes(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

std::string account_name(const SidBytes& sid) {
    if (sid.empty()) return "no account";
    auto* raw = const_cast<unsigned char*>(sid.data());
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use{};
    if (LookupAccountSidW(nullptr, raw, name, &name_size, domain, &domain_size, &use)) {
        // On success domain_size is the length without the terminator, so 0 means that there is no
        // domain to put before the name.
        std::wstring full = domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        return win::utf8(full);
    }
    win::OwnedLocal<wchar_t> text;
    if (!ConvertSidToStringSidW(raw, text.put())) return "an unknown account";
    return win::utf8(text.get());
}

SidBytes sid_bytes(PSID sid) {
    if (!sid || !IsValidSid(sid)) return {};
    SidBytes bytes(GetLengthSid(sid));
    std::memcpy(bytes.data(), sid, bytes.size());
    return bytes;
}

// A null or invalid service account is left out, and the fixed accounts remain.
std::vector<SidBytes> trusted_accounts(PSID service_account) {
    std::vector<SidBytes> trusted = {well_known(WinLocalSystemSid), well_known(WinBuiltinAdministratorsSid),
                                     trusted_installer()};
    SidBytes service = sid_bytes(service_account);
    if (!service.empty()) trusted.push_back(std::move(service));
    return trusted;
}

// Adding beside an existing folder does not change where the path leads, so above the program's
// folder only the rights to remove, rename or take over count.
ACCESS_MASK rights_that_matter(FolderRole role) {
    const ACCESS_MASK replace = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
    return role == FolderRole::Program ? replace | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY : replace;
}

ACCESS_MASK map_generic_file_rights(ACCESS_MASK mask) { return map_generic_rights(mask, FileMapping); }

std::optional<SecurityFault> folder_fault(PSECURITY_DESCRIPTOR descriptor, FolderRole role,
                                          const std::vector<SidBytes>& trusted) {
    return security_fault(descriptor, rights_that_matter(role), FileMapping, trusted);
}

std::optional<SecurityFault> key_fault(PSECURITY_DESCRIPTOR descriptor, const std::vector<SidBytes>& trusted) {
    return security_fault(descriptor, KeyRightsThatMatter, KeyMapping, trusted);
}

std::optional<SecurityFault> security_fault(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK matter,
                                            const GENERIC_MAPPING& mapping, const std::vector<SidBytes>& trusted) {
    // The owner comes first because ace_fault accepts OWNER RIGHTS grants on the strength of this
    // check.
    if (auto fault = owner_fault(descriptor, trusted)) return fault;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // A missing or null DACL allows everyone everything, hence the Everyone SID in the fault. A
    // DACL that is present with no ACEs grants nothing and passes the loop.
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl) {
        return SecurityFault{SecurityFault::Kind::NullDacl, well_known(WinWorldSid), 0};
    }
    const SidBytes owner = owner_rights();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return SecurityFault{SecurityFault::Kind::UnknownAce, {}, 0};
        if (auto fault = ace_fault(static_cast<const ACE_HEADER*>(ace), matter, mapping, trusted, owner)) {
            return fault;
        }
    }
    return std::nullopt;
}

}  // namespace service::hub::process
