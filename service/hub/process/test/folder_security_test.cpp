/*
 * Checks who may change the folders above a program and the service's record key, judged from
 * their owner and DACL. Most tests turn SDDL text into a security descriptor, build a list of
 * trusted accounts, and pass both to folder_fault or key_fault, which return nothing or a fault
 * with its kind, account and rights. Descriptors that SDDL can't express everywhere are built by
 * hand. The tables hold one descriptor per row, and expect_verdict compares the result with the
 * row. Further tests cover the list of folders to check, the choice of trusted accounts and the
 * service SID derived from a name.
 */
#include "service/hub/process/folder_security.h"

#include "service/hub/process/program_folders.h"
#include "service/hub/process/service_sid.h"
#include "win/handle.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace service::hub::process {
namespace {

using OwnedLocal = win::OwnedLocal<void>;

// Parses the text with the system's own parser. A failure is recorded but the empty descriptor is
// still returned, so the loops over tables assert it before they use it.
OwnedLocal descriptor_of(const wchar_t* sddl) {
    OwnedLocal descriptor;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(), nullptr))
        << GetLastError();
    return descriptor;
}

// The SID is freed with the returned owner, so callers keep that in a variable for as long as the
// pointer is used.
OwnedLocal sid_of(const wchar_t* text) {
    OwnedLocal sid;
    EXPECT_TRUE(ConvertStringSidToSidW(text, sid.put())) << GetLastError();
    return sid;
}

// An empty SID gives an empty string and one that can't be converted gives "?", so a bad account
// shows up as a mismatch in the comparison and not as a crash. The text of a SID is plain ASCII,
// so narrowing it character by character loses nothing.
std::string text_of(const SidBytes& sid) {
    if (sid.empty()) return "";
    win::OwnedLocal<wchar_t> text;
    if (!ConvertSidToStringSidW(const_cast<unsigned char*>(sid.data()), text.put())) return "?";
    std::string narrow;
    for (const wchar_t* c = text.get(); *c; ++c) narrow.push_back(static_cast<char>(*c));
    return narrow;
}

// A row's verdict: no fault where the rule trusts the descriptor, else the
// fault the row names.
template <typename Row>
void expect_verdict(const std::optional<SecurityFault>& fault, const Row& row) {
    // The message reads through the fault only when the expectation fails, that is, when there is
    // one.
    if (row.trusted) {
        EXPECT_FALSE(fault) << row.reason << ": " << text_of(fault->account) << " " << fault->rights;
        return;
    }
    // Leaves this helper alone, so the caller's loop goes on with the next row.
    ASSERT_TRUE(fault) << row.reason;
    EXPECT_EQ(fault->kind, row.kind) << row.reason;
    EXPECT_EQ(text_of(fault->account), row.account) << row.reason;
    EXPECT_EQ(fault->rights, row.rights) << row.reason;
}

// The owner and DACL of folders as Windows makes them, TrustedInstaller's
// SID spelt out, and what the rule says of each.
#define TI L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
// An ordinary account that is in no built-in group. Like the macro above it is a wide string
// literal, so it joins the SDDL pieces written beside it.
#define USER L"S-1-5-21-1-2-3-1001"

// A trusted row may end after `trusted`, because expect_verdict doesn't read the fields after it.
// A row with an untrusted owner names the account and leaves rights at 0.
struct Row {
    const char* reason;
    const wchar_t* sddl;
    FolderRole role;
    bool trusted;
    SecurityFault::Kind kind = SecurityFault::Kind::Grants;
    const char* account = "";
    // Only the rights the rule objects to in this role, not the whole mask of the ACE. The mask
    // 0x1301bf also holds read, execute and write-attribute bits, yet the program's folder reports
    // just adding files, adding folders and DELETE.
    ACCESS_MASK rights = 0;
};

// In the program's own folder a new file or folder already counts, since it would lie beside the
// program. Higher up, only rights to remove, rename or take over what is there count, so the same
// mask 0x1301bf is reported there as DELETE alone.
constexpr auto Program = FolderRole::Program;
constexpr auto Ancestor = FolderRole::Ancestor;
using Kind = SecurityFault::Kind;

