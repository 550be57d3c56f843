/*
 * Derives a service's SID by hashing its name through BCrypt, and builds the list of accounts
 * trusted with the service's folders and record. The list starts from trusted_accounts and gains
 * the account and the service SID where they qualify; the overload without arguments supplies both
 * for this process. A lookup that fails there becomes an empty SID, which is left out, so a
 * failure shortens the list instead of stopping it.
 */
#include "service/hub/process/service_sid.h"

#include "win/bcrypt_handle.h"

#include <array>
#include <cstring>
#include <string>

namespace service::hub::process {
namespace {

constexpr std::size_t Sha1Bytes = 20;

std::optional<std::array<unsigned char, Sha1Bytes>> sha1(const void* data, std::size_t size) {
    win::OwnedAlgorithm algorithm;
    if (BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA1_ALGORITHM, nullptr, 0) < 0) return std::nullopt;
    // Declared after the algorithm, so it is destroyed first, while its provider is still open.
    win::OwnedHash hash;
    if (BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0) < 0) return std::nullopt;
    std::array<unsigned char, Sha1Bytes> digest{};
    if (BCryptHashData(hash.get(), static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0) < 0 ||
        BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0) < 0) {
        return std::nullopt;
    }
    return digest;
}

bool is_shared_service_account(const SidBytes& account) {
    for (WELL_KNOWN_SID_TYPE shared : {WinLocalServiceSid, WinNetworkServiceSid}) {
        SidBytes sid(SECURITY_MAX_SID_SIZE);
        DWORD size = static_cast<DWORD>(sid.size());
        // Comparing lengths first keeps EqualSid from reading past an account that is empty or
        // shorter.
        if (CreateWellKnownSid(shared, nullptr, sid.data(), &size) && size == account.size() &&
            EqualSid(sid.data(), const_cast<unsigned char*>(account.data()))) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<SidBytes> service_sid(std::wstring_view name) {
    std::wstring upper(name);
    // Names that differ only in case must give the same SID.
    if (!upper.empty()) CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    // The size is in bytes without the terminating NUL: 4 characters hash as 8 bytes.
    const auto digest = sha1(upper.data(), upper.size() * sizeof(wchar_t));
    if (!digest) return std::nullopt;
    constexpr BYTE Parts = Sha1Bytes / sizeof(DWORD);
    // 20 / 4 = 5 digest parts plus the base RID make 6 subauthorities, so 8 + 6 * 4 = 32 bytes.
    SidBytes sid(GetSidLengthRequired(1 + Parts));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!InitializeSid(sid.data(), &nt, 1 + Parts)) return std::nullopt;
    *GetSidSubAuthority(sid.data(), 0) = SECURITY_SERVICE_ID_BASE_RID;
    for (DWORD i = 0; i < Parts; ++i) {
        DWORD part = 0;
        std::memcpy(&part, digest->data() + i * sizeof(DWORD), sizeof(DWORD));  // little-endian, as x86 and ARM64 are
        *GetSidSubAuthority(sid.data(), 1 + i) = part;
    }
    return sid;
}


std::vector<SidBytes> service_trusted_accounts(const SidBytes& account, const SidBytes& service) {
    std::vector<SidBytes> trusted = trusted_accounts(nullptr);
    if (!account.empty() && !is_shared_service_account(account)) trusted.push_back(account);
    if (!service.empty()) trusted.push_back(service);
    return trusted;
}

std::vector<SidBytes> service_trusted_accounts() {
    return service_trusted_accounts(current_account().value_or(SidBytes{}), service_sid(ServiceName).value_or(SidBytes{}));
}

}  // namespace service::hub::process
