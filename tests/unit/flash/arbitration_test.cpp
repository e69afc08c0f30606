// Flash access arbitration with the lab's firmware agent: the first
// generation's watchdog and processor hold, the second generation's
// handshake and restart, base mode, and the agent's count of SPI cycles made
// while the firmware still owned the bus.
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
const std::string kOrrin2B1 =
    "\"device-id\": \"0xC034\", \"revision\": \"0xB1\", \"lanes\": 96, \"mode-strap\": 1";

class ArbitrationTest : public FlashFixture {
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
    // A download framed by the access scope; the result of the download.
    int framedDownload(bool* acquired = nullptr) {
        const std::string data = pattern(0x2000, 77);
        FlashAccessScope scope(session_);
        if (acquired != nullptr)
            *acquired = scope.acquired();
        if (!scope.acquired())
            return 1;
        return ssFlashOpDownload(session_, false, 1, reinterpret_cast<const uint8_t*>(data.data()), 0x40000,
                                 0x2000);
    }
};

TEST_F(ArbitrationTest, OrrinHoldsTheProcessorForTheFlashWorkAndRestoresTheWatchdog) {
    start({switchJson("sw", 4, kOrrinIssw, kPart)});
    ASSERT_EQ(framedDownload(), 0) << captured();
    EXPECT_TRUE(has("SPI access acquired (Watch dog disabled and ARM processor held in reset)\n"))
        << captured();
    EXPECT_TRUE(has("SPI access released.\n"));
    lab::FirmwareAgentCounters c = agent("sw");
    EXPECT_EQ(c.violations, 0u);
    EXPECT_FALSE(c.held);
    EXPECT_EQ(reg(0xFFE80014) & 1, 1u);
    EXPECT_EQ(reg(0x60000008) & 0x22, 0u);
    // The same work without the frame collides with the running firmware.
    const std::string data = pattern(0x100, 1);
    ASSERT_EQ(ssFlashOpDownload(session_, false, 1, reinterpret_cast<const uint8_t*>(data.data()), 0, 0x100),
              0);
    EXPECT_GT(agent("sw").violations, 0u);
}

TEST_F(ArbitrationTest, AFlashFaultStillGivesTheFlashBack) {
    start({switchJson("sw", 4, kOrrinIssw, kPart, "{\"name\": \"flash-stuck-bits\", \"args\": [\"1\"]}"),
           switchJson("a0", 12, kOrrin2A0, kPart, "{\"name\": \"flash-wip-stuck\", \"args\": [\"1\"]}")});
    EXPECT_EQ(framedDownload(), 1);
    EXPECT_TRUE(has("ERROR: Failed to perform the read back check. '13'")) << captured();
    EXPECT_TRUE(has("SPI access released.\n"));
    EXPECT_FALSE(agent("sw").held);
    EXPECT_EQ(reg(0xFFE80014) & 1, 1u);
    EXPECT_EQ(agent("sw").violations, 0u);
    selectDevice(1);
    captured().clear();
    EXPECT_EQ(framedDownload(), 1);
    EXPECT_TRUE(has("is still busy after")) << captured();
    EXPECT_TRUE(has("KRV71xxx SPI access released.\n"));
    EXPECT_EQ(agent("a0").restarts, 1u);
    EXPECT_EQ(agent("a0").violations, 0u);
}

TEST_F(ArbitrationTest, OrrinWatchdogDisabledBeforeStaysDisabled) {
    start({switchJson("sw", 4, kOrrinIssw, kPart)});
    const uint32_t zero = 0;
    ASSERT_EQ(TesselSwitchMemoryWrite(session_.handle, 0xFFE80014, &zero, 4), 0u);
    ASSERT_EQ(framedDownload(), 0) << captured();
    EXPECT_EQ(reg(0xFFE80014) & 1, 0u);
    EXPECT_EQ(agent("sw").violations, 0u);
}

TEST_F(ArbitrationTest, OrrinIgnoredRegisterAccessIsNotAcquired) {
    // The CHIME window is stuck: the access goes through the BAR0 windows,
    // which silently ignore the watchdog and processor-reset registers.
    start({switchJson("sw", 4, kOrrinIssw, kPart, "{\"name\": \"fsm-stuck\"}")});
    bool acquired = true;
    EXPECT_EQ(framedDownload(&acquired), 1);
    EXPECT_FALSE(acquired);
    EXPECT_TRUE(has("ERROR: Unable to read the watch dog register.")) << captured();
    EXPECT_FALSE(has("SPI access acquired"));
}

TEST_F(ArbitrationTest, Orrin2HandshakePutsTheFirmwareIdleAndReleaseRestartsIt) {
    start({switchJson("sw", 4, kOrrin2A0, kPart)}, 0, true);
    ASSERT_EQ(framedDownload(), 0) << captured();
    EXPECT_TRUE(has("KRV71xxx SPI access acquired (Firmware has been put on IDLE state)\n")) << captured();
    EXPECT_TRUE(has("DEBUG: FW has toggled the FwAckFlag"));
    EXPECT_TRUE(has("KRV71xxx SPI access released.\n"));
    lab::FirmwareAgentCounters c = agent("sw");
    EXPECT_EQ(c.violations, 0u);
    EXPECT_EQ(c.requests, 1u);
    EXPECT_EQ(c.restarts, 1u);
    EXPECT_EQ(reg(0x609F0830) >> 29, 1u); // READY again
}

