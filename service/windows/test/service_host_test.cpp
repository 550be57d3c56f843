/*
 * Calls the service's control handler, its start-failure texts and its name conversion directly
 * and compares what they return, so no installed or running service is needed. The handler is
 * judged by its return code alone. The expected failure text is itself built with quoted_literal,
 * whose escaping has its own test further down.
 */
#include "service/windows/service_host.h"
#include "service/windows/error_render.h"

#include <gtest/gtest.h>

#include "win/error_text.h"

namespace {

TEST(ControlHandler, AnswersInterrogateAndRefusesEveryOtherCodeButStop) {
    EXPECT_EQ(service::windows::control_handler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr),
              static_cast<DWORD>(NO_ERROR));

    struct Case {
        DWORD code;
        const char* what;
    };
    // SERVICE_CONTROL_STOP is not in this table, so its answer goes unchecked here. User-defined
    // codes run from 128 to 255: both ends are listed, and 256 is the first value past them.
    const Case refused[] = {
        {SERVICE_CONTROL_PAUSE, "pause"},
        {SERVICE_CONTROL_CONTINUE, "continue"},
        {SERVICE_CONTROL_SHUTDOWN, "shutdown"},
        {SERVICE_CONTROL_PARAMCHANGE, "parameter change"},
        {SERVICE_CONTROL_NETBINDADD, "net bind add"},
        {SERVICE_CONTROL_NETBINDREMOVE, "net bind remove"},
        {SERVICE_CONTROL_NETBINDENABLE, "net bind enable"},
        {SERVICE_CONTROL_NETBINDDISABLE, "net bind disable"},
        {SERVICE_CONTROL_DEVICEEVENT, "device event"},
        {SERVICE_CONTROL_HARDWAREPROFILECHANGE, "hardware profile change"},
        {SERVICE_CONTROL_POWEREVENT, "power event"},
        {SERVICE_CONTROL_SESSIONCHANGE, "session change"},
        {SERVICE_CONTROL_PRESHUTDOWN, "pre-shutdown"},
        {0x10, "time change"},
        {0x20, "trigger event"},
        {128, "first user-defined code"},
        {200, "a user-defined code"},
        {255, "last user-defined code"},
        {0, "zero"},
        {17, "undefined"},
        {256, "undefined"},
        {0xFFFFFFFF, "undefined"},
    };
    for (const auto& c : refused) {
        // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the streamed label
        // tells which row failed.
        EXPECT_EQ(service::windows::control_handler(c.code, 0, nullptr, nullptr),
                  static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED))
            << c.what;
    }
}

// Passes non-null data and a non-zero event type with one accepted and one refused code, where the
// test above passes zero and nulls.
TEST(ControlHandler, EventDataNeverChangesTheAnswer) {
    int data = 42;
    EXPECT_EQ(service::windows::control_handler(SERVICE_CONTROL_INTERROGATE, 7, &data, &data),
              static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(service::windows::control_handler(SERVICE_CONTROL_POWEREVENT, 0x8013, &data, nullptr),
              static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

TEST(StartFailure, OsFailureNamesTheCallTheCodeTheCategoryAndTheQuotedMessage) {
    // The wording depends on the system's language, so it is fetched at run time instead of being
    // written out.
    const std::string message = win::system_message(1063).value_or("");
    EXPECT_EQ(service::windows::render_start_failure(win::Failure{"StartServiceCtrlDispatcherW", 1063}),
              "operating-system call failed: code 1063, category other, message " +
                  service::windows::quoted_literal(message));
    // A code with a category of its own, then one that falls through to the "other" seen in the
    // text above.
    EXPECT_EQ(service::windows::error_category(ERROR_FILE_NOT_FOUND), "not found");
    EXPECT_EQ(service::windows::error_category(1063), "other");
}

TEST(StartFailure, NulInTheNameNamesTheArgument) {
    EXPECT_EQ(service::windows::render_start_failure(service::windows::NameHasNul{"service name"}),
              "invalid argument: service name contains a nul byte");
}

TEST(StartFailure, MessagesAreEscapedAsStringLiterals) {
    EXPECT_EQ(service::windows::quoted_literal("plain"), "\"plain\"");
    // The raw literal holds its backslashes as they are: a carriage return becomes the two
    // characters \r, and byte 1 becomes the four characters \x01.
    EXPECT_EQ(service::windows::quoted_literal("say \"hi\"\\ now\r\n\x01"), R"("say \"hi\"\\ now\r\n\x01")");
}

TEST(ServiceName, ConvertsToUtf16) {
    auto name = service::windows::service_name_wide();
    // ASSERT ends the test here on failure, so value() is not read from a failed result.
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name.value(), L"KestovaNetHelperService");
}

}  // namespace