// Two SDDL codes need care here. LC is the bit 0x4, which on a folder means FILE_ADD_SUBDIRECTORY.
// WD is write-DAC where it stands as a right, but Everyone where it stands as the account. IO
// among the flags makes an ACE inherit-only, so it grants nothing on the folder itself, even with
// GA. Several descriptors appear once for each role, to show that the verdict depends on the role
// as well.
const Row Rows[] = {
    {"C:\\ above the program: users may add folders, the rest is inherit-only",
     L"O:SYG:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;LC;;;AU)"
     L"(A;OICIIO;SDGXGWGR;;;AU)",
     Ancestor, true},
    {"C:\\ as the program's own folder: users may add a folder (prog.exe.local) beside it",
     L"O:SYG:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;LC;;;AU)"
     L"(A;OICIIO;SDGXGWGR;;;AU)",
     Program, false, Kind::Grants, "S-1-5-11", FILE_ADD_SUBDIRECTORY},
    {"Program Files, owned by TrustedInstaller",
     L"O:" TI L"G:" TI L"D:PAI(A;;FA;;;" TI L")(A;CIIO;GA;;;" TI L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)"
     L"(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)"
     L"(A;;0x1200a9;;;S-1-15-2-1)(A;OICIIO;GXGR;;;S-1-15-2-1)",
     Ancestor, true},
    {"the package's folder under Program Files, all inherited",
     L"O:SYG:SYD:AI(A;ID;FA;;;" TI L")(A;CIIOID;GA;;;" TI L")(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)"
     L"(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)"
     L"(A;ID;0x1200a9;;;S-1-15-2-1)(A;OICIIOID;GXGR;;;S-1-15-2-1)",
     Program, true},
    {"an administrator's folder made under C:\\: authenticated users may modify it",
     L"O:BAG:S-1-5-21-1-2-3-513D:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIIOID;GA;;;CO)"
     L"(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
     Program, false, Kind::Grants, "S-1-5-11", FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | DELETE},
    {"the same folder above the program: they may still rename it",
     L"O:BAG:S-1-5-21-1-2-3-513D:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIIOID;GA;;;CO)"
     L"(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
     Ancestor, false, Kind::Grants, "S-1-5-11", DELETE},
    {"a folder in a user's profile, owned by the user",
     L"O:" USER L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" USER L")", Program, false, Kind::UntrustedOwner,
     "S-1-5-21-1-2-3-1001"},
    {"an empty DACL grants nothing", L"O:SYD:", Program, true},
    {"an inherit-only ACE is for what is created inside", L"O:SYD:(A;OICIIO;FA;;;WD)(A;;FA;;;SY)", Program, true},
    {"a deny ACE is ignored, so the grant after it counts", L"O:SYD:(D;;FA;;;WD)(A;;0x1301ff;;;WD)", Program, false,
     Kind::Grants, "S-1-1-0", FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE},
    {"a deny ACE alone grants nothing", L"O:SYD:(D;;FA;;;WD)", Program, true},
    {"OWNER RIGHTS is the owner's, who is trusted", L"O:BAD:(A;;FA;;;S-1-3-4)(A;;FA;;;SY)", Program, true},
    {"OWNER RIGHTS does not make an untrusted owner trusted", L"O:" USER L"D:(A;;FA;;;S-1-3-4)", Program, false,
     Kind::UntrustedOwner, "S-1-5-21-1-2-3-1001"},
    {"generic all maps to every file right", L"O:SYD:(A;;GA;;;BU)", Ancestor, false, Kind::Grants, "S-1-5-32-545",
     FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER},
    {"generic write in the program's folder adds files and folders", L"O:SYD:(A;;GW;;;BU)", Program, false,
     Kind::Grants, "S-1-5-32-545", FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY},
    {"generic write above it replaces nothing", L"O:SYD:(A;;GW;;;BU)", Ancestor, true},
    {"write-DAC alone is enough to take a folder over", L"O:SYD:(A;;WD;;;BU)", Ancestor, false, Kind::Grants,
     "S-1-5-32-545", WRITE_DAC},
};

TEST(FolderSecurity, WindowsDefaultsAndEdgeCases) {
    // The service runs as LocalSystem.
    OwnedLocal system = sid_of(L"S-1-5-18");
    // One list serves every row. Administrators and TrustedInstaller are trusted without being
    // passed in, which the rows that they own or may change rely on.
    const std::vector<SidBytes> trusted = trusted_accounts(system.get());
    for (const Row& row : Rows) {
        OwnedLocal descriptor = descriptor_of(row.sddl);
        ASSERT_TRUE(descriptor) << row.reason;
        expect_verdict(folder_fault(descriptor.get(), row.role, trusted), row);
    }
}

