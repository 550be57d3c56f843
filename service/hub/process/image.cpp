#include "service/hub/process/image.h"

#include "service/hub/process/command_line.h"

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
    // A name can be at most 32767 code units long.
    std::wstring name(32768, L'\0');
    DWORD length = static_cast<DWORD>(name.size());
    KESTOVA_RETURN_IF_FALSE(QueryFullProcessImageNameW, process, 0, name.data(), &length);
    name.resize(length);
    auto image = open_attributes_only(long_path_form(std::move(name)));
    if (!image.ok()) return image.error();
    return file_identity(image.value().get());
}

}  // namespace service::hub::process
