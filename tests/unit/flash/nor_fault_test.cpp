// The lab's NOR parts and SPI controller beyond the plain faults: block
// protection of the ranges the datasheets define, a chip erase slow enough
// to meet the chip-erase deadline, and a controller whose busy bit stays set
// for some reads.
#include "flash_fixture.h"

#include "lab/models/switch_firmware.h"
#include "switch/flash/arbitration.h"
#include "switch/flash/spi_engine.h"

#include <vector>

namespace flashtest {
namespace {

const std::string kOrrinIssw = std::string(kOrrinBase) + ", \"mode-strap\": 1";

std::string part(const char* id, unsigned cs = 1) {
    return "{\"cs\": " + std::to_string(cs) + ", \"part\": \"" + id + "\"}";
}

std::string fault(const std::string& name, const std::vector<std::string>& args) {
    std::string s = "{\"name\": \"" + name + "\", \"args\": [";
    for (size_t i = 0; i < args.size(); ++i)
        s += (i ? ", \"" : "\"") + args[i] + "\"";
    return s + "]}";
}

class NorFaultTest : public FlashFixture {
  protected:
    // Raw SPI transactions through the engine's primitives, so the part sees
    // exactly the command a test means (the engine itself would clear the
    // protection first).
    void init(unsigned cs) { ASSERT_EQ(ssFlashOpInitialize(session_, false, cs, &p_), 0) << captured(); }
    void send(const std::vector<uint8_t>& tx) {
        ASSERT_EQ(sspiManualDataTransfer(&p_, 0, tx.data(), uint32_t(tx.size()), nullptr, 0), SSPI_OK);
        // Until the part is ready (under instant timing, a read or two).
        for (int i = 0; i < 8 && sspiCheckStatus(&p_, false) == SSPI_BUSY; ++i) {
        }
    }
    uint8_t status() {
        const uint8_t op = 0x05;
        uint8_t s = 0;
        EXPECT_EQ(sspiManualDataTransfer(&p_, 0, &op, 1, &s, 1), SSPI_OK);
        return s;
    }
    void writeStatus(uint8_t sr, uint8_t cr, bool two) {
        send({0x06});
        if (two)
            send({0x01, sr, cr});
        else
            send({0x01, sr});
    }
    static std::vector<uint8_t> addressed(uint8_t op, uint32_t a, const std::string& data = "") {
        std::vector<uint8_t> tx;
        const bool four = a >= 0x1000000;
        tx.push_back(four ? uint8_t(op == 0x02 ? 0x12 : 0xDC) : op);
        if (four)
            tx.push_back(uint8_t(a >> 24));
        tx.push_back(uint8_t(a >> 16));
        tx.push_back(uint8_t(a >> 8));
        tx.push_back(uint8_t(a));
        tx.insert(tx.end(), data.begin(), data.end());
        return tx;
    }
    void program(uint32_t a, const std::string& data) {
        send({0x06});
        send(addressed(0x02, a, data));
        send({0x30}); // clears a Spansion part's P_ERR; nothing on the others
    }
    void blockErase(uint32_t a) {
        send({0x06});
        send(addressed(0xD8, a));
        send({0x30});
    }
    uint64_t nowMs() const { return TesselMonotonicNs() / 1000000; }

