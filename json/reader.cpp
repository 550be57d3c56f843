/*
 * Walks JSON text with a single forward index and checks the grammar as it goes. Strings and
 * numbers have a reading and a skipping form; numbers share one scanner that takes a null output
 * when nothing is to be kept. Arrays and objects share one separator step, which leaves the
 * closing bracket for the caller to consume. Skipping a nested value recurses between skip_value
 * and skip_container, bounded by the depth counter. A failure returns an Error at once and does
 * not rewind the index, so a caller stops at the first one.
 */
#include "json/reader.h"

#include "utf8/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace json {

namespace {

bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

// Returns -1 for a byte that is no hex digit, which read_hex4 tests before using the value.
int hex_value(unsigned char b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

// Encodes one code point in one to four bytes. It does not check for surrogates or values above
// 0x10FFFF; read_escape passes neither. Example: 0x20AC is below 0x10000, so it becomes 0xE0|0x2,
// 0x80|0x02, 0x80|0x2C, which is E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_low_surrogate(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool is_high_surrogate(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

}  // namespace

std::string describe(const Error& error) {
    return error.message + " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
}

std::string format_number(const Number& number) {
    switch (number.kind) {
    case Number::Kind::Unsigned: return std::to_string(number.u);
    case Number::Kind::Signed: return std::to_string(number.i);
    case Number::Kind::Float: break;
    }
    char buffer[64];
    // The shortest form of a double fits well within 64 characters, so the error code is not
    // checked.
    const auto done = std::to_chars(buffer, buffer + sizeof buffer, number.f);
    std::string text(buffer, done.ptr);
    // Text made of digits and a sign alone would read as an integer: 1e2 prints as "100" and
    // becomes "100.0". A form with an exponent, such as "1e+20", already shows that it is a float
    // and is left alone.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

std::optional<unsigned char> Reader::peek() const {
    if (index_ >= data_.size()) return std::nullopt;
    return static_cast<unsigned char>(data_[index_]);
}

void Reader::consume() {
    if (index_ < data_.size()) ++index_;
}

std::optional<unsigned char> Reader::skip_whitespace() {
    for (;;) {
        const auto b = peek();
        if (!b || (*b != ' ' && *b != '\t' && *b != '\n' && *b != '\r')) return b;
        consume();
    }
}

Error Reader::error_at(std::string message, std::size_t position) const {
    Error error{std::move(message), 1, 0};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < position; ++i) {
        if (data_[i] == '\n') {
            ++error.line;
            line_start = i + 1;
        }
    }
    error.column = position - line_start;
    return error;
}

Error Reader::consumed_error(std::string message) const { return error_at(std::move(message), index_); }

Error Reader::peek_error(std::string message) const {
    return error_at(std::move(message), std::min(index_ + 1, data_.size()));
}

Status Reader::begin_nested() {
    // Tested before consuming, so the error points at the bracket that goes too deep and the index
    // stays in front of it.
    if (depth_ >= MaxDepth) return peek_error("recursion limit exceeded");
    ++depth_;
    consume();
    return std::nullopt;
}

void Reader::end_nested() {
    // The guard keeps an unmatched call from wrapping the unsigned counter, after which
    // begin_nested would refuse everything.
    if (depth_ > 0) --depth_;
}

Result<std::uint16_t> Reader::read_hex4() {
    if (data_.size() - index_ < 4) {
        index_ = data_.size();
        return consumed_error("EOF while parsing a string");
    }
    std::uint16_t value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(static_cast<unsigned char>(data_[index_]));
        consume();
        // A bad digit is only noted, so all four bytes are consumed and the error sits after the
        // fourth, not at the bad one.
        if (h < 0) valid = false;
        value = static_cast<std::uint16_t>((value << 4) | (h < 0 ? 0 : h));
    }
    if (!valid) return consumed_error("invalid escape");
    return value;
}

// After the backslash. With out null the escape is checked for syntax only.
Status Reader::read_escape(std::string* out) {
    const auto b = peek();
    if (!b) return consumed_error("EOF while parsing a string");
    consume();
    char plain = 0;
    switch (*b) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return consumed_error("invalid escape");
    }
    if (plain != 0) {
        if (out) *out += plain;
        return std::nullopt;
    }
    auto first = read_hex4();
    if (!first.ok()) return first.error();
    // When skipping, four hex digits are enough. The second half of a surrogate pair then goes
    // through skip_string's loop as an escape of its own.
    if (!out) return std::nullopt;
    const std::uint16_t high = first.value();
    if (is_low_surrogate(high)) return consumed_error("lone leading surrogate in hex escape");
    if (!is_high_surrogate(high)) {
        append_utf8(*out, high);
        return std::nullopt;
    }
    for (const unsigned char expected : {'\\', 'u'}) {
        const auto next = peek();
        if (!next) return consumed_error("EOF while parsing a string");
        consume();
        if (*next != expected) return consumed_error("unexpected end of hex escape");
    }
    auto second = read_hex4();
    if (!second.ok()) return second.error();
    const std::uint16_t low = second.value();
    if (!is_low_surrogate(low)) return consumed_error("lone leading surrogate in hex escape");
    append_utf8(*out, 0x10000 + ((std::uint32_t(high) - 0xD800) << 10) + (low - 0xDC00));
    return std::nullopt;
}

