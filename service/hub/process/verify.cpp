#include "service/hub/process/verify.h"

#include "service/hub/process/allowed_digest.h"
#include "win/bcrypt_handle.h"
#include "win/path.h"

#include <winternl.h>

#include <algorithm>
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
std::optional<std::wstring> local_full_path(const std::wstring& path) {
    auto full = win::full_path(path);
    if (!full.ok() || !win::is_drive_letter_path(full.value())) return std::nullopt;
    const std::wstring_view rest =
        full.value().starts_with(L"\\\\?\\") ? std::wstring_view(full.value()).substr(4) : full.value();
    const std::wstring root = std::wstring(rest.substr(0, 3));
    if (!is_local_drive_type(GetDriveTypeW(root.c_str()))) return std::nullopt;
    return std::move(full.value());
}

win::OwnedFile open_for_verification(const StartRequest& request) {
    // The system takes a name up to its first NUL: a name with one inside
    // would open some other file than the one the client named.
    if (request.path.empty() || request.path_has_nul) return {};
    // The full path is what is opened, not the client's text: it is the name
    // that was judged local (the system reads a text such as \??\UNC\...
    // as a native path, which GetFullPathNameW does not).
    const std::optional<std::wstring> full = local_full_path(request.path);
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

TargetKind kind_of(std::wstring_view final_path, bool begins_with_mz) {
    // CreateProcessW runs a file named .bat or .cmd through the command
    // interpreter whatever its bytes.
    if (!win::is_batch_file(final_path)) return TargetKind::Program;
    return begins_with_mz ? TargetKind::ImageNamedAsScript : TargetKind::Script;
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

win::Result<FileDigest> file_sha256(HANDLE file) {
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
    // The first bytes are kept as they pass, so that the file's kind needs
    // no read of its own.
    std::string first;
    for (;;) {
        DWORD read = 0;
        KESTOVA_RETURN_IF_FALSE(ReadFile, file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
        if (read == 0) break;
        first.append(buffer.begin(), buffer.begin() + std::min<std::size_t>(read, 2 - first.size()));
        if (auto failed = bcrypt_failure("BCryptHashData", BCryptHashData(hash.get(), buffer.data(), read, 0))) {
            return *failed;
        }
    }
    std::array<unsigned char, DigestBytes> digest;
    if (auto failed = bcrypt_failure(
            "BCryptFinishHash", BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        return *failed;
    }
    return FileDigest{to_hex(digest), first == "MZ"};
}

std::string refusal_message(std::string_view digest, std::string_view allowed) {
    std::string message = "The SHA256 hash of the program requesting execution is: ";
    message += digest;
    message += ". The helper program only allows execution of applications with the SHA256 hash: ";
    message += allowed;
    message += ".";
    return message;
}

StartStep<VerifiedTarget> verify_launch_target(const StartRequest& request, std::string_view allowed) {
    win::OwnedFile file = open_for_verification(request);
    FileDigest digest;
    if (file && is_regular_file(file.get())) {
        auto hashed = file_sha256(file.get());
        if (hashed.ok()) digest = std::move(hashed.value());
    }
    if (digest.hex.empty() || digest.hex != allowed) {
        // Closed before the refusal is sent, so the file is free at once.
        file.reset();
        return refusal(refusal_message(digest.hex, allowed));
    }
    // Read once, from the handle (never from the client's text): the folder
    // check and the launch both go by it.
    auto final_path = win::final_path_of(file.get());
    if (!final_path.ok()) {
        return refusal("The program is not started: its final path cannot be read: " +
                       as_start_failure(final_path.error()).text + ".");
    }
    auto identity = file_identity(file.get());
    KESTOVA_RETURN_IF_FAILED(identity);
    const TargetKind kind = kind_of(final_path.value(), digest.begins_with_mz);
    return VerifiedTarget{
        std::move(file), std::move(final_path.value()), identity.value(), kind, std::move(digest.hex), {}};
}

StartStep<VerifiedTarget> verify_launch_target(const StartRequest& request) {
    return verify_launch_target(request, AllowedDigest);
}

}  // namespace service::hub::process
