#pragma once
// The SHA-256 digest of a file as verification takes it, read through the
// handle that later runs it, with the first bytes kept on the way.

#include "service/hub/process/start_watch.h"
#include "win/result.h"

#include <windows.h>

#include <cstddef>
#include <string>

namespace service::hub::process {

inline constexpr std::size_t HashReadSize = 4096;

struct FileDigest {
    std::string hex;              // 64 lowercase hexadecimal characters
    bool begins_with_mz = false;  // the first two bytes read are "MZ", a program image's mark
};

// The digest of `file` from its current position to its end, with whether
// the bytes it began with are a program image's, or the read (or hash) call
// that failed. Abandoned at the next read once `watch` gives up, as a read
// that failed with ERROR_OPERATION_ABORTED.
win::Result<FileDigest> file_sha256(HANDLE file, const StartWatch& watch = {});

// The digest of `file` when it is a regular file on a volume; an empty one
// (no hex) for anything else and for a file that cannot be read. A pipe, a
// console or another device may keep a read waiting for as long as its
// other end likes, and a volume or a raw disk is no program: none is read.
FileDigest regular_file_digest(HANDLE file, const StartWatch& watch = {});

}  // namespace service::hub::process
