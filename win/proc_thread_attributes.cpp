/*
 * Builds a process attribute list in a heap block and ties its deletion to the owning object. The
 * block's presence in storage_ means that the list is initialised, which is what reset() relies on
 * when the owner is destroyed or assigned to.
 */
#include "win/proc_thread_attributes.h"

namespace win {

Result<ProcThreadAttributeList> ProcThreadAttributeList::make(std::span<const ProcThreadAttribute> attributes) {
    const auto count = static_cast<DWORD>(attributes.size());
    SIZE_T size = 0;
    // The size query always "fails" with ERROR_INSUFFICIENT_BUFFER.
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    if (size == 0) return failed_call("InitializeProcThreadAttributeList");
    ProcThreadAttributeList list;
    // Held in a local until initialisation succeeds: an early return then frees plain bytes, and
    // DeleteProcThreadAttributeList never sees an uninitialised block.
    auto storage = std::make_unique<std::byte[]>(size);
    auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    KESTOVA_RETURN_IF_FALSE(InitializeProcThreadAttributeList, raw, count, 0, &size);
    // Initialised: from here the owner deletes it, on failure too.
    list.storage_ = std::move(storage);
    for (const ProcThreadAttribute& entry : attributes) {
        KESTOVA_RETURN_IF_FALSE(UpdateProcThreadAttribute, raw, 0, entry.attribute, entry.value, entry.size, nullptr,
                                nullptr);
    }
    return list;
}

ProcThreadAttributeList& ProcThreadAttributeList::operator=(ProcThreadAttributeList&& other) noexcept {
    if (this != &other) {
        // The current list has to be deleted first; moving the pointer alone would free its memory
        // without DeleteProcThreadAttributeList.
        reset();
        storage_ = std::move(other.storage_);
    }
    return *this;
}

ProcThreadAttributeList::~ProcThreadAttributeList() { reset(); }

LPPROC_THREAD_ATTRIBUTE_LIST ProcThreadAttributeList::get() const noexcept {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
}

void ProcThreadAttributeList::reset() noexcept {
    // Deletion needs the memory, so it precedes the release. A moved-from owner holds null and
    // skips it.
    if (storage_) DeleteProcThreadAttributeList(get());
    storage_.reset();
}

}  // namespace win
