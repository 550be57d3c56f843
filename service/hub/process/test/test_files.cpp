/*
 * Gives the process tests their files, folders, links and permissions, and measures what a test
 * leaves behind: handles, threads and live children. Where an operation differs between Windows
 * and Wine, the code looks for two functions that only Wine's kernel32 exports. If they are there,
 * it runs a program of the host and polls with eventually until the effect shows, because such a
 * program cannot be waited on; otherwise it calls the Windows API directly. Some helpers record a
 * test failure themselves, while others report through their return value, which the caller has to
 * check.
 */
#include "service/hub/process/test/test_files.h"

#include "service/hub/process/command_line.h"
#include "service/hub/process/image.h"
#include "service/hub/process/verify.h"
#include "win/utf.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <variant>
#include <vector>

namespace service::hub::process::test {

// Text that cannot be converted records a failure and yields an empty string, so the test runs on
// but cannot pass.
std::wstring wide(std::string_view utf8) {
    auto w = win::utf8_to_wide(utf8);
    if (!w) ADD_FAILURE() << "not UTF-8";
    return w.value_or(std::wstring{});
}

std::string narrow(std::wstring_view w) {
    auto n = win::wide_to_utf8(w);
    if (!n) ADD_FAILURE() << "not UTF-16";
    return n.value_or(std::string{});
}

std::wstring exe_directory() {
    std::wstring path(32768, L'\0');
    // The call returns the length without the terminator, so the resize trims the buffer to the
    // path itself.
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    // Keeps the last backslash, so callers can append a file name directly: C:\t\a.exe becomes
    // C:\t\. Without any backslash, npos + 1 wraps to 0 and the result is empty.
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

// The child programs are expected in the same folder as the test executable, whatever the current
// directory is.
std::wstring demo_child_path() { return exe_directory() + L"kestova_demo_child.exe"; }
std::wstring other_child_path() { return exe_directory() + L"kestova_other_child.exe"; }
std::wstring narrow_child_path() { return exe_directory() + L"kestova_narrow_child.exe"; }

std::wstring long_name_of(const std::wstring& path) {
    std::wstring full(32768, L'\0');
    const DWORD length = GetLongPathNameW(path.c_str(), full.data(), static_cast<DWORD>(full.size()));
    // 0 means the call failed, for instance because the path does not exist; a value at or above
    // the buffer's size means the name did not fit. Either way the caller gets its path back
    // unchanged.
    if (length == 0 || length >= full.size()) return path;
    full.resize(length);
    return full;
}

namespace {

// Empties the folder depth first, because RemoveDirectoryW removes only empty folders. Failures
// are ignored: what cannot be deleted stays behind.
void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            // Every listing holds these two entries; following them would recurse without end or
            // climb into the parent folder.
            if (name == L"." || name == L"..") continue;
            const std::wstring full = dir + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(full);
            } else {
                // DeleteFileW refuses a read-only file, so the attributes are reset first.
                SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(full.c_str());
            }
        } while (FindNextFileW(find, &data));
        // An open search keeps a handle on the folder, which would hold up its removal below.
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

}  // namespace

// Builds the name from the process id and a counter, so test programs running side by side do not
// collide. A name left over from an earlier process with the same id is passed over by counting
// on.
ScratchDir::ScratchDir() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    static unsigned counter = 0;
    for (;;) {
        path_ = std::wstring(temp, length) + L"kestova-hub-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++counter);
        if (CreateDirectoryW(path_.c_str(), nullptr)) return;
        // Only a name already taken is worth another try; any other error would come back for
        // every name and loop forever.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            ADD_FAILURE() << "cannot create a scratch folder: " << GetLastError();
            return;
        }
    }
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