TEST_F(ArbitrationTest, Orrin2FirmwareFaultsEndInTheNotAcquiredLineAndTheWorkGoesOn) {
    struct Case {
        const char* fault;
        std::vector<std::string> messages;
    } cases[] = {
        {"{\"name\": \"fw-never-ready\"}", {"DEBUG: FW is not in READY state."}},
        {"{\"name\": \"fw-no-ack\"}",
         {"KRV71xxx SPI access not acquired. Proceeding with SPI Flash access."}},
        {"{\"name\": \"fw-never-idle\"}",
         {"KRV71xxx SPI access not acquired. Proceeding with SPI Flash access."}},
        {"{\"name\": \"doorbell-stuck\", \"args\": [\"2\"]}", {}},
        {"{\"name\": \"fw-outstanding-stuck\"}",
         {"DEBUG: RESET command is successful. FW is back to READY state."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TearDown();
        SetUp();
        start({switchJson("sw", 4, kOrrin2A0, kPart, c.fault)}, 0, true);
        ASSERT_EQ(framedDownload(), 0) << captured();
        EXPECT_TRUE(has("KRV71xxx SPI access not acquired. Proceeding with SPI FLASH access.\n"))
            << captured();
        for (const std::string& m : c.messages)
            EXPECT_TRUE(has(m)) << m;
        EXPECT_TRUE(has("KRV71xxx SPI access released.\n"));
        EXPECT_EQ(agent("sw").restarts, 1u);
    }
}

TEST_F(ArbitrationTest, BaseModeAndOtherRevisionsGetNoHandshake) {
    start({switchJson("base", 4, kOrrin2Base, kPart), switchJson("b1", 12, kOrrin2B1, kPart)}, 0, true);
    ASSERT_EQ(framedDownload(), 0) << captured();
    EXPECT_TRUE(has("DEBUG: System is in Basemode hence not disabling the Watchdog")) << captured();
    EXPECT_FALSE(has("KRV71xxx"));
    EXPECT_EQ(agent("base").requests, 0u);
    EXPECT_EQ(agent("base").violations, 0u);
    selectDevice(1);
    captured().clear();
    ASSERT_EQ(framedDownload(), 0) << captured();
    EXPECT_FALSE(has("KRV71xxx SPI access acquired"));
    EXPECT_TRUE(has("KRV71xxx SPI access released.\n")) << captured();
    EXPECT_EQ(agent("b1").requests, 0u);
    EXPECT_EQ(agent("b1").restarts, 0u);
}

// The arbitration works on the session it is given, with no selected device
// and nothing of the shell: the session's own access state remembers the
// watchdog across a second acquire (a processor stopped by hand, then a
// download), and the release that ends the hold turns the watchdog back on.
TEST_F(ArbitrationTest, ASessionWithNoShellStateHoldsAndGivesBackItsOwnDevice) {
    start({switchJson("other", 4, kOrrinIssw, kPart), switchJson("sw", 12, kOrrinIssw, kPart)}, 1);
    const TesselDeviceInfo record = record_;
    cliSetSelectedDevice(nullptr);
    FlashAccessState state;
    FlashSession session;
    session.handle = &record.handle;
    session.family = TESSEL_FAMILY_ORRIN;
    session.switchMode = record.revisionOrMode;
    session.revision = record.identity2 & 0xFF;
    session.access = &state;
    auto regOf = [&](uint32_t address) {
        uint32_t v = 0;
        EXPECT_EQ(TesselSwitchMemoryRead(&record.handle, address, &v, 4), 0u);
        return v;
    };

    ASSERT_EQ(ssSPIAccessAcquire(session), 0) << captured();
    EXPECT_TRUE(state.held);
    EXPECT_TRUE(state.watchdogWasEnabled);
    EXPECT_EQ(regOf(0xFFE80014) & 1, 0u);
    EXPECT_EQ(regOf(0x60000008) & 0x22, 0x22u);
    EXPECT_TRUE(agent("sw").held);
    EXPECT_FALSE(agent("other").held) << "the session reached another device";
    // A second acquire while held finds the watchdog off and keeps what the first found.
    ASSERT_EQ(ssSPIAccessAcquire(session), 0);
    EXPECT_TRUE(state.watchdogWasEnabled);
    ASSERT_EQ(ssSPIAccessRelease(session), 0);
    EXPECT_FALSE(state.held);
    EXPECT_EQ(regOf(0xFFE80014) & 1, 1u);
    EXPECT_EQ(regOf(0x60000008) & 0x22, 0u);
    EXPECT_FALSE(agent("sw").held);
    EXPECT_EQ(agent("sw").violations, 0u);
    // Without a selected device the operations on the selected device refuse.
    EXPECT_EQ(ssSPIAccessAcquire(), 1);
    EXPECT_EQ(ssSPIAccessRelease(), 1);
}

} // namespace
} // namespace flashtest
