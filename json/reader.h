#pragma once
// A strict JSON (RFC 8259) pull reader over bytes held in memory.
//
// The caller drives it byte by byte: peek at the next byte, consume it, or
// ask for a whole string, number, literal or value. It builds no tree. Every
// error is a value carrying a message and a line/column position, so that a
// caller can tell a client exactly where its document went wrong.
//
// Position model: the reader's index is the count of bytes consumed. An error
// about a byte already consumed is placed at the index; an error about a byte
// only peeked at counts that byte too (index + 1), except at the end of the
// data.

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json {

struct Error {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;
};

// message + " at line L column C"
std::string describe(const Error& error);

// A value or the error that prevented it.
template <class T>
using Result = base::Result<T, Error>;

// The outcome of a step that yields nothing: empty when it succeeded.
using Status = base::Status<Error>;

// A number read for its value: an integer that fits 64 bits (unsigned when
// non-negative, signed when negative), or else a double.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// Decimal text of a number: integers as written without leading zeros, floats
// in their shortest round-trip form with ".0" added where they would
// otherwise read as an integer.
std::string format_number(const Number& number);

// Nesting depth that skip_value and begin_nested allow, counting the outermost
// array or object as 1. Deeper documents are refused rather than risking the
// stack of a worker thread.
inline constexpr std::size_t MaxDepth = 128;

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    std::size_t index() const { return index_; }

    // The next byte, or nothing at the end of the data.
    std::optional<unsigned char> peek() const;
    // Consumes the next byte; does nothing at the end of the data.
    void consume();
    // Consumes JSON white space (space, tab, line feed, carriage return),
    // then peeks.
    std::optional<unsigned char> skip_whitespace();
    // Consumes white space, then `expected` when it comes next; whether it did.
    bool take(unsigned char expected);

    // An error placed at the index (about a consumed byte).
    Error consumed_error(std::string message) const;
    // An error placed at index + 1, or at the end (about a peeked byte).
    Error peek_error(std::string message) const;
    Error error_at(std::string message, std::size_t position) const;

    // Depth accounting for arrays and objects. begin_nested is called with
    // the opening bracket or brace peeked: it refuses with "recursion limit
    // exceeded" at that byte, or consumes it and counts one level more.
    Status begin_nested();
    void end_nested();

    // The rest of a string whose opening quote is consumed, unescaped. With
    // the closing quote consumed, the text must be valid UTF-8.
    Result<std::string> read_string();
    // The same syntax checks as read_string, but no UTF-8 check and no
    // surrogate pairing in \u escapes; nothing is kept.
    Status skip_string();

    // A number, its first byte ('-' or a digit) peeked. A float too large
    // for a double fails with "number out of range"; skip_number checks the
    // syntax only.
    Result<Number> read_number();
    Status skip_number();

    // The rest of a literal whose first byte is consumed, e.g. "ull" for null.
    Status expect_ident(std::string_view rest);

    // Skips one value of any type and depth; white space before it is skipped.
    Status skip_value();

    // For a value of the wrong type, peeked: "invalid type: <found>, expected
    // <expected>". A scalar is read first (its own syntax errors win) and the
    // error sits after it; an array or object is not consumed and the error
    // sits before its bracket.
    Error invalid_type(std::string_view expected);

    // Iteration over the members of an object whose "{" is consumed:
    // true with a member name's opening quote consumed (read the name, then
    // call expect_colon), false with "}" peeked but not consumed.
    Result<bool> next_member(bool first);
    Status expect_colon();
    // Iteration over the elements of an array whose "[" is consumed: true
    // with an element due (white space before it skipped), false with "]"
    // peeked but not consumed.
    Result<bool> next_element(bool first);

    // The closing "}" of an object whose members the caller has finished.
    Status end_object();
    // The closing "]" of an array of fixed length once its last expected
    // element is read: anything more is "trailing characters".
    Status end_array();

    // Only white space may remain: else "trailing characters".
    Status expect_end();

private:
    Result<std::uint16_t> read_hex4();
    Status read_escape(std::string* out);
    Status scan_number(Number* out);
    Status expect_digit();
    void skip_digits();
    Result<std::string> read_found();
    // Skips the items of an array or an object (`open` is its bracket,
    // already consumed) and its closing bracket.
    Status skip_container(unsigned char open);
    // The separator before the next item of an array or object, or its
    // closing `close`: the step that next_element and next_member share.
    Result<bool> next_item(bool first, char close, std::string_view eof_message, std::string_view separator_message);

    std::string_view data_;
    std::size_t index_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace json