namespace {

// Wine's kernel32 maps between its Windows names and the host's, and Wine
// follows the host's symbolic links; it makes none of its own (its
// CreateSymbolicLinkW does nothing). Both are absent on Windows.
struct HostNames {
    char*(CDECL* unix_name)(const wchar_t*) = nullptr;
    wchar_t*(CDECL* dos_name)(const char*) = nullptr;
};

// Both pointers stay null when kernel32 lacks the exports, and callers take that as the sign that
// they run on Windows. The module handle is not released because GetModuleHandleW adds no
// reference.
HostNames host_names() {
    HostNames names;
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return names;
    // The step through void* keeps compilers from warning about a cast between unlike function
    // types.
    names.unix_name = reinterpret_cast<decltype(names.unix_name)>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    names.dos_name = reinterpret_cast<decltype(names.dos_name)>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
    return names;
}

// Calls unix_name without a check, so the caller must have found it non-null. An empty result
// means that the path has no host name.
std::string host_name_of(const HostNames& names, const std::wstring& path) {
    char* name = names.unix_name(path.c_str());
    if (!name) return {};
    std::string copy = name;
    // Wine allocates the name on the process heap and leaves it to the caller to free, hence the
    // copy first.
    HeapFree(GetProcessHeap(), 0, name);
    return copy;
}

// Starts one of the host's programs (under Wine, CreateProcessW starts
// those too).
bool start_host_program(const HostNames& names, const char* program, const std::vector<std::string>& args) {
    wchar_t* dos = names.dos_name(program);
    if (!dos) return false;
    const std::wstring application = dos;
    HeapFree(GetProcessHeap(), 0, dos);
    // The program's host path comes first as its argv[0], while CreateProcessW gets the DOS form
    // as the application to run.
    std::wstring command_line = wide(program);
    for (const std::string& arg : args) {
        command_line.push_back(L' ');
        append_program_argument(command_line, wide(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write to the command line it is given, so it gets the string's own
    // mutable buffer.
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    // Wine gives no handle on a host process to wait on: callers poll for
    // its effect.
    win::OwnedHandle process(info.hProcess);
    // Closing the two handles on return does not end the program. True therefore means started,
    // not finished.
    win::OwnedHandle thread(info.hThread);
    return true;
}

win::Result<FileIdentity> identity_of_directory(const std::wstring& path) {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Without the flag for
    // opening a reparse point it follows a link, so the identity is that of the folder the link
    // leads to.
    win::OwnedFile directory(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!directory) return win::failed_call("CreateFileW");
    return file_identity(directory.get());
}

// Compares file identities and not paths, since the two paths differ even when the link is right.
// False as well when either side cannot be opened, as while the link is not there yet.
bool leads_to(const std::wstring& link, const std::wstring& target) {
    auto through = identity_of_directory(link);
    auto direct = identity_of_directory(target);
    return through.ok() && direct.ok() && through.value() == direct.value();
}

}  // namespace

DirectoryLink::~DirectoryLink() {
    const HostNames names = host_names();
    if (names.unix_name && names.dos_name) {
        const std::string link = host_name_of(names, path_);
        // rm on a link removes the link itself and leaves the folder it points to alone.
        if (!link.empty() && start_host_program(names, "/bin/rm", {"-f", link})) {
            eventually([this] { return GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES; });
        }
    } else {
        RemoveDirectoryW(path_.c_str());
    }
}

bool DirectoryLink::point_at(const std::wstring& target) {
    const HostNames names = host_names();
    if (names.unix_name && names.dos_name) {
        const std::string link = host_name_of(names, path_);
        const std::string to = host_name_of(names, target);
        // -f replaces a link that exists already. -n is needed to re-point it: without it, ln
        // would follow the old link and put the new one inside the old target.
        if (link.empty() || to.empty() || !start_host_program(names, "/bin/ln", {"-sfn", to, link})) return false;
        return eventually([&] { return leads_to(path_, target); });
    }
    // Windows: a symbolic link, which needs the right to make one or
    // developer mode. Re-pointing removes the old link, not its target.
    RemoveDirectoryW(path_.c_str());
    return CreateSymbolicLinkW(path_.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           leads_to(path_, target);
}

// Empty on Windows, which let_everyone_write uses to choose its branch.
std::string host_path(const std::wstring& path) {
    const HostNames names = host_names();
    if (!names.unix_name) return {};
    return host_name_of(names, path);
}

// The shell's exit code is never seen. Success means that the shell was started and that `done`
// came true while polling, so `done` has to test the command's effect.
bool run_host_shell(const std::string& command, const std::function<bool()>& done) {
    const HostNames names = host_names();
    if (!names.unix_name || !names.dos_name) return false;
    return start_host_program(names, "/bin/sh", {"-c", command}) && eventually(done);
}

namespace {

bool everyone_may_write(const std::wstring& dir) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    BYTE world[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(world);
    bool found = false;
    if (dacl && CreateWellKnownSid(WinWorldSid, nullptr, world, &size)) {
        for (DWORD i = 0; i < dacl->AceCount && !found; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) break;
            // All ACE types share the header, so the type is compared before the mask and SID are
            // read. SidStart is the first word of the SID, which lies in place at the end of the
            // entry.
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            found = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && (allowed->Mask & FILE_ADD_FILE) &&
                    EqualSid(const_cast<DWORD*>(&allowed->SidStart), world);
        }
    }
    // The DACL points into this block, so it is freed only after the loop.
    LocalFree(descriptor);
    return found;
}

}  // namespace

bool let_everyone_write(const std::wstring& dir) {
    const std::string host = host_path(dir);
    if (!host.empty()) {
        // chmod changes the host's mode bits; the poll waits until Wine shows them as an access
        // entry for everyone. The quotes keep a path with spaces in one word.
        return run_host_shell("chmod 0777 '" + host + "'", [&] { return everyone_may_write(dir); });
    }
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
    // Adds to the rights in the old DACL and does not replace them; with NO_INHERITANCE the entry
    // applies to the folder alone, not to what is created in it.
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    access.Trustee.ptstrName = const_cast<wchar_t*>(L"Everyone");
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    PACL new_dacl = nullptr;
    const bool set = SetEntriesInAclW(1, &access, old_dacl, &new_dacl) == ERROR_SUCCESS &&
                     SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, new_dacl, nullptr) == ERROR_SUCCESS;
    // Still null if SetEntriesInAclW failed, which LocalFree accepts. The descriptor goes last
    // because it holds old_dacl.
    LocalFree(new_dacl);
    LocalFree(descriptor);
    return set && everyone_may_write(dir);
}

// Replaces a file that exists. A failed ASSERT leaves only this function, so the calling test goes
// on unless it checks for the failure.
void write_file(const std::wstring& path, std::string_view bytes) {
    win::OwnedFile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << "create " << narrow(path) << ": " << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
}

void copy_file(const std::wstring& from, const std::wstring& to) {
    ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE))
        << narrow(from) << " -> " << narrow(to) << ": " << GetLastError();
}

