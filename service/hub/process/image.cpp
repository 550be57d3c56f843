/*
 * Tells files apart by volume and file id rather than by path. A process is resolved in steps: its
 * image path is looked up, that path is opened for attributes, and the identity is read from the
 * handle. The first step that fails ends the chain with its own error.
 */
#include "service/hub/process/image.h"

#include "win/path.h"

#include <cstring>
#include <string>

namespace service::hub::process {

using win::failed_call;

win::Result<FileIdentity> file_identity(HANDLE file) {
    FileIdentity identity;
    // The 128-bit id where the file system has one (ReFS ids do not fit the
    // 64 bits of the older call).
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof(id))) {
        identity.volume = id.VolumeSerialNumber;
        static_assert(sizeof(id.FileId.Identifier) == sizeof(identity.file));
        std::memcpy(identity.file.data(), id.FileId.Identifier, identity.file.size());
        return identity;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    KESTOVA_RETURN_IF_FALSE(GetFileInformationByHandle, file, &info);
    identity.volume = info.dwVolumeSerialNumber;
    // The two halves form one 64-bit id: high 1 and low 2 give 0x100000002. It fills the first 8
    // bytes, and the other 8 keep their initial zeros, so equal ids compare equal.
    const unsigned long long index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    std::memcpy(identity.file.data(), &index, sizeof(index));
    return identity;
}

win::Result<win::OwnedFile> open_attributes_only(const std::wstring& path) {
    win::OwnedFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return failed_call("CreateFileW");
    return file;
}

win::Result<FileIdentity> process_image_identity(HANDLE process) {
    auto name = win::process_image_path(process);
    if (!name.ok()) return name.error();
    auto image = open_attributes_only(name.value());
    if (!image.ok()) return image.error();
    // The opened file stays owned by image until the identity has been read.
    return file_identity(image.value().get());
}

}  // namespace service::hub::process
