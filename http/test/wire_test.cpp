/*
 * Checks the text the HTTP/1 side writes: dates, reply heads and reason phrases, and the header
 * lookup of a request. Fixed instants and whole expected strings are used, so a change in order,
 * letter case or line ends shows up as a failure.
 */
#include "http/wire.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(Wire, ImfFixdateOfKnownInstants) {
    using namespace std::chrono;
    EXPECT_EQ(imf_fixdate(system_clock::time_point(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The epoch shows that day, hour, minute and second are padded to two digits.
    EXPECT_EQ(imf_fixdate(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
    // A leap day, late in the day, with a fraction of a second that must not round up.
    EXPECT_EQ(imf_fixdate(system_clock::time_point(seconds(951868799) + milliseconds(999))),
              "Tue, 29 Feb 2000 23:59:59 GMT");
}

TEST(Wire, ReplyDateFollowsTheSecondsOfItsArgument) {
    using namespace std::chrono;
    const system_clock::time_point start(seconds(784111777));
    // Within one second the text is the same; each new second (and a step
    // back in time) gives that second's own text.
    for (const auto when : {start, start + milliseconds(999), start + seconds(1), start + hours(25), start - seconds(1),
                            start + seconds(1) + milliseconds(1)}) {
        // The instants share one run on purpose: after 25 hours ahead (Mon, 07 Nov, 09:49:37)
        // comes one second before the start (Sun, 06 Nov, 08:49:36), so text kept from an earlier
        // call would be noticed.
        EXPECT_EQ(reply_date(when), imf_fixdate(when));
    }
}

TEST(Wire, ReplyHeadAppendsToWhatIsThere) {
    Reply reply;
    reply.headers = {{"X-A", "1"}};
    reply.body = "abc";
    std::string out = "before|";
    append_h1_reply_head(out, reply, "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(out,
              "before|HTTP/1.1 200 OK\r\nx-a: 1\r\ncontent-length: 3\r\n"
              "date: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n");
}

TEST(Wire, ReplyHeadPutsApplicationHeadersFirstInLowerCase) {
    Reply reply;
    reply.status = 415;
    // Names come out in lower case while values keep theirs, as "Keep Value" shows.
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Mixed-Case", "Keep Value"}};
    reply.body = "hello";
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
    EXPECT_EQ(h1_reply_head(reply, when),
              "HTTP/1.1 415 Unsupported Media Type\r\n"
              "content-type: text/plain; charset=utf-8\r\n"
              "x-mixed-case: Keep Value\r\n"
              "content-length: 5\r\n"
              "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
}

TEST(Wire, ReasonPhrases) {
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(400), "Bad Request");
    EXPECT_EQ(reason_phrase(405), "Method Not Allowed");
    EXPECT_EQ(reason_phrase(414), "URI Too Long");
    EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
}

TEST(Message, HeaderFindsTheFirstOfAName) {
    Request r;
    r.headers = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
    // Must be an ASSERT: the next line dereferences the pointer, and an EXPECT would go on with
    // null.
    ASSERT_NE(r.header("a"), nullptr);
    EXPECT_EQ(*r.header("a"), "1");
    EXPECT_EQ(r.header("c"), nullptr);
}

}  // namespace
}  // namespace http