TEST(FolderSecurity, TheServicesOwnAccountIsTrusted) {
    OwnedLocal user = sid_of(USER);
    OwnedLocal system = sid_of(L"S-1-5-18");
    OwnedLocal profile = descriptor_of(L"O:" USER L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" USER L")");
    // The same descriptor is judged twice and only the trusted list differs: the profile's owner
    // passes when the service runs as that user and is a fault when it runs as SYSTEM.
    EXPECT_FALSE(folder_fault(profile.get(), FolderRole::Program, trusted_accounts(user.get())));
    EXPECT_TRUE(folder_fault(profile.get(), FolderRole::Program, trusted_accounts(system.get())));
}

TEST(FolderSecurity, WineViewOfUnixModes) {
    // Wine makes a folder's security up from its Unix mode, owned by the
    // account Wine runs as (the service's own).
    OwnedLocal user = sid_of(USER);
    const std::vector<SidBytes> trusted = trusted_accounts(user.get());
    // With the user trusted, the owner and the user's full access pass, and the entry for Everyone
    // decides. 0x1200a9 is read and execute, which changes nothing.
    OwnedLocal mode_0755 = descriptor_of(L"O:" USER L"D:(A;;FA;;;SY)(A;;FA;;;" USER L")(A;;0x1200a9;;;WD)");
    EXPECT_FALSE(folder_fault(mode_0755.get(), FolderRole::Program, trusted));
    OwnedLocal mode_0777 = descriptor_of(L"O:" USER L"D:(A;;FA;;;SY)(A;;FA;;;" USER L")(A;;0x1301ff;;;WD)");
    const auto fault = folder_fault(mode_0777.get(), FolderRole::Program, trusted);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, SecurityFault::Kind::Grants);
    EXPECT_EQ(text_of(fault->account), "S-1-1-0");
    // 0x1301ff differs from the 0x1301bf of the table by the bit 0x40, FILE_DELETE_CHILD, so that
    // right is reported here as well.
    EXPECT_EQ(fault->rights,
              static_cast<ACCESS_MASK>(FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE));
}

TEST(FolderSecurity, NullDaclLetsEveryoneDoEverything) {
    // Built by hand, as SetSecurityDescriptorDacl(TRUE, NULL) makes it (the
    // SDDL "D:NO_ACCESS_CONTROL" is not read the same everywhere).
    OwnedLocal system = sid_of(L"S-1-5-18");
    // This descriptor is in absolute form: it stores pointers to the owner and the DACL and copies
    // neither, so both must outlive the check.
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, system.get(), FALSE));
    // TRUE with a null pointer means a DACL that is present but null, which grants everyone full
    // access. An empty DACL, as in the table's "O:SYD:", is the opposite and grants nothing.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    const auto fault = folder_fault(&descriptor, FolderRole::Ancestor, trusted_accounts(system.get()));
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, SecurityFault::Kind::NullDacl);
    // A null DACL has no ACE to take an account from, so the fault names Everyone.
    EXPECT_EQ(text_of(fault->account), "S-1-1-0");
}

