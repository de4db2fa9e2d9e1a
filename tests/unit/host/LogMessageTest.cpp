/*
 * Captures the lines that korvid::logMessage sends to the log callback and checks their prefix,
 * their length limit and that the text is taken literally. The fixture installs recordLine before
 * each test and removes it afterwards. The captured lines are shared by the tests, so they are
 * cleared first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/LogMessage.hh"
#include "korvid/ingest.h"

namespace {

std::vector<std::string> lines;

void recordLine(const char* line) {
    // Copies the text, so the record does not depend on the pointer once the callback has
    // returned.
    lines.emplace_back(line);
}

class LogMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        lines.clear();
        setLogCallback(recordLine);
    }
    void TearDown() override { setLogCallback(nullptr); }
};

TEST_F(LogMessageTest, PrefixesLevelAndTag) {
    korvid::logMessage("bind() error (port number: 8554): Address already in use");
    korvid::logMessage("");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "I/RTSP: bind() error (port number: 8554): Address already in use");
    EXPECT_EQ(lines[1], "I/RTSP: ");
}

TEST_F(LogMessageTest, TextIsNotAFormat) {
    // Used as a format, this text would read arguments that were not passed and, at %n, write
    // through one.
    korvid::logMessage("100%s %d %n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "I/RTSP: 100%s %d %n");
}

TEST_F(LogMessageTest, CutsLongLinesAt10239Characters) {
    const std::string prefix = "I/RTSP: ";
    // The prefix takes 8 characters, so the texts are 10230, 10231, 10232 and 30000 long. At 10231
    // the line is exactly 10239 and keeps its closing E; at 10232 the E is cut off.
    for (size_t textLength :
         {10239 - prefix.size() - 1, 10239 - prefix.size(), 10239 - prefix.size() + 1, size_t(30000)}) {
        SCOPED_TRACE(textLength);
        lines.clear();
        std::string text(textLength, 'x');
        text.back() = 'E';
        korvid::logMessage(text.c_str());
        ASSERT_EQ(lines.size(), 1u);
        const std::string expected = (prefix + text).substr(0, 10239);
        EXPECT_EQ(lines[0], expected);
    }
}

TEST_F(LogMessageTest, RemovedCallbackGetsNothing) {
    setLogCallback(nullptr);
    korvid::logMessage("dropped");
    setLogCallback(recordLine);
    korvid::logMessage("kept");
    EXPECT_EQ(lines, std::vector<std::string>{"I/RTSP: kept"});
}

}  // namespace
