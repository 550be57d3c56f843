/*
 * Produces the text of an HTTP/1.1 reply head by appending to a string the caller owns. Both date
 * functions share one formatter that writes into a fixed buffer: one copies the result into a new
 * string, the other keeps it per thread and hands out a view of it. The head builder takes the
 * date as finished text, so the caller chooses which of the two supplies it.
 */
#include "http/wire.h"

#include "text/ascii.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <iterator>

namespace http {

std::string_view reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unlisted code still gets a phrase, so the status line keeps its three parts: 299 gives
    // "HTTP/1.1 299 Unknown".
    default: return "Unknown";
    }
}

namespace {

using FixdateText = char[32];

// Writes the date into `text`; returns its length (29 for years 0 to 9999).
std::size_t format_imf_fixdate(std::chrono::system_clock::time_point when, FixdateText& text) {
    using namespace std::chrono;
    // Indexed by c_encoding, which counts from Sunday as 0, so the order matters. Fixed names keep
    // the text independent of the locale.
    static constexpr std::array<const char*, 7> Days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> Months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // floor rounds towards the past, so a time before 1970 gets the day it falls in and when - day
    // is never negative.
    const auto day = floor<days>(when);
    const year_month_day ymd{day};
    const hh_mm_ss time{floor<seconds>(when - day)};
    const int n =
        std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", Days[weekday{day}.c_encoding()],
                      static_cast<unsigned>(ymd.day()), Months[static_cast<unsigned>(ymd.month()) - 1],
                      static_cast<int>(ymd.year()), static_cast<int>(time.hours().count()),
                      static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    // snprintf returns a negative number on failure and the untruncated length when the buffer is
    // too small. Clamping to 0..31 keeps the result within the characters actually stored.
    return std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof text - 1);
}

template <class Integer>
void append_decimal(std::string& out, Integer value) {
    // A 64-bit integer needs at most 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not looked at.
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(digits, end);
}

void append_lower(std::string& out, std::string_view text) {
    // Only the part added here is lowered; what the caller already had in the buffer keeps its
    // case.
    const std::size_t start = out.size();
    out += text;
    for (std::size_t i = start; i < out.size(); ++i) out[i] = text::ascii_lower(out[i]);
}

}  // namespace

std::string imf_fixdate(std::chrono::system_clock::time_point when) {
    FixdateText text;
    // The array is passed as a pointer, and the constructor reads it after the formatting call has
    // filled it, whichever argument is evaluated first.
    return std::string(text, format_imf_fixdate(when, text));
}

std::string_view reply_date(std::chrono::system_clock::time_point now) {
    struct Cache {
        std::chrono::sys_seconds second{std::chrono::sys_seconds::min()};
        FixdateText text;
        std::size_t size = 0;
    };
    // One cache per thread needs no lock, but the returned view points into it and so must not
    // outlive the thread.
    thread_local Cache cache;
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    // The initial second is the lowest value of its type, so a thread's first call formats.
    // Testing for a difference, not for a later time, also refreshes the text when the clock is
    // set back.
    if (second != cache.second) {
        cache.size = format_imf_fixdate(second, cache.text);
        cache.second = second;
    }
    return std::string_view(cache.text, cache.size);
}

std::string h1_reply_head(const Reply& reply, std::chrono::system_clock::time_point now) {
    std::string head;
    // The temporary date string lives until the end of this statement, which covers the whole use
    // of the view made from it.
    append_h1_reply_head(head, reply, imf_fixdate(now));
    return head;
}

void append_h1_reply_head(std::string& out, const Reply& reply, std::string_view date, bool closing) {
    out += "HTTP/1.1 ";
    append_decimal(out, reply.status);
    out += ' ';
    out += reason_phrase(reply.status);
    out += "\r\n";
    for (const Header& h : reply.headers) {
        append_lower(out, h.name);
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    out += "content-length: ";
    append_decimal(out, reply.body_size());
    out += "\r\ndate: ";
    out += date;
    // The first line break ends the date or connection line and the second makes the blank line
    // that closes the head, so `date` must come without a line break.
    out += closing ? "\r\nconnection: close\r\n\r\n" : "\r\n\r\n";
}

}  // namespace http