TEST(FolderSecurity, ObjectAndCallbackAllowAcesGrant) {
    // Built by hand: SDDL strings of these kinds are not read everywhere.
    OwnedLocal system = sid_of(L"S-1-5-18");
    OwnedLocal world = sid_of(L"S-1-1-0");
    const DWORD world_size = GetLengthSid(world.get());
    // A callback ACE has the layout of a plain allow ACE. The two object kinds put flags and a
    // GUID before the SID, so reading their SID at the plain offset would take the flags for its
    // start.
    for (BYTE type : {BYTE(ACCESS_ALLOWED_CALLBACK_ACE_TYPE), BYTE(ACCESS_ALLOWED_OBJECT_ACE_TYPE),
                      BYTE(ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE)}) {
        const bool object = type != ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        // Header, mask, for an object ACE its flags and one GUID, the SID.
        std::vector<unsigned char> ace(sizeof(ACE_HEADER) + 4 + (object ? 4 + sizeof(GUID) : 0) + world_size);
        auto* header = reinterpret_cast<ACE_HEADER*>(ace.data());
        header->AceType = type;
        // The size must cover the whole ACE: 20 bytes for the callback kind (4 header, 4 mask, 12
        // for the SID S-1-1-0) and 40 for the object kinds, with 4 of flags and 16 of GUID.
        header->AceSize = static_cast<WORD>(ace.size());
        const ACCESS_MASK mask = FILE_ALL_ACCESS;
        std::memcpy(ace.data() + sizeof(ACE_HEADER), &mask, 4);
        std::size_t sid_offset = sizeof(ACE_HEADER) + 4;
        if (object) {
            // The flags say which GUIDs follow. With only this one set a single GUID is present,
            // so the SID starts right behind it, at offset 28 instead of 8.
            const DWORD flags = ACE_OBJECT_TYPE_PRESENT;
            std::memcpy(ace.data() + sid_offset, &flags, 4);
            sid_offset += 4 + sizeof(GUID);
        }
        std::memcpy(ace.data() + sid_offset, world.get(), world_size);

        std::vector<unsigned char> acl_bytes(sizeof(ACL) + ace.size() + 16);
        auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
        // Object ACEs need the directory-service revision; an ACL of the plain ACL_REVISION may
        // not hold them.
        ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION_DS));
        // MAXDWORD as the index appends the ACE at the end of the list.
        ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size())))
            << GetLastError();
        SECURITY_DESCRIPTOR descriptor;
        ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, system.get(), FALSE));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
        // The owner is SYSTEM and trusted, so a fault can come only from the one ACE, and only if
        // its kind is understood.
        const auto fault = folder_fault(&descriptor, FolderRole::Ancestor, trusted_accounts(system.get()));
        ASSERT_TRUE(fault) << int(type);
        EXPECT_EQ(fault->kind, SecurityFault::Kind::Grants);
        EXPECT_EQ(text_of(fault->account), "S-1-1-0") << int(type);
    }
}

TEST(ProgramFolders, FromTheFinalPathUpToTheRoot) {
    using Folders = std::vector<std::wstring>;
    // The list starts with the folder that holds the program and goes up one parent at a time. The
    // drive's root keeps its final backslash, since without it the path would name the volume and
    // not its top folder.
    EXPECT_EQ(folders_of(L"\\\\?\\C:\\Program Files\\Kestova\\prog.exe"),
              (Folders{L"\\\\?\\C:\\Program Files\\Kestova", L"\\\\?\\C:\\Program Files", L"\\\\?\\C:\\"}));
    EXPECT_EQ(folders_of(L"\\\\?\\D:\\prog.exe"), (Folders{L"\\\\?\\D:\\"}));
    // A share and a volume named by its GUID have no drive letter to end at. The result is then no
    // list at all, which a caller can tell from an empty one.
    EXPECT_EQ(folders_of(L"\\\\?\\UNC\\server\\share\\prog.exe"), std::nullopt);
    EXPECT_EQ(folders_of(L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\prog.exe"), std::nullopt);
}

}  // namespace
}  // namespace service::hub::process

