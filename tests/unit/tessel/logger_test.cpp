// Logger line formats, prefixes, indentation, cut-offs, the dump layouts,
// level bits and sink selection.
#include "capture.h"

#include "tessel/base/config.h"
#include "tessel/base/logger.h"
#include "tessel/base/trace.h"

#include "tests/support/run.h"

#include <gtest/gtest.h>

using namespace tessel;
using tesseltest::captured;
using tesseltest::captureSink;

namespace {

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { start("DEBUG_LOG_LEVEL_ALL = 7\n"); }
    void TearDown() override {
        destroyLoggers();
        setActiveDebugConfig(std::nullopt);
        setIndentDepth(0);
    }
    // Fresh loggers with the configuration text and the capture sink.
    void start(const std::string& ini) {
        destroyLoggers();
        setActiveDebugConfig(parseDebugConfig(ini));
        createLoggers();
        setSink(captureSink);
        setIndentDepth(0);
        captured().clear();
    }
};

} // namespace

TEST_F(LoggerTest, PrefixesAndLineEnds) {
    Logger& l = logger(Module::Others);
    l.debug("d %d", 1);
    l.info("i %s", "x");
    l.verbose("v");
    l.enter("Fn (A=%x)", 10u);
    l.exit("Fn (Status=%x)", 0u);
    std::vector<std::string> want = {"[DEBUG  ]: d 1\n", " i x", "[VERBOSE]: v\n", "[FENTER ]: Fn (A=a)\n",
                                     "[FEXIT  ]: Fn (Status=0)\n"};
    EXPECT_EQ(captured(), want);
}

TEST_F(LoggerTest, EntryRaisesAndExitLowersTheSharedDepth) {
    logger(Module::Others).enter("outer");
    logger(Module::Switch).enter("inner"); // the depth is shared by all loggers
    logger(Module::Switch).debug("work");
    logger(Module::Switch).exit("inner");
    logger(Module::Others).exit("outer");
    std::vector<std::string> want = {"[FENTER ]: outer\n", "  [FENTER ]: inner\n", "    [DEBUG  ]: work\n",
                                     "  [FEXIT  ]: inner\n", "[FEXIT  ]: outer\n"};
    EXPECT_EQ(captured(), want);
    EXPECT_EQ(indentDepth(), 0);
}

TEST_F(LoggerTest, IndentationIsCappedAt33Blanks) {
    struct Case {
        int depth;
        size_t blanks;
    } cases[] = {{1, 2}, {16, 32}, {17, 33}, {100, 33}, {-1, 33}, {-50, 33}};
    for (const Case& c : cases) {
        captured().clear();
        setIndentDepth(c.depth);
        logger(Module::Others).debug("x");
        ASSERT_EQ(captured().size(), 1u);
        EXPECT_EQ(captured()[0], std::string(c.blanks, ' ') + "[DEBUG  ]: x\n") << c.depth;
    }
}

TEST_F(LoggerTest, LongMessagesAreCut) {
    std::string big(5000, 'm');
    logger(Module::Others).debug("%s", big.c_str());
    ASSERT_EQ(captured().size(), 1u);
    // The message is cut to 2047 characters, then the whole line to 2047: the
    // line end is lost.
    EXPECT_EQ(captured()[0].size(), 2047u);
    EXPECT_EQ(captured()[0], "[DEBUG  ]: " + std::string(2047 - 11, 'm'));

    captured().clear();
    std::string fits(2047 - 11 - 1, 'k'); // exactly fills the line with its newline
    logger(Module::Others).debug("%s", fits.c_str());
    EXPECT_EQ(captured()[0], "[DEBUG  ]: " + fits + "\n");
}

TEST_F(LoggerTest, DeviceTextIsNeverAFormat) {
    logger(Module::Others).info("%s", "%s%n%x");
    EXPECT_EQ(captured(), std::vector<std::string>{" %s%n%x"});
}

TEST_F(LoggerTest, DumpDwordLayout) {
    uint8_t buf[20];
    for (int i = 0; i < 20; ++i)
        buf[i] = uint8_t(0x41 + i);
    buf[19] = 0x01;
    logger(Module::Others).dump(buf, sizeof buf);
    std::vector<std::string> want = {
        "[VERBOSE]:           0        4        8        C       \n",
        "[VERBOSE]: 00000000: 44434241 48474645 4c4b4a49 504f4e4d   ABCD EFGH IJKL MNOP\n",
        "[VERBOSE]: 00000010: 01535251                              QRS.\n",
    };
    EXPECT_EQ(captured(), want);
}

TEST_F(LoggerTest, DumpByteLayoutAndInvalidBuffer) {
    uint8_t buf[10] = {0, 1, 2, 3, 4, 5, 6, 7, 0xfe, 0xff};
    logger(Module::Others).dump(buf, sizeof buf);
    logger(Module::Others).dump(nullptr, 4);
    logger(Module::Others).dump(buf, 0);
    std::vector<std::string> want = {
        "[VERBOSE]:           0  1  2  3  4  5  6  7 \n",
        "[VERBOSE]: 00000000 00 01 02 03 04 05 06 07 \n",
        "[VERBOSE]: 00000008 fe ff \n",
        "[VERBOSE]: Invalid memory for dump. PtrBuffer=0, SizeInBytes=4\n",
        "[VERBOSE]: Invalid memory for dump. PtrBuffer=1, SizeInBytes=0\n",
    };
    EXPECT_EQ(captured(), want);
}

