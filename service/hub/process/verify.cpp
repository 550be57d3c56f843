#include "service/hub/process/verify.h"

#include "service/hub/process/allowed_digest.h"
#include "service/hub/process/command_line.h"
#include "win/bcrypt_handle.h"
#include "win/utf.h"

#include <winternl.h>

#include <array>
#include <optional>

namespace service::hub::process {

using win::failed_call;

namespace {

constexpr std::size_t DigestBytes = 32;

// A BCrypt call's failure, its NTSTATUS told as the Win32 error code it
// stands for.
win::Status bcrypt_failure(const char* call, NTSTATUS status) {
    if (status >= 0) return std::nullopt;
    return win::Failure{call, RtlNtStatusToDosError(status)};
}

std::string to_hex(const std::array<unsigned char, DigestBytes>& digest) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        hex.push_back(Digits[byte >> 4]);
        hex.push_back(Digits[byte & 0x0F]);
    }
    return hex;
}

// The full form of `wide` when it names a file on a local drive letter.
// Nothing else is opened: opening a network path makes the machine
// authenticate to a server the client chose (whose credentials can be
// relayed) before any digest is known; the device namespace
// (\\?\GLOBALROOT\..., \\.\...) reaches network providers as well.
std::optional<std::wstring> local_full_path(const std::wstring& wide) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return std::nullopt;
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);
    }
    if (!is_drive_letter_path(full)) return std::nullopt;
    const std::wstring_view rest = full.starts_with(L"\\\\?\\") ? std::wstring_view(full).substr(4) : full;
    const std::wstring root = std::wstring(rest.substr(0, 3));
    if (!is_local_drive_type(GetDriveTypeW(root.c_str()))) return std::nullopt;
    return full;
}

win::OwnedFile open_for_verification(std::string_view path) {
    auto wide = win::utf8_to_wide(path);
    // The system takes a name up to its first NUL: a name with one inside
    // would open some other file than the one the client named.
    if (!wide || wide->empty() || wide->find(L'\0') != std::wstring::npos) return {};
    // The full path is what is opened, not the client's text: it is the name
    // that was judged local (the system reads a text such as \??\UNC\...
    // as a native path, which GetFullPathNameW does not).
    const std::optional<std::wstring> full = local_full_path(*wide);
    if (!full) return {};
    // FILE_SHARE_READ only: while the handle is open nobody can write,
    // delete or rename the file. Not inheritable (no security attributes),
    // so no child holds it on. Should the name be a pipe's, its server may
    // learn who opened it but never act as the service.
    return win::OwnedFile(CreateFileW(full->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                      nullptr));
}

// Only a regular file on a volume is read. A pipe, a console or another
// device may keep a read waiting for as long as its other end likes, and a
// volume or a raw disk is no program; the system tells neither its file
// information.
bool is_regular_file(HANDLE file) {
    if (GetFileType(file) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace

bool is_local_drive_type(UINT drive_type) {
    switch (drive_type) {
    case DRIVE_FIXED:
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM:
    case DRIVE_RAMDISK: return true;
    // A mapped network drive, and a drive the system cannot tell (or that
    // has no volume, so nothing to open) errs toward refusing.
    default: return false;
    }
}

win::Result<std::string> file_sha256_hex(HANDLE file) {
    win::OwnedAlgorithm algorithm;
    if (auto failed =
            bcrypt_failure("BCryptOpenAlgorithmProvider",
                           BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return *failed;
    }
    win::OwnedHash hash;
    if (auto failed = bcrypt_failure("BCryptCreateHash",
                                     BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0))) {
        return *failed;
    }
    std::array<unsigned char, HashReadSize> buffer;
    for (;;) {
        DWORD read = 0;
        KESTOVA_RETURN_IF_FALSE(ReadFile, file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
        if (read == 0) break;
        if (auto failed = bcrypt_failure("BCryptHashData", BCryptHashData(hash.get(), buffer.data(), read, 0))) {
            return *failed;
        }
    }
    std::array<unsigned char, DigestBytes> digest;
    if (auto failed = bcrypt_failure(
            "BCryptFinishHash", BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        return *failed;
    }
    return to_hex(digest);
}

std::string refusal_message(std::string_view digest, std::string_view allowed) {
    std::string message = "The SHA256 hash of the program requesting execution is: ";
    message += digest;
    message += ". The helper program only allows execution of applications with the SHA256 hash: ";
    message += allowed;
    message += ".";
    return message;
}

Verdict verify_launch_target(std::string_view path, std::string_view allowed) {
    win::OwnedFile file = open_for_verification(path);
    std::string digest;
    if (file && is_regular_file(file.get())) {
        auto hashed = file_sha256_hex(file.get());
        if (hashed.ok()) digest = std::move(hashed.value());
    }
    if (!digest.empty() && digest == allowed) return Accepted{std::move(file)};
    // Closed before the refusal is sent, so the file is free at once.
    file.reset();
    return Refused{refusal_message(digest, allowed)};
}

Verdict verify_launch_target(std::string_view path) { return verify_launch_target(path, AllowedDigest); }

}  // namespace service::hub::process
