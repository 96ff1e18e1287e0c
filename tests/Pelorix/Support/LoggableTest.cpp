/*
 * Emits log records through the logging mixin, a free record function and a value type, then
 * compares the captured records' text, level and source. A capture is set up before the first
 * call, with the lowest level it keeps where that matters, and its records are read back by index
 * in the order they were logged. The last two tests use the platform's logger directly: one
 * formats into a string stream, the other works on the set-up shared by the whole process.
 */
#include "Pelorix/Support/Loggable.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string_view>

#include "Pelorix/Support/Completer.h"
#include "support/LogCapture.h"

using namespace pelorix::sdk;
using pelorix::testing::LogCapture;
using platform::logging::Level;

namespace {

// The struct's and its methods' names become part of the message, so renaming them breaks the
// expected strings below.
struct Room : Loggable {
    void connect() const { log("connecting to room...", LogLevel::info); }
    // With no arguments the message is empty and the level is debug, which the threshold test
    // relies on.
    void empty() const { log(); }
};

}  // namespace

TEST(Loggable, ComposesTypeFunctionMessageAndMetadata) {
    LogCapture logs(Level::debug);
    Room room;
    room.connect();
    room.empty();
    // The value comes first and the key second: this pair prints as "[room: RM_1]".
    room.setLoggerMetadata("RM_1", "room");
    room.connect();
    room.setLoggerMetadata(std::nullopt, "absent");  // removing a missing key changes nothing
    room.setLoggerMetadata(std::nullopt, "room");
    room.connect();
    auto records = logs.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].message, "Room.connect connecting to room...");
    EXPECT_EQ(records[0].level, Level::info);
    // The source is the first component of the caller's path: empty for an absolute path, the
    // top folder for a relative one (a compiler cache may rewrite __FILE__ that way).
    const std::string_view here = __FILE__;
    EXPECT_EQ(records[0].source, here.substr(0, here.find('/')));
    // The trailing space separates the function name from the message and stays when the message
    // is empty.
    EXPECT_EQ(records[1].message, "Room.empty ");
    EXPECT_EQ(records[2].message, "Room.connect connecting to room... [room: RM_1]");
    EXPECT_EQ(records[3].message, "Room.connect connecting to room...");
}

TEST(Loggable, DropsRecordsBelowTheThresholdAndKeepsThoseAtIt) {
    LogCapture logs(Level::info);
    Room room;
    room.empty();  // debug
    room.connect();  // info
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, Level::info);
}

TEST(Loggable, SourceIsWhatPrecedesTheFirstSlash) {
    LogCapture logs;
    // A path without a slash has no first component and gives "n/a", unlike an absolute path,
    // whose first component is empty.
    logRecord("m", LogLevel::info, "file.cpp", "T", "f", 1, {});
    logRecord("m", LogLevel::info, "src/file.cpp", "T", "f", 1, {});
    auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, "n/a");
    EXPECT_EQ(records[1].source, "src");
}

TEST(Loggable, ValuesLogWithTheirTypeAndTypeArgumentsAndNoMetadata) {
    LogCapture logs;
    Completer<int> completer;
    completer.set(1);
    ASSERT_FALSE(logs.records().empty());
    // The type argument is spelled out in the name, and no bracketed metadata follows the message.
    EXPECT_EQ(logs.records()[0].message, "Completer<int>.set [publish] fulfill 1 func: nil...");
}

TEST(StreamLogHandler, WritesTheLineFormat) {
    std::ostringstream out;
    platform::logging::StreamLogHandler handler("PelorixSDK", Level::debug, out);
    // The timestamp carries the local offset, so the zone is pinned to UTC and tzset() makes the C
    // library read it again. The setting lasts for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(handler.format(0, Level::notice, "Room.connect x", ""),
              "1970-01-01T00:00:00+0000 notice PelorixSDK : [] Room.connect x");
    // The current time in front is unknown, so the check looks only for what follows it.
    handler.log(Level::debug, "hello", "n/a", "f", "g", 1);
    EXPECT_NE(out.str().find(" debug PelorixSDK : [n/a] hello\n"), std::string::npos);
}

TEST(LoggingSystem, AcceptsOneSetUpPerProcess) {
    using platform::logging::LoggingSystem;
    // The test binary may already have bootstrapped; either way a second call is refused.
    LoggingSystem::bootstrap([](const std::string& l) { return platform::logging::StreamLogHandler::standardOutput(l, Level::debug); });
    // The refused factory returns null, so the dereference in the next check also shows that it
    // did not replace the accepted one.
    EXPECT_FALSE(LoggingSystem::bootstrap([](const std::string&) { return nullptr; }));
    EXPECT_EQ(LoggingSystem::makeHandler("x")->logLevel(), Level::debug);
}
