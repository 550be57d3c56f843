#pragma once
// Verification of a launch target: the file's SHA-256 against the allowed
// digest. An accepted file stays open, shared for reading only, so that the
// launch runs exactly the bytes that were hashed.

#include "base/result.h"
#include "win/handle.h"
#include "win/result.h"

#include <string>
#include <string_view>

namespace service::hub::process {

inline constexpr std::size_t HashReadSize = 4096;

// The digest of `file` from its current position to its end as 64 lowercase
// hexadecimal characters, or the read (or hash) call that failed.
win::Result<std::string> file_sha256_hex(HANDLE file);

// Whether a file on a drive of this GetDriveTypeW type is opened: only a
// local one. A mapped network drive is not, nor a drive whose type the
// system cannot tell.
bool is_local_drive_type(UINT drive_type);

struct Accepted {
    win::OwnedFile file;  // GENERIC_READ, FILE_SHARE_READ only, not inheritable
};
struct Refused {
    std::string message;
};
using Verdict = base::Result<Accepted, Refused>;

// The refusal text, with `digest` empty when the file could not be read.
std::string refusal_message(std::string_view digest, std::string_view allowed);

// Hashes the file that `path` (UTF-8, as the client sent it) names and
// compares it with `allowed`, by default the build's AllowedDigest. Only a
// path whose full form lies on a local drive letter is opened: a network
// path, a mapped network drive and the device namespace are refused before
// anything is opened. Links on the way are followed, but only a regular file
// on a volume is read: a pipe, a console, a device, a volume or a directory
// is refused unread. Why a file could not be opened or read is not told: it
// reads as an empty digest.
Verdict verify_launch_target(std::string_view path, std::string_view allowed);
Verdict verify_launch_target(std::string_view path);

}  // namespace service::hub::process
