#pragma once
// The SHA-256 digest (64 lowercase hexadecimal characters) of the one program
// the service launches, fixed when the service is built.

#include <string_view>

namespace service::hub::process {

inline constexpr std::string_view AllowedDigest =
#include "allowed_digest.inc"
    ;

static_assert(AllowedDigest.size() == 64, "a SHA-256 digest has 64 hexadecimal characters");

}  // namespace service::hub::process
