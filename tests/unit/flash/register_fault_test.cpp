// The memory path and the firmware agent's registers failing under the flash
// work: scratchpad reads that fail, writes to the doorbell, watchdog and
// processor-reset registers that do not take, a path that fails after a
// number of accesses, and the link that stays down for a while after the
// firmware restarts. Each ends in a message without a hang, and the agent's
// counters show whether the flash went back to the firmware.
#include "flash_fixture.h"

#include "lab/models/switch_firmware.h"
#include "switch/flash/arbitration.h"
#include "switch/flash/spi_engine.h"

namespace flashtest {
namespace {

const char* const kPart = "{\"cs\": 1, \"part\": \"0xEF601800\"}";
const std::string kOrrinIssw = std::string(kOrrinBase) + ", \"mode-strap\": 1";
const std::string kOrrin2A0 =
    "\"device-id\": \"0xC034\", \"revision\": \"0xA0\", \"lanes\": 96, \"mode-strap\": 1";
constexpr uint32_t kOffset = 0x40000;
constexpr uint32_t kLength = 0x2000;

class RegisterFaultTest : public FlashFixture {
  protected:
    lab::FirmwareAgentCounters agent(const std::string& device) {
        lab::FirmwareAgentCounters c;
        EXPECT_TRUE(lab::readFirmwareAgentCounters(stateDir(device), &c));
        return c;
    }
    uint32_t reg(uint32_t address) {
        uint32_t v = 0;
        EXPECT_EQ(TesselSwitchMemoryRead(session_.handle, address, &v, 4), 0u);
        return v;
    }
    // A download framed by the access scope; the download's result, 1 when
    // the flash was not acquired.
    int framedDownload(const std::string& data, bool* acquired = nullptr) {
        FlashAccessScope scope(session_);
        if (acquired != nullptr)
            *acquired = scope.acquired();
        if (!scope.acquired())
            return 1;
        return ssFlashOpDownload(session_, false, 1, reinterpret_cast<const uint8_t*>(data.data()), kOffset,
                                 kLength);
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (size_t at = captured().find(text); at != std::string::npos; at = captured().find(text, at + 1))
            ++n;
        return n;
    }
    std::string fault(const std::string& name, const std::vector<std::string>& args) {
        std::string s = "{\"name\": \"" + name + "\", \"args\": [";
        for (size_t i = 0; i < args.size(); ++i)
            s += (i ? ", \"" : "\"") + args[i] + "\"";
        return s + "]}";
    }
};

TEST_F(RegisterFaultTest, OrrinWritesThatDoNotTakeLeaveTheFlashUntakenAndTheWatchdogOn) {
    struct Case {
        const char* reg;
        const char* message;
    } cases[] = {
        {"watchdog", "ERROR: Unable to enable the watch dog register. Write failed."},
        {"iop-reset",
         "ERROR: Unable to hold the ARM processor: the reset register did not take the value 22."},
    };
    const std::string erased(kLength, '\xFF');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        TearDown();
        SetUp();
        start({switchJson("sw", 4, kOrrinIssw, kPart, fault("fw-write-lost", {c.reg}))});
        bool acquired = true;
        EXPECT_EQ(framedDownload(pattern(kLength, 3), &acquired), 1);
        EXPECT_FALSE(acquired);
        EXPECT_TRUE(has(c.message)) << captured();
        EXPECT_FALSE(has("SPI access acquired"));
        const lab::FirmwareAgentCounters a = agent("sw");
        EXPECT_FALSE(a.held);
        EXPECT_EQ(a.violations, 0u);
        EXPECT_EQ(reg(0xFFE80014) & 1, 1u); // the watchdog runs as before
        EXPECT_EQ(readFlash("sw", 1, kOffset, kLength), erased);
    }
}

TEST_F(RegisterFaultTest, OrrinReadsThatFailLeaveTheFlashUntakenAndTheWatchdogOn) {
    struct Case {
        const char* reg;
        const char* message;
    } cases[] = {
        {"watchdog", "ERROR: Unable to read the watch dog register."},
        {"iop-reset", "ERROR: Unable to read the FMU region for reset."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        TearDown();
        SetUp();
        start({switchJson("sw", 4, kOrrinIssw, kPart, fault("fw-read-fail", {c.reg}))});
        bool acquired = true;
        EXPECT_EQ(framedDownload(pattern(kLength, 4), &acquired), 1);
        EXPECT_FALSE(acquired);
        EXPECT_TRUE(has(c.message)) << captured();
        EXPECT_FALSE(has("SPI access acquired"));
        const lab::FirmwareAgentCounters a = agent("sw");
        EXPECT_FALSE(a.held);
        EXPECT_EQ(a.violations, 0u);
        EXPECT_EQ(readFlash("sw", 1, kOffset, kLength), std::string(kLength, '\xFF'));
    }
}

TEST_F(RegisterFaultTest, Orrin2RegisterFaultsEndInTheNotAcquiredLineAndTheWorkGoesOn) {
    struct Case {
        std::string fault;
        const char* message;
    } cases[] = {
        {fault("fw-scratchpad-read-fail", {}), "DEBUG: FW is not in READY state."},
        {fault("fw-scratchpad-read-fail", {"2"}),
         "KRV71xxx SPI access not acquired. Proceeding with SPI Flash access.\n"},
        {fault("fw-write-lost", {"doorbell"}),
         "KRV71xxx SPI access not acquired. Proceeding with SPI Flash access.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TearDown();
        SetUp();
        start({switchJson("sw", 4, kOrrin2A0, kPart, c.fault)}, 0, true);
        const std::string data = pattern(kLength, 5);
        ASSERT_EQ(framedDownload(data), 0) << captured();
        EXPECT_TRUE(has(c.message)) << captured();
        EXPECT_TRUE(has("KRV71xxx SPI access not acquired. Proceeding with SPI FLASH access.\n"));
        EXPECT_TRUE(has("KRV71xxx SPI access released.\n"));
        const lab::FirmwareAgentCounters a = agent("sw");
        EXPECT_EQ(a.requests, 0u); // the firmware never saw a request
        EXPECT_EQ(a.restarts, 1u);
        // The work went ahead beside the running firmware, as the not-acquired
        // line says.
        EXPECT_GT(a.violations, 0u);
        EXPECT_EQ(readFlash("sw", 1, kOffset, kLength), data);
    }
}

TEST_F(RegisterFaultTest, APathThatFailsOnceEndsInAnErrorOrCorrectDataAndGivesTheFlashBack) {
    // The failing access falls in the acquire, the identification, the
    // preserving read of the erase and the programming. A lost write that
    // changes nothing (an initialisation value, a command whose answer is
    // the one before) lets the work succeed; then the data must be right.
    for (const char* after : {"3", "40", "3000", "300000", "301000"}) {
        SCOPED_TRACE(after);
        TearDown();
        SetUp();
        start({switchJson("sw", 4, kOrrinIssw, kPart, fault("access-fail-after", {after, "1"}))});
        bool acquired = false;
        const std::string data = pattern(kLength, 9);
        if (framedDownload(data, &acquired) == 0)
            EXPECT_EQ(readFlash("sw", 1, kOffset, kLength), data);
        else
            EXPECT_TRUE(has("ERROR: ")) << captured();
        const lab::FirmwareAgentCounters a = agent("sw");
        EXPECT_FALSE(a.held) << captured();
        EXPECT_EQ(a.violations, 0u);
        EXPECT_EQ(reg(0xFFE80014) & 1, 1u);
        if (acquired) {
            EXPECT_TRUE(has("SPI access released.\n")) << captured();
        }
    }
}

TEST_F(RegisterFaultTest, APathThatStaysDownEndsInMessagesAndSaysTheFlashWasNotGivenBack) {
    start({switchJson("sw", 4, kOrrinIssw, kPart, fault("access-fail-after", {"3000"}))});
    EXPECT_EQ(framedDownload(pattern(kLength, 9)), 1);
    EXPECT_TRUE(has("SPI access acquired (Watch dog disabled and ARM processor held in reset)\n"))
        << captured();
    EXPECT_TRUE(has("ERROR: Flash preserving read failed on chip select 1 at flash offset 0x")) << captured();
    EXPECT_TRUE(has("ERROR: Unable to read the watch dog register.")) << captured();
    EXPECT_TRUE(has("ERROR: Unable to read the FMU region for reset.")) << captured();
    EXPECT_FALSE(has("SPI access released."));
    // The processor is still held: the tool could not reach it, and said so.
    EXPECT_TRUE(agent("sw").held);
    EXPECT_EQ(agent("sw").violations, 0u);
}

TEST_F(RegisterFaultTest, TheLinkComesBackAfterTheRestartWithinTheReadyWait) {
    start({switchJson("sw", 4, kOrrin2A0, kPart, fault("fw-link-down", {"3000"}))}, 0, true);
    const std::string first = pattern(kLength, 11);
    ASSERT_EQ(framedDownload(first), 0) << captured();
    EXPECT_EQ(readFlash("sw", 1, kOffset, kLength), first);
    // The release restarted the firmware and took the link down for 3 s of
    // lab time; the next acquire waits for READY through it.
    captured().clear();
    const std::string second = pattern(kLength, 12);
    ASSERT_EQ(framedDownload(second), 0) << captured();
    EXPECT_TRUE(has("KRV71xxx SPI access acquired (Firmware has been put on IDLE state)\n")) << captured();
    EXPECT_TRUE(has("DEBUG: FW Advertised state:0")) << captured();
    EXPECT_TRUE(has("KRV71xxx SPI access released.\n"));
    const lab::FirmwareAgentCounters a = agent("sw");
    EXPECT_EQ(a.requests, 2u);
    EXPECT_EQ(a.restarts, 2u);
    EXPECT_EQ(a.violations, 0u);
    EXPECT_EQ(readFlash("sw", 1, kOffset, kLength), second);
}

TEST_F(RegisterFaultTest, ALinkDownLongerThanTheReadyWaitFailsTheWorkAndRecoversLater) {
    start({switchJson("sw", 4, kOrrin2A0, kPart, fault("fw-link-down", {"20000"}))}, 0, true);
    ASSERT_EQ(framedDownload(pattern(kLength, 13)), 0) << captured();
    captured().clear();
    const std::string erasedAfterFirst = readFlash("sw", 1, kOffset, kLength);
    EXPECT_EQ(framedDownload(pattern(kLength, 14)), 1);
    EXPECT_TRUE(has("DEBUG: FW is not in READY state.")) << captured();
    EXPECT_TRUE(has("KRV71xxx SPI access not acquired. Proceeding with SPI FLASH access.\n"));
    EXPECT_TRUE(has("ERROR: Unable to initialize the flash device handlers.")) << captured();
    EXPECT_TRUE(has("ERROR: Unable to read the reset enable register of the switch.")) << captured();
    EXPECT_FALSE(has("KRV71xxx SPI access released."));
    // Nothing reached the flash while the link was down.
    EXPECT_EQ(readFlash("sw", 1, kOffset, kLength), erasedAfterFirst);
    EXPECT_EQ(agent("sw").violations, 0u);
    // Once the window has passed, the flash work runs again.
    TesselSleepMs(20000);
    captured().clear();
    const std::string third = pattern(kLength, 15);
    ASSERT_EQ(framedDownload(third), 0) << captured();
    EXPECT_TRUE(has("KRV71xxx SPI access acquired (Firmware has been put on IDLE state)\n")) << captured();
    EXPECT_EQ(readFlash("sw", 1, kOffset, kLength), third);
    EXPECT_EQ(agent("sw").violations, 0u);
}

} // namespace
} // namespace flashtest