Result<std::string> Reader::read_string() {
    std::string text;
    for (;;) {
        const auto b = peek();
        if (!b) return consumed_error("EOF while parsing a string");
        consume();
        if (*b == '"') break;
        if (*b == '\\') {
            if (auto error = read_escape(&text)) return *error;
        } else if (*b < 0x20) {
            return consumed_error("control character (\\u0000-\\u001F) found while parsing a string");
        } else {
            text += static_cast<char>(*b);
        }
    }
    // Checked once on the whole text, because a multi-byte sequence arrives one byte at a time.
    // The error therefore sits after the closing quote, not at the bad byte.
    if (!utf8::is_valid(text)) return consumed_error("invalid unicode code point");
    return text;
}

Status Reader::skip_string() {
    for (;;) {
        const auto b = peek();
        if (!b) return consumed_error("EOF while parsing a string");
        consume();
        if (*b == '"') return std::nullopt;
        if (*b == '\\') {
            if (auto error = read_escape(nullptr)) return error;
        } else if (*b < 0x20) {
            return consumed_error("control character (\\u0000-\\u001F) found while parsing a string");
        }
    }
}

Status Reader::expect_digit() {
    const auto b = peek();
    if (!b) return consumed_error("EOF while parsing a value");
    // Consumed before it is judged, so that the error position counts the offending byte.
    consume();
    if (!is_digit(*b)) return consumed_error("invalid number");
    return std::nullopt;
}

void Reader::skip_digits() {
    while (peek() && is_digit(*peek())) consume();
}

// Checks the grammar first, then converts the accepted text if `out` is given. Conversion tries an
// unsigned 64-bit magnitude and falls back to a double when there is a fraction or exponent, or
// when the integer does not fit.
Status Reader::scan_number(Number* out) {
    const std::size_t start = index_;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        consume();
    }
    // Noted before expect_digit consumes the digit. JSON allows nothing but a fraction or exponent
    // after a leading zero, so "01" fails at its second byte, which is still unread and hence a
    // peek error.
    const bool leading_zero = peek() == '0';
    if (auto error = expect_digit()) return error;
    if (leading_zero) {
        if (peek() && is_digit(*peek())) return peek_error("invalid number");
    } else {
        skip_digits();
    }
    // If the index is still here after the next two steps, there was no fraction or exponent. The
    // form decides, not the value: 1e2 is a float.
    const std::size_t integer_end = index_;
    if (peek() == '.') {
        consume();
        if (auto error = expect_digit()) return error;
        skip_digits();
    }
    if (peek() == 'e' || peek() == 'E') {
        consume();
        if (peek() == '+' || peek() == '-') consume();
        if (auto error = expect_digit()) return error;
        skip_digits();
    }
    if (!out) return std::nullopt;

    const std::string_view text = data_.substr(start, index_ - start);
    if (index_ == integer_end) {
        const std::string_view digits = text.substr(negative ? 1 : 0);
        std::uint64_t magnitude = 0;
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        // Above 18446744073709551615 from_chars reports out of range, and the number goes on to
        // the double conversion below.
        if (parsed.ec == std::errc()) {
            // This is 2^63, the magnitude of the lowest signed value and one more than the
            // highest.
            constexpr auto MinMagnitude = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
            if (!negative) {
                *out = Number{Number::Kind::Unsigned, magnitude, 0, 0.0};
                return std::nullopt;
            }
            if (magnitude <= MinMagnitude) {
                // 2^63 has no positive int64 counterpart to negate, so the minimum is named
                // directly. One further, -9223372036854775809, fails the test above and becomes a
                // double.
                const auto value = magnitude == MinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(magnitude);
                *out = Number{Number::Kind::Signed, 0, value, 0.0};
                return std::nullopt;
            }
        }
    }
    // strtod rounds correctly and tells overflow (infinity) from underflow
    // (zero), which from_chars reports alike.
    const std::string copy(text);
    // strtod needs a terminating zero, which a view into the data does not have; hence the copy.
    const double value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return consumed_error("number out of range");
    *out = Number{Number::Kind::Float, 0, 0, value};
    return std::nullopt;
}

Result<Number> Reader::read_number() {
    Number number;
    if (auto error = scan_number(&number)) return *error;
    return number;
}

Status Reader::skip_number() { return scan_number(nullptr); }

// A wrong byte is consumed, so "nulx" fails at column 4. What follows the literal is not examined:
// "nullx" passes here and the x is left to the caller's next step.
Status Reader::expect_ident(std::string_view rest) {
    for (const char expected : rest) {
        const auto b = peek();
        if (!b) return consumed_error("EOF while parsing a value");
        consume();
        if (*b != static_cast<unsigned char>(expected)) return consumed_error("expected ident");
    }
    return std::nullopt;
}