namespace service::hub::process {
namespace {

// The record key's security as the package and the service make it, and
// what the rule says of others. The service's own SID is trusted beside
// SYSTEM and Administrators; LocalService is not, since other services share
// it.
#define SERVICE_SID L"S-1-5-80-1-2-3-4-5"
// In the first row 0x2001b is read access plus KEY_SET_VALUE. It passes only because the service's
// SID is on the trusted list; KW grants the same right to users and is a fault. The last row has
// no "D:" part, so its descriptor has no DACL, which counts as a null one.
const struct {
    const char* reason;
    const wchar_t* sddl;
    bool trusted;
    // These fields have no defaults, so trusted rows fill them with values that expect_verdict
    // never reads.
    SecurityFault::Kind kind;
    const char* account;
    ACCESS_MASK rights;
} KeyRows[] = {
    {"as the package makes it", L"O:BAD:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)(A;OICI;0x2001b;;;" SERVICE_SID L")", true,
     Kind::Grants, "", 0},
    {"users may read it", L"O:SYD:P(A;;KA;;;SY)(A;;KR;;;BU)", true, Kind::Grants, "", 0},
    {"users may set values", L"O:SYD:P(A;;KA;;;SY)(A;;KW;;;BU)", false, Kind::Grants, "S-1-5-32-545",
     KEY_SET_VALUE | KEY_CREATE_SUB_KEY},
    {"generic write maps to the key's write rights", L"O:SYD:P(A;;GW;;;BU)", false, Kind::Grants, "S-1-5-32-545",
     KEY_SET_VALUE | KEY_CREATE_SUB_KEY},
    {"LocalService may change its permissions", L"O:SYD:P(A;;WD;;;LS)", false, Kind::Grants, "S-1-5-19", WRITE_DAC},
    {"owned by a user", L"O:" USER L"D:P(A;;KA;;;SY)", false, Kind::UntrustedOwner, "S-1-5-21-1-2-3-1001", 0},
    {"no DACL", L"O:SY", false, Kind::NullDacl, "S-1-1-0", 0},
};

TEST(RecordKeySecurity, OnlySystemAdministratorsAndTheServiceMayChangeIt) {
    OwnedLocal service = sid_of(SERVICE_SID);
    // No account to run as is given, so that the service's own SID, added next, is the only one
    // beside the built-in ones. This keeps LocalService out, as its row needs.
    std::vector<SidBytes> trusted = trusted_accounts(nullptr);
    trusted.push_back(sid_bytes(service.get()));
    for (const auto& row : KeyRows) {
        OwnedLocal descriptor = descriptor_of(row.sddl);
        ASSERT_TRUE(descriptor) << row.reason;
        // expect_verdict is a template so that it takes these rows too; they share field names
        // with the folder rows but have no role.
        expect_verdict(key_fault(descriptor.get(), trusted), row);
    }
}

// Whom the service trusts beside SYSTEM, Administrators and TrustedInstaller,
// for its program's folders and its record key alike: its own SID, and the
// account it runs as unless other services share that account.
const struct {
    const char* reason;
    const wchar_t* account;
    // Tells only whether the account itself joins the list. The service's SID must be there in
    // every row, and in the last row the two are the same SID.
    bool account_trusted;
} AccountRows[] = {
    {"LocalSystem", L"S-1-5-18", true},
    {"a named account", USER, true},
    {"LocalService, shared by other services", L"S-1-5-19", false},
    {"NetworkService, shared by other services", L"S-1-5-20", false},
    {"the virtual account, the service's own SID", SERVICE_SID, true},
};

TEST(ServiceTrustedAccounts, AreTheServiceSidAndAnAccountNoOtherServiceShares) {
    OwnedLocal service = sid_of(SERVICE_SID);
    const SidBytes service_bytes = sid_bytes(service.get());
    for (const auto& row : AccountRows) {
        OwnedLocal account = sid_of(row.account);
        ASSERT_TRUE(account) << row.reason;
        // The account comes first and the service's own SID second. Only the first may be left
        // out, when it is one that other services share.
        const std::vector<SidBytes> trusted = service_trusted_accounts(sid_bytes(account.get()), service_bytes);
        const auto has = [&](const SidBytes& sid) { return std::find(trusted.begin(), trusted.end(), sid) != trusted.end(); };
        EXPECT_EQ(has(sid_bytes(account.get())), row.account_trusted) << row.reason;
        EXPECT_TRUE(has(service_bytes)) << row.reason;
        // A folder that the account may change passes exactly when it is trusted.
        OwnedLocal folder = descriptor_of((std::wstring(L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;") + row.account + L")").c_str());
        ASSERT_TRUE(folder) << row.reason;
        EXPECT_EQ(!folder_fault(folder.get(), FolderRole::Program, trusted), row.account_trusted) << row.reason;
    }
}

TEST(ServiceSid, IsDerivedFromTheNameAsTheSystemDerivesIt) {
    // TrustedInstaller's SID is the service SID of its name, in any case.
    for (const wchar_t* name : {L"TrustedInstaller", L"trustedinstaller"}) {
        // Windows forms such a SID from S-1-5-80 and the SHA-1 of the upper-cased UTF-16 name,
        // whose 20 bytes make the five numbers at the end. Upper-casing is why both spellings must
        // give the same SID.
        const std::optional<SidBytes> sid = service_sid(name);
        ASSERT_TRUE(sid);
        EXPECT_EQ(text_of(*sid), "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    }
}

}  // namespace
}  // namespace service::hub::process
