#pragma once
// Which file a handle is open on, and which file a process was created from:
// the volume and the file's id on it, the same through every name and link
// that leads to the file, different for a copy with the same bytes.

#include "win/handle.h"
#include "win/result.h"

#include <windows.h>

#include <array>
#include <string>

namespace service::hub::process {

struct FileIdentity {
    unsigned long long volume = 0;
    std::array<unsigned char, 16> file{};
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that `file` is open on, or the failed call when
// the system cannot tell it (no file on a volume).
win::Result<FileIdentity> file_identity(HANDLE file);

// `path` opened for its attributes only, with every kind of sharing: the open
// neither needs nor hinders any other access to the file.
win::Result<win::OwnedFile> open_attributes_only(const std::wstring& path);

// The identity of the file that `process` runs as its image, found by the
// name the system keeps for that image.
win::Result<FileIdentity> process_image_identity(HANDLE process);

}  // namespace service::hub::process