Status Reader::skip_value() {
    const auto b = skip_whitespace();
    if (!b) return peek_error("EOF while parsing a value");
    switch (*b) {
    case 'n': consume(); return expect_ident("ull");
    case 't': consume(); return expect_ident("rue");
    case 'f': consume(); return expect_ident("alse");
    case '"': consume(); return skip_string();
    case '[':
    case '{': {
        if (auto error = begin_nested()) return error;
        // The status is kept so that the level is given back on failure as well as on success.
        Status status = skip_container(*b);
        end_nested();
        return status;
    }
    default:
        if (*b == '-' || is_digit(*b)) return skip_number();
        return peek_error("expected value");
    }
}

Status Reader::skip_container(unsigned char open) {
    const bool members = open == '{';
    for (bool first = true;; first = false) {
        // Either call leaves a closing bracket unread, which is why the end of the container is
        // consumed here.
        auto more = members ? next_member(first) : next_element(first);
        if (!more.ok()) return more.error();
        if (!more.value()) {
            consume();
            return std::nullopt;
        }
        if (members) {
            // next_member has already consumed the opening quote, which is where skip_string
            // expects to start.
            if (auto error = skip_string()) return error;
            if (auto error = expect_colon()) return error;
        }
        if (auto error = skip_value()) return error;
    }
}

// Describes the value for invalid_type. Scalars are consumed while being described; brackets are
// only peeked at, so the index stays before them.
Result<std::string> Reader::read_found() {
    const auto b = peek();
    if (!b) return peek_error("EOF while parsing a value");
    switch (*b) {
    case 'n':
        consume();
        if (auto e = expect_ident("ull")) return *e;
        return std::string("null");
    case 't':
        consume();
        if (auto e = expect_ident("rue")) return *e;
        return std::string("boolean `true`");
    case 'f':
        consume();
        if (auto e = expect_ident("alse")) return *e;
        return std::string("boolean `false`");
    case '"': {
        consume();
        auto text = read_string();
        if (!text.ok()) return text.error();
        return "string \"" + text.value() + "\"";
    }
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    default: break;
    }
    if (*b != '-' && !is_digit(*b)) return peek_error("expected value");
    auto number = read_number();
    if (!number.ok()) return number.error();
    const bool integer = number.value().kind != Number::Kind::Float;
    return (integer ? "integer `" : "floating point `") + format_number(number.value()) + "`";
}

Error Reader::invalid_type(std::string_view expected) {
    auto found = read_found();
    // A value that is itself malformed is reported as such, since its type cannot be named.
    if (!found.ok()) return found.error();
    return consumed_error("invalid type: " + found.value() + ", expected " + std::string(expected));
}

Result<bool> Reader::next_item(bool first, char close, std::string_view eof_message,
                               std::string_view separator_message) {
    auto b = skip_whitespace();
    // An empty optional equals no character, so this comparison is false at the end of the data
    // and the next line handles that case.
    if (b == close) return false;
    if (!b) return peek_error(std::string(eof_message));
    // Before the first item no comma is expected. In "[,1]" the comma is thus taken for the start
    // of an item, and skip_value reports "expected value" there.
    if (!first) {
        if (*b != ',') return peek_error(std::string(separator_message));
        consume();
        b = skip_whitespace();
        // The same bracket that ends the list after an item is an error after a comma: "[1,]" has
        // three bytes consumed, so the error is at column 4.
        if (b == close) return peek_error("trailing comma");
        if (!b) return peek_error("EOF while parsing a value");
    }
    return true;
}

Result<bool> Reader::next_member(bool first) {
    auto more = next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`");
    if (!more.ok() || !more.value()) return more;
    if (peek() != '"') return peek_error("key must be a string");
    consume();
    return true;
}

bool Reader::take(unsigned char expected) {
    // White space stays consumed even when the answer is false; the callers rely on this to peek
    // at the offending byte afterwards.
    if (skip_whitespace() != expected) return false;
    consume();
    return true;
}

Status Reader::expect_colon() {
    if (take(':')) return std::nullopt;
    return peek_error(peek() ? "expected `:`" : "EOF while parsing an object");
}

Result<bool> Reader::next_element(bool first) {
    return next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

Status Reader::end_object() {
    if (take('}')) return std::nullopt;
    const auto b = peek();
    if (!b) return peek_error("EOF while parsing an object");
    // The caller has read its last member, so a comma is refused whatever follows it.
    return peek_error(*b == ',' ? "trailing comma" : "trailing characters");
}

Status Reader::end_array() {
    if (take(']')) return std::nullopt;
    if (!peek()) return peek_error("EOF while parsing a list");
    // The comma is consumed to see what comes after it. With "]" next it was a trailing comma;
    // otherwise there are surplus elements, and the error points at the byte after the comma and
    // any white space.
    if (take(',') && skip_whitespace() == ']') return peek_error("trailing comma");
    return peek_error("trailing characters");
}

Status Reader::expect_end() {
    if (skip_whitespace()) return peek_error("trailing characters");
    return std::nullopt;
}

}  // namespace json
