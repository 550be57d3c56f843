#include "service/hub/process/verify.h"

#include "service/hub/process/allowed_digest.h"
#include "service/hub/process/io_cancel.h"
#include "win/path.h"

#include <optional>

namespace service::hub::process {
namespace {

// The full form of `path` when it names a file on a local drive letter.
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

std::string refusal_message(std::string_view digest, std::string_view allowed) {
    std::string message = "The SHA256 hash of the program requesting execution is: ";
    message += digest;
    message += ". The helper program only allows execution of applications with the SHA256 hash: ";
    message += allowed;
    message += ".";
    return message;
}

StartStep<VerifiedTarget> verify_launch_target(const StartRequest& request, std::string_view allowed,
                                               const StartWatch& watch) {
    const CancelWhenGivenUp cancel(watch);
    win::OwnedFile file = watch.given_up() ? win::OwnedFile() : open_for_verification(request);
    // The file's names are read once, from the handle (never from the
    // client's text), before its bytes: the folder check and the launch both
    // go by the final path. A failure to read it is told only once the digest
    // has matched.
    auto final_path = file ? win::final_path_of(file.get()) : win::Result<std::wstring>(std::wstring());
    // CreateProcessW runs a file named .bat or .cmd through the command
    // interpreter, whatever its bytes.
    const bool named_as_script = final_path.ok() && win::is_batch_file(final_path.value());
    const FileDigest digest = file ? regular_file_digest(file.get(), watch) : FileDigest{};
    if (digest.hex.empty() || digest.hex != allowed) {
        // Closed before the refusal is sent, so the file is free at once.
        file.reset();
        return refusal(refusal_message(digest.hex, allowed));
    }
    if (!final_path.ok()) {
        return refusal("The program is not started: its final path cannot be read: " +
                       as_start_failure(final_path.error()).text + ".");
    }
    auto identity = file_identity(file.get());
    KESTOVA_RETURN_IF_FAILED(identity);
    TargetKind kind = TargetKind::Program;
    if (named_as_script) kind = digest.begins_with_mz ? TargetKind::ImageNamedAsScript : TargetKind::Script;
    return VerifiedTarget{std::move(file), std::move(final_path.value()), identity.value(), kind, digest.hex, {}};
}

StartStep<VerifiedTarget> verify_launch_target(const StartRequest& request, const StartWatch& watch) {
    return verify_launch_target(request, AllowedDigest, watch);
}

}  // namespace service::hub::process