TEST_F(LoggerTest, LevelBitsSwitchOperations) {
    // Which operations each level enables (debug, info, verbose, enter, exit, dump).
    struct Case {
        const char* level;
        bool on[6];
    } cases[] = {
        {"1", {true, true, false, false, false, false}},     {"2", {false, false, true, false, false, true}},
        {"4", {false, true, false, true, true, false}},      {"7", {true, true, true, true, true, true}},
        {"0x7", {false, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        start(std::string("DEBUG_LOG_LEVEL_OTHERS = ") + c.level + "\n");
        for (unsigned op = 0; op < kLogOpCount; ++op)
            EXPECT_EQ(logger(Module::Others).enabled(LogOp(op)), c.on[op]) << c.level << " op " << op;
        EXPECT_FALSE(logger(Module::Switch).enabled(LogOp::Debug)) << c.level;
    }
}

TEST_F(LoggerTest, LevelAllOverridesEveryModuleLevel) {
    start("DEBUG_LOG_LEVEL_ALL = 4\nDEBUG_LOG_LEVEL_HAL_SWITCH = 2\nDEBUG_LOG_LEVEL_OTHERS = 1\n");
    for (unsigned m = 0; m < kModuleCount; ++m) {
        EXPECT_TRUE(logger(Module(m)).enabled(LogOp::Enter)) << m;
        EXPECT_FALSE(logger(Module(m)).enabled(LogOp::Verbose)) << m;
        EXPECT_FALSE(logger(Module(m)).enabled(LogOp::Debug)) << m;
    }
    start("DEBUG_LOG_LEVEL_ALL = 7\nDEBUG_LOG_LEVEL_OTHERS = 1\n");
    EXPECT_TRUE(logger(Module::Others).enabled(LogOp::Dump));
}

TEST_F(LoggerTest, NoConfigurationMeansNothingIsWritten) {
    start("");
    for (unsigned m = 0; m < kModuleCount; ++m) {
        logger(Module(m)).debug("x");
        logger(Module(m)).enter("x");
        logger(Module(m)).info("x");
    }
    EXPECT_TRUE(captured().empty());
    EXPECT_EQ(indentDepth(), 0);
}

TEST_F(LoggerTest, ConfiguredLogFileReplacesTheSinkOnlyWithALevel) {
    veldtest::TempDir dir;
    std::string path = dir.file("lib.log");
    // A file name without any level leaves the registered sink alone.
    destroyLoggers();
    setSink(captureSink);
    setActiveDebugConfig(parseDebugConfig("DEBUG_LOG_FILE = " + path + "\n"));
    createLoggers();
    EXPECT_EQ(currentSink(), &captureSink);
    // With a level the file sink takes over and appends.
    destroyLoggers();
    setSink(captureSink);
    setActiveDebugConfig(parseDebugConfig("DEBUG_LOG_LEVEL_OTHERS = 1\nDEBUG_LOG_FILE = " + path + "\n"));
    createLoggers();
    logger(Module::Others).debug("one");
    logger(Module::Others).debug("two");
    EXPECT_EQ(veldtest::readFile(path), "[DEBUG  ]: one\n[DEBUG  ]: two\n");
    // NULL selects the console sink.
    destroyLoggers();
    setActiveDebugConfig(parseDebugConfig("DEBUG_LOG_LEVEL_OTHERS = 1\nDEBUG_LOG_FILE = NULL\n"));
    createLoggers();
    EXPECT_EQ(currentSink(), &consoleSink);
    // A file that cannot be opened loses the line without failing.
    setLogFileName(dir.file("missing/dir/lib.log").c_str());
    fileSink("lost\n");
    EXPECT_FALSE(veldtest::readFile(dir.file("missing/dir/lib.log")).size() > 0);
}

TEST_F(LoggerTest, FunctionTraceLinesAndBalance) {
    int x = 0;
    {
        FunctionTrace t(Module::Others, "libiDoThing", {{"Index", 0x1fu}, {"Buffer", &x}, {"Null", nullptr}});
        logger(Module::Others).debug("inside");
        EXPECT_EQ(t.exit(0x30), 0x30u);
    }
    { FunctionTrace t(Module::Others, "libiEarlyReturn"); }
    std::vector<std::string> want = {
        "[FENTER ]: libiDoThing (Index=1f, Buffer=1, Null=0)\n",
        "  [DEBUG  ]: inside\n",
        "[FEXIT  ]: libiDoThing (Status=30)\n",
        "[FENTER ]: libiEarlyReturn ()\n",
        "[FEXIT  ]: libiEarlyReturn (Status=1)\n",
    };
    EXPECT_EQ(captured(), want);
    EXPECT_EQ(indentDepth(), 0);
}
