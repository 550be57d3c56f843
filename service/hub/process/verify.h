#pragma once
// Verification of a launch target: the file's SHA-256 against the allowed
// digest. An accepted file stays open, shared for reading only, so that the
// launch runs exactly the bytes that were hashed, and everything the later
// steps need of it is found here once.

#include "service/hub/process/digest.h"
#include "service/hub/process/failure.h"
#include "service/hub/process/image.h"
#include "service/hub/process/request.h"
#include "service/hub/process/start_watch.h"
#include "win/handle.h"
#include "win/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace service::hub::process {

// Whether a file on a drive of this GetDriveTypeW type is opened: only a
// local one. A mapped network drive is not, nor a drive whose type the
// system cannot tell.
bool is_local_drive_type(UINT drive_type);

// An accepted file and what later steps need of it. Moves, never copies.
struct VerifiedTarget {
    win::OwnedFile file;      // GENERIC_READ, FILE_SHARE_READ only, not inheritable
    std::wstring final_path;  // every link resolved, in the \\?\ form
    FileIdentity identity;
    TargetKind kind = TargetKind::Program;
    std::string digest;
    // The folders of `final_path`, once the folder check has opened them:
    // held up to the launch, nobody can rename one of them, so the final
    // path read here still names the file when the launch runs it.
    std::vector<win::OwnedFile> folders;
};

// The refusal text, with `digest` empty when the file could not be read.
std::string refusal_message(std::string_view digest, std::string_view allowed);

// Hashes the file that the request's path names and compares it with
// `allowed`, by default the build's AllowedDigest. Only a path whose full
// form lies on a local drive letter is opened: a network path, a mapped
// network drive and the device namespace are refused before anything is
// opened. Links on the way are followed, but only a regular file on a volume
// is read: a pipe, a console, a device, a volume or a directory is refused
// unread. Why a file could not be opened or read is not told: it reads as an
// empty digest. An accepted file whose final path the system cannot tell is
// refused too. Once `watch` gives up, the open and the reads under way are
// cancelled and the file reads as one that could not be read.
StartStep<VerifiedTarget> verify_launch_target(const StartRequest& request, std::string_view allowed,
                                               const StartWatch& watch = {});
StartStep<VerifiedTarget> verify_launch_target(const StartRequest& request, const StartWatch& watch = {});

}  // namespace service::hub::process
