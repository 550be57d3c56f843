#pragma once
// One move-only owner for every kind of resource a C interface hands out:
// Win32 handles and sockets, BCrypt handles, nghttp2 sessions. Per kind a
// traits type names the value type, the value an empty owner holds, which
// values are no resource at all, and the call that releases one.
//
// put() hands the owner's slot to a creator that reports its result through
// an out-parameter, so that nothing is ever held raw between the creator and
// its owner:
//
//     base::Owned<SessionTraits> session;
//     nghttp2_session_server_new(session.put(), callbacks.get(), user_data);

#include <utility>

namespace base {

template <class Traits>
class Owned {
public:
    using value_type = typename Traits::value_type;

    Owned() noexcept = default;
    explicit Owned(value_type v) noexcept : v_(v) {}
    Owned(Owned&& other) noexcept : v_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    value_type get() const noexcept { return v_; }
    // True exactly when reset() would release what is held.
    explicit operator bool() const noexcept { return Traits::is_valid(v_); }

    [[nodiscard]] value_type release() noexcept { return std::exchange(v_, Traits::empty()); }

    void reset(value_type v = Traits::empty()) noexcept {
        value_type old = std::exchange(v_, v);
        if (Traits::is_valid(old)) Traits::close(old);
    }

    // Releases what is held and returns the slot for a creator to fill.
    [[nodiscard]] value_type* put() noexcept {
        reset();
        return &v_;
    }

private:
    value_type v_ = Traits::empty();
};

// Resources that a C library hands out as pointers, null meaning none, and
// releases with one call taking that pointer.
template <class T, void (*Release)(T*)>
struct PointerTraits {
    using value_type = T*;
    static T* empty() noexcept { return nullptr; }
    static bool is_valid(T* p) noexcept { return p != nullptr; }
    static void close(T* p) noexcept { Release(p); }
};

template <class T, void (*Release)(T*)>
using OwnedPointer = Owned<PointerTraits<T, Release>>;

}  // namespace base
