#pragma once
// The grammar of UTF-8 (RFC 3629): the well-formed byte sequences, with no
// overlong forms, no surrogates and nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace utf8 {

struct Sequence {
    std::size_t length = 0;  // bytes it covers
    bool well_formed = false;
};

// What the front of `text` holds: a well-formed sequence (1 to 4 bytes), or
// else its maximal ill-formed subsequence: the longest start of a well-formed
// sequence there, or the one byte that starts none (1 to 3 bytes). Empty
// text holds no sequence (length 0).
Sequence front(std::string_view text);

// Whether `text` is a series of well-formed sequences.
bool is_valid(std::string_view text);

}  // namespace utf8
