// The lab switch's SPDM responder on buffer 0xE9: what its SCSI target
// answers to the vendor sub-commands, with slot material from a maker and
// without one.
#include "lab/lab.h"
#include "lab/model.h"
#include "lab/models/spdm_slots.h"

#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One switch reached over SCSI as sg 5, which is the number that open() later passes to
// scsiTarget(); no maker is installed here, so the slot material depends only on what open()
// arranges before the state is created.
const char* const kLab = R"({"format": 1, "devices": [
 {"name": "sw", "type": "switch", "reach": {"scsi": {"sg": 5, "adapter": "0000:5e:00.0"}},
  "device-id": "0xC030", "revision": "0xB0", "lanes": 144, "mode-strap": 0,
  "sas-address": "0x500605b0000a0c00"}]})";

// A maker that gives recognisable bytes instead of real key material.
bool fakeMaker(const std::string&, unsigned group, unsigned slot, bool withChain,
               lab::spdm::SlotMaterial* out, std::string*) {
    // Each byte encodes the slot it came from, so a misplaced slot shows at once: group 1, slot 1
    // gives CSR bytes 0x40 + 2 + 1 = 0x43, and group 0, slot 0 gives chain bytes 0x80.
    out->csr.assign(300, uint8_t(0x40 + group * 2 + slot));
    if (withChain)
        out->chain.assign(900, uint8_t(0x80 + group * 2 + slot));
    return true;
}

class SpdmSlots : public ::testing::Test {
  protected:
    // The maker is global, so it is installed only around initLabState(), where the slots get
    // their material, and cleared before the lab is opened; a test without a maker therefore sees
    // slots that were created empty.
    void open(bool withMaker) {
        veldtest::writeFile(dir_.file("lab.json"), kLab);
        lab::spdm::setMaterialMaker(withMaker ? fakeMaker : nullptr);
        std::string error;
        lab::LabSpec spec;
        ASSERT_TRUE(lab::loadLabSpec(dir_.path(), &spec, &error)) << error;
        ASSERT_TRUE(lab::initLabState(dir_.path(), spec, &error)) << error;
        lab::spdm::setMaterialMaker(nullptr);
        lab_ = lab::Lab::open(dir_.path(), &error);
        ASSERT_TRUE(lab_) << error;
        target_ = lab_->scsiTarget(5);
        ASSERT_NE(target_, nullptr);
    }
    // Builds a 10-byte CDB with the WRITE BUFFER (0x3B) or READ BUFFER (0x3C) opcode for buffer
    // 0xE9, with slot, group and sub-command in bytes 3 to 5 and a 24-bit big-endian length in
    // bytes 6 to 8; the transfer length handed to command() is data.size(), taken separately from
    // the CDB length.
    lab::ScsiResult run(bool write, uint8_t group, uint8_t slot, uint8_t sub, std::vector<uint8_t>& data,
                        uint32_t cdbLength) {
        uint8_t cdb[10] = {uint8_t(write ? 0x3B : 0x3C),
                           0x01,
                           0xE9,
                           slot,
                           group,
                           sub,
                           uint8_t(cdbLength >> 16),
                           uint8_t(cdbLength >> 8),
                           uint8_t(cdbLength),
                           0};
        return target_->command(cdb, 10,
                                write ? tessel::platform::SgDirection::ToDevice
                                      : tessel::platform::SgDirection::FromDevice,
                                data.data(), uint32_t(data.size()));
    }
    veldtest::TempDir dir_;
    std::unique_ptr<lab::Lab> lab_;
    lab::ScsiTargetModel* target_ = nullptr;
};

TEST_F(SpdmSlots, ServesTheStoredMaterialAndKeepsImportsWithinTheChainBuffer) {
    open(true);
    std::vector<uint8_t> csr(1024);
    // Sub-command 0x11 returns the CSR of slot (1,1): 300 bytes of 0x43, and the rest of the
    // 1024-byte transfer is zero-filled.
    ASSERT_EQ(run(false, 1, 1, 0x11, csr, 1024).status, 0);
    EXPECT_EQ(std::vector<uint8_t>(csr.begin(), csr.begin() + 300), std::vector<uint8_t>(300, 0x43));
    EXPECT_EQ(std::vector<uint8_t>(csr.begin() + 300, csr.end()), std::vector<uint8_t>(724, 0));

    std::vector<uint8_t> chain(4096);
    ASSERT_EQ(run(false, 0, 0, 0x13, chain, 4096).status, 0);
    EXPECT_EQ(std::vector<uint8_t>(chain.begin(), chain.begin() + 900), std::vector<uint8_t>(900, 0x80));

    // More than the 4096-byte buffer: CHECK CONDITION, ILLEGAL REQUEST; nothing stored.
    std::vector<uint8_t> big(5000, 0x30);
    // Status 2 is CHECK CONDITION; the low nibble of fixed-format sense byte 2 is the sense key,
    // and 5 is ILLEGAL REQUEST.
    lab::ScsiResult r = run(true, 0, 1, 0x12, big, 5000 & 0xFFFF);
    EXPECT_EQ(r.status, 2);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[2] & 0x0F, 5);
    std::vector<uint8_t> info(80);
    // Sub-command 0x10 returns slot information; the test takes the chain length of slot (0,1) as
    // the little-endian 16-bit value at bytes 30 and 31.
    ASSERT_EQ(run(false, 0, 0, 0x10, info, 80).status, 0);
    EXPECT_EQ(info[16 + 8 + 6] | info[16 + 8 + 7] << 8, 0); // slot (0,1) still empty

    // 4096 bytes fit and read back whole.
    std::vector<uint8_t> full(4096);
    // i * 7 truncated to a byte gives a pattern that does not repeat every 256 bytes, so a shifted
    // or truncated copy would not compare equal.
    for (size_t i = 0; i < full.size(); ++i)
        full[i] = uint8_t(i * 7);
    ASSERT_EQ(run(true, 0, 1, 0x12, full, 4096).status, 0);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(run(false, 0, 1, 0x13, back, 4096).status, 0);
    EXPECT_EQ(back, full);
    ASSERT_EQ(run(false, 0, 0, 0x10, info, 80).status, 0);
    EXPECT_EQ(info[16 + 8 + 6] | info[16 + 8 + 7] << 8, 4096);

    // The sealed slot (1,0) takes no chain and is not invalidated.
    std::vector<uint8_t> one = {1, 0, 0, 0};
    EXPECT_EQ(run(true, 1, 0, 0x14, one, 4).status, 2);
    std::vector<uint8_t> small(10, 0x30);
    EXPECT_EQ(run(true, 1, 0, 0x12, small, 10).status, 2);
    // A slot that does not exist.
    EXPECT_EQ(run(false, 0, 5, 0x13, back, 4096).status, 2);
}

// With no maker at state creation, no slot holds a CSR, so reading one fails with sense key 2 (NOT
// READY) instead of ILLEGAL REQUEST.
TEST_F(SpdmSlots, WithoutAMakerTheSlotsHaveNoRequests) {
    open(false);
    std::vector<uint8_t> csr(1024);
    lab::ScsiResult r = run(false, 0, 0, 0x11, csr, 1024);
    EXPECT_EQ(r.status, 2);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[2] & 0x0F, 2); // NOT READY
}

} // namespace
