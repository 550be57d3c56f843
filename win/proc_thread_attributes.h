#pragma once
// An owned PROC_THREAD_ATTRIBUTE_LIST, for CreateProcessW with
// STARTUPINFOEXW: the list is sized, initialised and filled in one call and
// deleted when its owner goes.

#include "win/result.h"

#include <windows.h>

#include <cstddef>
#include <memory>
#include <span>

namespace win {

// One attribute as UpdateProcThreadAttribute takes it. The list keeps only
// the pointer: `value` must stay where it is until the process is created.
struct ProcThreadAttribute {
    DWORD_PTR attribute = 0;
    void* value = nullptr;
    SIZE_T size = 0;
};

class ProcThreadAttributeList {
public:
    // A list holding exactly `attributes`, or the call that failed (an
    // attribute the system does not know among them).
    static Result<ProcThreadAttributeList> make(std::span<const ProcThreadAttribute> attributes);

    ProcThreadAttributeList(ProcThreadAttributeList&&) noexcept = default;
    ProcThreadAttributeList& operator=(ProcThreadAttributeList&& other) noexcept;
    ProcThreadAttributeList(const ProcThreadAttributeList&) = delete;
    ProcThreadAttributeList& operator=(const ProcThreadAttributeList&) = delete;
    ~ProcThreadAttributeList();

    // For STARTUPINFOEXW::lpAttributeList.
    LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept;

private:
    ProcThreadAttributeList() = default;
    void reset() noexcept;

    // The list is opaque and its size known only at run time; the heap block
    // does not move when the owner does.
    std::unique_ptr<std::byte[]> storage_;
};

}  // namespace win
