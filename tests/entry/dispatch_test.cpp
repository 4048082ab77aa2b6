// ZelMain's dispatch, the ended state and GetZelInfo.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "entry/commands.h"
#include "log_capture.h"
#include "zel_call.h"
#include "zelfx/zelfx.h"

namespace {

using zeltest::LogCapture;

// driverEnded is global state. TearDown clears it, so a test that ends the library does not leave
// later tests answering everything with ZEL_DONE.
class Dispatch : public ::testing::Test {
  protected:
    void TearDown() override { zel::driverEnded = 0; }

    // The context defaults to null; the tests that need a context pass one.
    int32_t call(uint32_t command, void* params = nullptr, PortContext* context = nullptr) {
        return zeltest::zelCall(context, command, params);
    }
};

TEST_F(Dispatch, CodesWithoutACommandFailQuietly) {
    LogCapture log;
    DriverInfo info{};
    // Zero, gaps between commands and values with the top bit set all fail with ZEL_FAILED and
    // write no log entry.
    for (uint32_t code : {0u, 8u, 9u, 16u, 17u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(call(code, &info), ZEL_FAILED) << "code " << code;
    }
    EXPECT_TRUE(log.entries.empty());
}

TEST_F(Dispatch, MissingRecordsAreRefusedNotDereferenced) {
    LogCapture log;
    StartParams start{};
    // A null ZelMain record fails without a log entry. Only the three calls below are logged, each
    // at level 8.
    EXPECT_EQ(ZelMain(nullptr), ZEL_FAILED);
    EXPECT_EQ(call(ZEL_CMD_GET_ZEL_INFO, nullptr), ZEL_REFUSED);
    EXPECT_EQ(call(ZEL_CMD_SINGLE_ADDRESS_PARSER, nullptr), ZEL_REFUSED);
    EXPECT_EQ(call(ZEL_CMD_COLD_START, &start, nullptr), ZEL_REFUSED);
    // Every refusal says why.
    const std::vector<zeltest::LogEntry> expected = {
        {8, "ZELFX> ZelMain() command 14 without its parameter record"},
        {8, "ZELFX> ZelMain() command 3 without its parameter record"},
        {8, "ZELFX> ZelMain() command 1 without its context"}};
    EXPECT_EQ(log.entries, expected);
}

TEST_F(Dispatch, EndedLibraryAnswersEverythingWithZeroAndTouchesNothing) {
    // Set before any call, so every command below meets the ended library.
    zel::driverEnded = 1;
    LogCapture log;
    DriverInfo info;
    // The 0xA5 fill makes any write into info show up in the memcmp at the end.
    std::memset(&info, 0xA5, sizeof info);
    GateSpec spec{};
    spec.name = "QQ";
    // Every code 0..20 gets a record, info for GetZelInfo and a named spec for the rest, and each
    // must still answer ZEL_DONE without reading or writing it.
    for (uint32_t code = 0; code <= 20; ++code) {
        EXPECT_EQ(call(code, code == ZEL_CMD_GET_ZEL_INFO ? static_cast<void*>(&info) : &spec),
                  ZEL_DONE);
    }
    EXPECT_EQ(call(0xFFFFFFFFu), ZEL_DONE);
    EXPECT_EQ(ZelMain(nullptr), ZEL_DONE);  // the record is not even read
    EXPECT_TRUE(log.entries.empty());
    DriverInfo untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
}

TEST_F(Dispatch, EndZelWithoutAContextStillEndsTheLibrary) {
    LogCapture log;
    // No context is passed, so the port close is skipped but the library still ends.
    EXPECT_EQ(call(ZEL_CMD_END_ZEL), ZEL_DONE);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"ZELFX> EndZel() exited, 0"});
    DriverInfo info{};
    // Ended, GetZelInfo answers ZEL_DONE yet leaves the zeroed record alone, so name stays null.
    EXPECT_EQ(call(ZEL_CMD_GET_ZEL_INFO, &info), ZEL_DONE);
    EXPECT_EQ(info.name, nullptr);  // ended: nothing runs
}

TEST_F(Dispatch, GetZelInfoDescribesTheDriver) {
    LogCapture log;
    DriverInfo info;
    std::memset(&info, 0xA5, sizeof info);
    PortContext garbage;
    // The 0x5A fill shows GetZelInfo does not depend on the context's contents.
    std::memset(&garbage, 0x5A, sizeof garbage);  // any context will do

    ASSERT_EQ(call(ZEL_CMD_GET_ZEL_INFO, &info, &garbage), ZEL_DONE);

    EXPECT_EQ(info.driverCode, 70);
    EXPECT_STREQ(info.name, "Mitsubishi FX");
    EXPECT_EQ(info.contextSize, 310);
    // Ties the reported size to the struct, so any change to PortContext's layout fails here.
    EXPECT_EQ(info.contextSize, static_cast<int32_t>(sizeof(PortContext)));
    EXPECT_EQ(info.infoValueA, 4);
    EXPECT_EQ(info.infoValueB, 3);
    EXPECT_EQ(info.defaultLine.baudRate, 9600);
    EXPECT_EQ(info.defaultLine.dataBits, 7);
    EXPECT_EQ(info.defaultLine.stopBits, 0);
    EXPECT_EQ(info.defaultLine.parity, 2);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0], (zeltest::LogEntry{8, "ZELFX> GetZelInfo() exited"}));
}

TEST_F(Dispatch, BannerIsThreeBoxLinesInCodePage437) {
    DriverInfo info{};
    ASSERT_EQ(call(ZEL_CMD_GET_ZEL_INFO, &info), ZEL_DONE);
    // Each row is 67 characters: the top is corner + 65 + corner; the middle is 1 + 39 text + 26
    // spaces + 1. With the leading \x08 and two newlines, 69 + 68 + 67 = 204 bytes.
    const std::string bars(65, '\xCD');
    const std::string expected = "\x08\xC9" + bars + "\xBB\n" +                   //
                                 "\xBA  ZELFX : Mitsubishi FX driver (32 bit)" +  //
                                 std::string(26, ' ') + "\xBA\n" +                //
                                 "\xC8" + bars + "\xBC";
    ASSERT_EQ(expected.size(), 204u);
    EXPECT_EQ(std::string(info.banner), expected);
}

}  // namespace
