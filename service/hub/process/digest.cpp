#include "service/hub/process/digest.h"

#include "win/bcrypt_handle.h"

#include <winternl.h>

#include <algorithm>
#include <array>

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

win::Result<FileDigest> file_sha256(HANDLE file, const StartWatch& watch) {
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
        if (watch.given_up()) return win::Failure{"ReadFile", ERROR_OPERATION_ABORTED};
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

FileDigest regular_file_digest(HANDLE file, const StartWatch& watch) {
    if (!is_regular_file(file)) return {};
    auto hashed = file_sha256(file, watch);
    if (!hashed.ok()) return {};
    return std::move(hashed.value());
}

}  // namespace service::hub::process
