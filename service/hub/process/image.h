#pragma once
// Which file a handle is open on, and which file a process was created from:
// the volume and the file's id on it, the same through every name and link
// that leads to the file, different for a copy with the same bytes.

#include "win/result.h"

#include <windows.h>

#include <array>

namespace hub {

struct FileIdentity {
    unsigned long long volume = 0;
    std::array<unsigned char, 16> file{};
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that `file` is open on, or the failed call when
// the system cannot tell it (no file on a volume).
win::Result<FileIdentity> file_identity(HANDLE file);

// The identity of the file that `process` runs as its image, found by the
// name the system keeps for that image.
win::Result<FileIdentity> process_image_identity(HANDLE process);

}  // namespace hub
