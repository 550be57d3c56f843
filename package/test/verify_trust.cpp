// verify_trust <file>: what WinVerifyTrust finds in the file's Authenticode
// signature, as one line:
//   <result> <chain status> <signer>
// the HRESULT of the verification and the error status of the signer's
// certificate chain (CERT_TRUST_STATUS.dwErrorStatus), each as 0x and eight
// hex digits, and the signer certificate's display name; "-" stands for the
// chain status and the name where the verification got no signer. Exits 0;
// a usage error exits 2. Revocation is not checked and no user interface is
// shown.
#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>

namespace {

struct Signer {
    DWORD chain_status = 0;
    std::wstring name;
};

struct TrustReport {
    LONG result = 0;
    std::optional<Signer> signer;
};

std::wstring display_name(PCCERT_CONTEXT cert) {
    wchar_t name[256] = L"";
    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, std::size(name));
    return name;
}

// The verify call's state holds the signers and their chains until the
// close call, whatever the result.
std::optional<Signer> first_signer(HANDLE state) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR* signer = provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer == nullptr || signer->pChainContext == nullptr || signer->csCertChain == 0) return std::nullopt;
    return Signer{signer->pChainContext->TrustStatus.dwErrorStatus, display_name(signer->pasCertChain[0].pCert)};
}

TrustReport verify_file(const wchar_t* path) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path;

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as the window: there is no interactive user to ask.
    const auto no_window = static_cast<HWND>(INVALID_HANDLE_VALUE);
    TrustReport report;
    report.result = WinVerifyTrust(no_window, &action, &data);
    report.signer = first_signer(data.hWVTStateData);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(no_window, &action, &data);
    return report;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: verify_trust <file>\n", stderr);
        return 2;
    }
    const TrustReport report = verify_file(argv[1]);
    std::printf("0x%08lX ", static_cast<unsigned long>(report.result));
    if (report.signer)
        std::printf("0x%08lX %ls\n", static_cast<unsigned long>(report.signer->chain_status),
                    report.signer->name.c_str());
    else
        std::printf("- -\n");
    return 0;
}