// Empty both when the file cannot be opened and when it cannot be hashed. Sharing only reads makes
// the open fail while another handle has the file open for writing.
std::optional<std::string> sha256_of_file(const std::wstring& path) {
    win::OwnedFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return std::nullopt;
    auto digest = file_sha256(file.get());
    if (!digest.ok()) return std::nullopt;
    return std::move(digest.value().hex);
}

StartRequest request_for(std::string_view path, std::string_view arg) {
    StartRequest request{wide(path), wide(arg)};
    // find searches the string's whole length, so it sees a NUL in the middle, where a C string
    // function would stop.
    request.path_has_nul = request.path.find(L'\0') != std::wstring::npos;
    request.arg_has_nul = request.arg.find(L'\0') != std::wstring::npos;
    return request;
}

bool eventually(const std::function<bool()>& condition, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (condition()) return true;
        Sleep(5);
    }
    // One last look after the final sleep: with 3 tries the condition is checked up to four times
    // over about 15 ms, and with 0 tries once.
    return condition();
}

std::uintptr_t fresh_handle_value() {
    // Wine hands out the lowest free slot. The highest of a batch of new
    // handles is the batch's size past every slot in use, so each handle
    // left open anywhere in the table moves it up; a batch larger than the
    // holes one request leaves makes it steady otherwise.
    constexpr int Batch = 64;
    std::vector<win::OwnedHandle> events;
    std::uintptr_t highest = 0;
    for (int i = 0; i < Batch; ++i) {
        // All events stay open in the vector until the return; closing each one at once would let
        // the next reuse its slot.
        events.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        highest = std::max(highest, reinterpret_cast<std::uintptr_t>(events.back().get()));
    }
    return highest;
}

unsigned long process_handle_count() {
    DWORD count = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return 0;
    return count;
}

namespace {

// The entries of a Toolhelp snapshot of `kind` that `counted` accepts, or -1
// when no snapshot can be taken.
template <typename Entry, typename First, typename Next, typename Counted>
int count_in_snapshot(DWORD kind, First first, Next next, Counted counted) {
    // Fails with INVALID_HANDLE_VALUE and not null, as CreateFileW does, hence the owner type that
    // is used for files.
    win::OwnedFile snapshot(CreateToolhelp32Snapshot(kind, 0));
    if (!snapshot) return -1;
    Entry entry{};
    // Toolhelp rejects an entry whose size is not filled in before the first call.
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = first(snapshot.get(), &entry); more; more = next(snapshot.get(), &entry)) {
        if (counted(entry)) ++count;
    }
    return count;
}

}  // namespace

int live_children() {
    return count_in_snapshot<PROCESSENTRY32W>(
        TH32CS_SNAPPROCESS, Process32FirstW, Process32NextW, [](const PROCESSENTRY32W& entry) {
            if (entry.th32ParentProcessID != GetCurrentProcessId()) return false;
            win::OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
            // A process that has ended can still be listed while someone holds a handle on it. A
            // wait of zero that times out shows it is still running. Only direct children count,
            // not their own children.
            return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
        });
}

// A thread snapshot covers the whole system whatever process id is passed, so the owner has to be
// compared here. The calling thread is counted too.
int threads_of_this_process() {
    return count_in_snapshot<THREADENTRY32>(
        TH32CS_SNAPTHREAD, Thread32First, Thread32Next,
        [](const THREADENTRY32& entry) { return entry.th32OwnerProcessID == GetCurrentProcessId(); });
}

}  // namespace service::hub::process::test