    SpiParams p_{};
};

TEST_F(NorFaultTest, ProtectionBitsGuardTheRangeTheDatasheetGives) {
    constexpr uint32_t K = 1024, M = 1024 * 1024;
    struct Case {
        const char* part;
        uint8_t status;
        uint8_t config;
        uint32_t lo, hi; // protected [lo, hi)
    } cases[] = {
        {"0xEF601800", 0x04, 0, 16 * M - 256 * K, 16 * M}, // BP=1: top 1/64
        {"0xEF601800", 0x24, 0, 0, 256 * K},               // TB: bottom
        {"0xEF601800", 0x44, 0, 16 * M - 4 * K, 16 * M},   // SEC: top 4 KiB
        {"0xEF601800", 0x18, 0x40, 0, 8 * M},              // BP=6 (top half) with CMP: the bottom half
        {"0xEF601900", 0x14, 0, 32 * M - M, 32 * M},       // BP=5: top 16 blocks
        {"0xEF601900", 0x44, 0, 0, 64 * K},                // TB (bit 6): bottom block
        {"0x0120184D", 0x08, 0, 16 * M - 512 * K, 16 * M}, // BP=2: top 1/32
        {"0x0120184D", 0x08, 0x20, 0, 512 * K},            // TBPROT: bottom
        {"0x9D70189D", 0x0C, 0, 16 * M - 256 * K, 16 * M}, // BP=3: top 4 blocks
        {"0x9D70189D", 0x24, 0, 0, 16 * M},                // BP=9: all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " status " + std::to_string(c.status) + " config " +
                     std::to_string(c.config));
        TearDown();
        SetUp();
        start({switchJson("sw", 4, kOrrinIssw, part(c.part))});
        init(1);
        const bool spansion = c.part[3] == '1' && c.part[2] == '0';
        writeStatus(c.status, c.config, spansion || c.config != 0);
        ASSERT_EQ(status() & 0x7C, c.status & 0x7C);
        const uint64_t size = p_.flashInfo.size;
        const std::string word = "\x12\x34\x56\x78";
        const std::string erased(4, '\xFF');
        // Inside: the first and the last page of the range; outside: the
        // pages around it.
        std::vector<std::pair<uint32_t, bool>> probes = {{c.lo, true}, {c.hi - 256, true}};
        if (c.lo >= 256)
            probes.push_back({c.lo - 256, false});
        if (c.hi < size)
            probes.push_back({c.hi, false});
        for (const auto& [a, inside] : probes) {
            program(a, word);
            EXPECT_EQ(readFlash("sw", 1, a, 4), inside ? erased : word) << std::hex << a;
        }
        // A block erase of a unit that reaches into the range is refused;
        // one outside it works.
        const uint32_t unit = p_.eraseUnit;
        for (const auto& [a, inside] : probes) {
            const uint64_t base = a - a % unit;
            const bool refused = base < c.hi && base + unit > c.lo;
            blockErase(a);
            EXPECT_EQ(readFlash("sw", 1, a, 4), refused && !inside ? word : erased) << std::hex << a;
        }
        // A chip erase is refused while any block is protected.
        for (const auto& [a, inside] : probes)
            program(a, word);
        const std::string before = readFlash("sw", 1);
        send({0x06});
        send({0x60});
        send({0x30});
        EXPECT_TRUE(readFlash("sw", 1) == before);
    }
}

TEST_F(NorFaultTest, TheEngineRefusesAPartWhoseProtectionCannotBeCleared) {
    // Only the top 256 KiB are protected, yet the engine will not program
    // below them while any protection bit is set: it says so and writes
    // nothing. A clearable range is cleared and the download lands.
    start({switchJson("sw", 4, kOrrinIssw, part("0xEF601800"), fault("flash-bp-locked", {"1", "0x04"})),
           switchJson("sw2", 12, kOrrinIssw, part("0xEF601800"), fault("flash-bp", {"1", "0x04"}))});
    const std::string data = pattern(0x1000, 21);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(ssFlashOpDownload(session_, false, 1, bytes, 0, 0x1000), 1);
    EXPECT_TRUE(has("ERROR: Flash is write protected and cannot be programmed (84).")) << captured();
    EXPECT_EQ(readFlash("sw", 1).find_first_not_of('\xFF'), std::string::npos);
    selectDevice(1);
    captured().clear();
    ASSERT_EQ(ssFlashOpDownload(session_, false, 1, bytes, 0xFFF000, 0x1000), 0) << captured();
    EXPECT_EQ(readFlash("sw2", 1, 0xFFF000, 0x1000), data);
}

TEST_F(NorFaultTest, ASlowChipEraseMeetsTheDeadlineOfItsSize) {
    struct Case {
        const char* part;
        const char* ms;
        bool ok;
        uint64_t deadlineS; // when it fails
    } cases[] = {
        {"0xEF601800", "300000", true, 0}, // 16 MiB: 400 s
        {"0xEF601800", "1000000", false, 400},
        {"0x0102204D", "1000000", true, 0}, // 64 MiB: 40 s per 2 MiB, 1280 s
        {"0x0102204D", "2000000", false, 1280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + c.ms);
        TearDown();
        SetUp();
        start({switchJson("sw", 4, kOrrinIssw, part(c.part), fault("flash-slow-chip-erase", {"1", c.ms}))});
        writeFlash("sw", 1, 0x100, "data");
        const uint64_t t0 = nowMs();
        int rc = 0;
        {
            FlashAccessScope scope(session_);
            ASSERT_TRUE(scope.acquired());
            rc = ssFlashOpEraseComplete(session_, 1);
        }
        const uint64_t took = nowMs() - t0;
        EXPECT_TRUE(has("CS1: Erasing complete flash \\")) << captured();
        EXPECT_TRUE(has("SPI access released.\n"));
        lab::FirmwareAgentCounters a;
        ASSERT_TRUE(lab::readFirmwareAgentCounters(stateDir("sw"), &a));
        EXPECT_FALSE(a.held);
        EXPECT_EQ(a.violations, 0u);
        if (c.ok) {
            EXPECT_EQ(rc, 0) << captured();
            EXPECT_FALSE(has("ERROR:"));
            EXPECT_EQ(readFlash("sw", 1).find_first_not_of('\xFF'), std::string::npos);
            EXPECT_GE(took, std::strtoull(c.ms, nullptr, 10));
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_TRUE(
                has("ERROR: The flash on chip select 1 is still busy after its chip erase deadline.\n"))
                << captured();
            EXPECT_TRUE(has("ERROR: Flash chip erase failed on chip select 1 at flash offset 0x00000000.\n"));
            EXPECT_TRUE(has("ERROR: Unable to complete the flash device erase operation.\n"));
            // The deadline of the part's size, on the lab's clock.
            EXPECT_GE(took, c.deadlineS * 1000);
            EXPECT_LT(took, c.deadlineS * 1000 + 1000);
        }
    }
}

TEST_F(NorFaultTest, AControllerSlowToFinishItsCyclesCostsPollsNotData) {
    start({switchJson("sw", 4, kOrrinIssw, part("0xEF601800"),
                      "{\"name\": \"spi-busy-reads\", \"args\": [\"3\"]}"),
           switchJson("stuck", 12, kOrrinIssw, part("0xEF601800"),
                      "{\"name\": \"spi-busy-reads\", \"args\": [\"100000\"]}")});
    const std::string data = pattern(0x3000, 31);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    ASSERT_EQ(ssFlashOpDownload(session_, false, 1, bytes, 0x10100, 0x3000), 0) << captured();
    EXPECT_EQ(readFlash("sw", 1, 0x10100, 0x3000), data);
    // A controller that never finishes within the cycle's deadline.
    selectDevice(1);
    captured().clear();
    const uint64_t t0 = nowMs();
    EXPECT_EQ(ssFlashOpDownload(session_, false, 1, bytes, 0, 0x3000), 1);
    EXPECT_LT(nowMs() - t0, 2000u);
    EXPECT_TRUE(has("ERROR: sspiIsManualCommandComplete() Timeout has occurred.\n")) << captured();
    EXPECT_TRUE(has("ERROR: Unable to initialize the flash device handlers.\n"));
    EXPECT_EQ(readFlash("stuck", 1).find_first_not_of('\xFF'), std::string::npos);
}

} // namespace
} // namespace flashtest
