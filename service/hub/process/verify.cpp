#include "service/hub/process/verify.h"

#include "service/hub/process/allowed_digest.h"
#include "win/utf.h"

#include <bcrypt.h>

#include <array>
#include <memory>

namespace hub {
namespace {

struct AlgorithmCloser {
    void operator()(void* algorithm) const noexcept { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct HashDestroyer {
    void operator()(void* hash) const noexcept { BCryptDestroyHash(hash); }
};
using OwnedAlgorithm = std::unique_ptr<void, AlgorithmCloser>;
using OwnedHash = std::unique_ptr<void, HashDestroyer>;

constexpr std::size_t DigestBytes = 32;

bool succeeded(NTSTATUS status) { return status >= 0; }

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

win::OwnedFile open_for_verification(std::string_view path) {
    auto wide = win::utf8_to_wide(path);
    // The system takes a name up to its first NUL: a name with one inside
    // would open some other file than the one the client named.
    if (!wide || wide->empty() || wide->find(L'\0') != std::wstring::npos) return {};
    // FILE_SHARE_READ only: while the handle is open nobody can write,
    // delete or rename the file. Not inheritable (no security attributes),
    // so no child holds it on. Should the name be a pipe's, its server may
    // learn who opened it but never act as the service.
    return win::OwnedFile(CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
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

std::optional<std::string> file_sha256_hex(HANDLE file) {
    BCRYPT_ALG_HANDLE raw_algorithm = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&raw_algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return std::nullopt;
    }
    OwnedAlgorithm algorithm(raw_algorithm);
    BCRYPT_HASH_HANDLE raw_hash = nullptr;
    if (!succeeded(BCryptCreateHash(raw_algorithm, &raw_hash, nullptr, 0, nullptr, 0, 0))) return std::nullopt;
    OwnedHash hash(raw_hash);

    std::array<unsigned char, HashReadSize> buffer;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return std::nullopt;
        if (read == 0) break;
        if (!succeeded(BCryptHashData(raw_hash, buffer.data(), read, 0))) return std::nullopt;
    }
    std::array<unsigned char, DigestBytes> digest;
    if (!succeeded(BCryptFinishHash(raw_hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        return std::nullopt;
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
    if (file && is_regular_file(file.get())) digest = file_sha256_hex(file.get()).value_or(std::string{});
    if (!digest.empty() && digest == allowed) return Accepted{std::move(file)};
    // Closed before the refusal is sent, so the file is free at once.
    file.reset();
    return Refused{refusal_message(digest, allowed)};
}

Verdict verify_launch_target(std::string_view path) { return verify_launch_target(path, AllowedDigest); }

}  // namespace hub
