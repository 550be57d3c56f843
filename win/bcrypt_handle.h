#pragma once
// Owners of the BCrypt (CNG) handles: an algorithm provider, closed with
// BCryptCloseAlgorithmProvider, and a hash object, destroyed with
// BCryptDestroyHash. Both creators fill an out-parameter; put() hands them
// the owner's slot.

#include "win/handle.h"

#include <bcrypt.h>

namespace win {

inline void close_algorithm(BCRYPT_ALG_HANDLE algorithm) { BCryptCloseAlgorithmProvider(algorithm, 0); }
inline void destroy_hash(BCRYPT_HASH_HANDLE hash) { BCryptDestroyHash(hash); }

// Both handle types are void*, null when there is none.
using OwnedAlgorithm = base::OwnedPointer<void, close_algorithm>;
using OwnedHash = base::OwnedPointer<void, destroy_hash>;

}  // namespace win
