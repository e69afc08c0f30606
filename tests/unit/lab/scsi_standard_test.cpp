// The lab's SCSI targets answer the standard commands as a real enclosure
// does: INQUIRY with its vital product data pages, REQUEST SENSE, the SES
// diagnostic pages and the enclosure control page, with the refusals the
// standards give. Decoded here from the bytes, by the standards' layouts.
#include "lab/backend.h"
#include "lab/lab.h"

#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace tp = tessel::platform;

constexpr uint64_t kSas = 0x500605b0000272bfull;
constexpr uint64_t kLogicalId = 0x500605b00002723full; // factory page FE01: the SAS address, low six bits set

std::string labJson(const std::string& faults) {
    return R"({"format": 1, "devices": [
      {"name": "exp", "type": "expander", "family": "tolvan", "component-id": "0x246", "revision": 1,
       "sas-address": "0x500605b0000272bf", "reach": {"scsi": {"sg": 2, "adapter": "0000:3b:00.0"}})" +
           faults + R"(},
      {"name": "sw", "type": "switch", "device-id": "0xC030", "revision": "0xB0", "lanes": 144,
       "mode-strap": 0, "sas-address": "0x500605b0000a0c00", "reach": {"scsi": {"sg": 5, "adapter": "0000:5e:00.0"}}}]})";
}

struct Answer {
    int rc = 0;
    uint8_t status = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data; // the bytes moved
};

uint64_t be(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

class LabScsiStandardTest : public ::testing::Test {
  protected:
    void open(const std::string& faults = "") {
        veldtest::writeFile(dir_.file("lab.json"), labJson(faults));
        std::string error;
        lab_ = lab::createLabPlatform(dir_.path(), &error);
        ASSERT_TRUE(lab_) << error;
    }
    Answer send(unsigned sg, std::vector<uint8_t> cdb, uint32_t length, bool toDevice = false,
                std::vector<uint8_t> out = {}) {
        Answer a;
        std::unique_ptr<tp::ScsiGenericNode> node;
        EXPECT_EQ(lab_->scsiGeneric().open(sg, &node), 0);
        if (!node)
            return a;
        std::vector<uint8_t> buffer = toDevice ? out : std::vector<uint8_t>(length, 0xEE);
        uint8_t sense[32] = {};
        tp::SgCommand c;
        c.cdb = cdb.data();
        c.cdbLength = uint8_t(cdb.size());
        c.direction = buffer.empty() ? tp::SgDirection::None
                                     : (toDevice ? tp::SgDirection::ToDevice : tp::SgDirection::FromDevice);
        c.data = buffer.empty() ? nullptr : buffer.data();
        c.dataLength = uint32_t(buffer.size());
        c.sense = sense;
        c.senseCapacity = sizeof sense;
        a.rc = node->io(c);
        a.status = c.scsiStatus;
        a.sense.assign(sense, sense + c.senseLength);
        if (!toDevice && c.scsiStatus == 0)
            a.data.assign(buffer.begin(), buffer.begin() + (buffer.size() - uint32_t(c.residual)));
        return a;
    }
    // CHECK CONDITION with fixed sense ILLEGAL REQUEST and this ASC.
    static void expectIllegal(const Answer& a, uint8_t asc) {
        EXPECT_EQ(a.status, 2);
        ASSERT_GE(a.sense.size(), 14u);
        EXPECT_EQ(a.sense[0], 0x70);
        EXPECT_EQ(a.sense[2] & 0x0F, 0x5);
        EXPECT_EQ(a.sense[12], asc);
    }
    // RECEIVE DIAGNOSTIC RESULTS of a page (PCV 1), cut to its page length.
    std::vector<uint8_t> diagnostic(uint8_t page) {
        Answer a = send(2, {0x1C, 0x01, page, 0x10, 0x00, 0x00}, 0x1000);
        EXPECT_EQ(a.status, 0);
        if (a.data.size() < 4)
            return {};
        a.data.resize(4 + be(a.data.data() + 2, 2));
        return a.data;
    }

    veldtest::TempDir dir_;
    std::unique_ptr<tp::Platform> lab_;
};

// INQUIRY: standard data, the supported pages, the serial number and the
// NAA designator of page 0x83 (the expander's and the switch's SAS
// address); the allocation length cuts the answer; refused: an unsupported
// page, a page code without EVPD, the obsolete CMDDT bit.
TEST_F(LabScsiStandardTest, InquiryAndVitalProductData) {
    open();
    Answer std36 = send(2, {0x12, 0, 0, 0, 0xFF, 0}, 255);
    ASSERT_EQ(std36.status, 0);
    ASSERT_EQ(std36.data.size(), 36u);
    EXPECT_EQ(std36.data[0], 13);
    EXPECT_EQ(std::string(std36.data.begin() + 8, std36.data.begin() + 16), "VELDLAB ");
    EXPECT_EQ(send(2, {0x12, 0, 0, 0, 8, 0}, 255).data.size(), 8u);

    EXPECT_EQ(send(2, {0x12, 1, 0x00, 0, 0xFF, 0}, 255).data,
              (std::vector<uint8_t>{13, 0x00, 0, 3, 0x00, 0x80, 0x83}));
    Answer serial = send(2, {0x12, 1, 0x80, 0, 0xFF, 0}, 255);
    ASSERT_EQ(serial.data.size(), 20u);
    EXPECT_EQ(std::string(serial.data.begin() + 4, serial.data.end()), "500605B0000272BF");
    for (auto [sg, sas] : {std::pair<unsigned, uint64_t>{2, kSas}, {5, 0x500605b0000a0c00ull}}) {
        SCOPED_TRACE(sg);
        Answer id = send(sg, {0x12, 1, 0x83, 0, 0xFF, 0}, 255);
        ASSERT_EQ(id.status, 0);
        ASSERT_EQ(id.data.size(), 16u);
        EXPECT_EQ(be(id.data.data() + 2, 2), 12u);
        EXPECT_EQ(id.data[4] & 0x0F, 1);    // binary
        EXPECT_EQ(id.data[5] & 0x3F, 0x03); // logical unit, NAA
        EXPECT_EQ(id.data[7], 8);
        EXPECT_EQ(id.data[8] >> 4, 5); // NAA 5
        EXPECT_EQ(be(id.data.data() + 8, 8), sas);
    }
    expectIllegal(send(2, {0x12, 1, 0xB0, 0, 0xFF, 0}, 255), 0x24);
    expectIllegal(send(2, {0x12, 0, 0x83, 0, 0xFF, 0}, 255), 0x24);
    expectIllegal(send(2, {0x12, 2, 0, 0, 0xFF, 0}, 255), 0x24);
}

// REQUEST SENSE in fixed and descriptor format; a pending unit attention is
// not reported to INQUIRY but to REQUEST SENSE (as data, with GOOD), and is
// then gone.
TEST_F(LabScsiStandardTest, RequestSenseAndAUnitAttention) {
    open(R"(, "faults": [{"name": "check-ua", "args": ["1"]}])");
    ASSERT_EQ(send(2, {0x12, 0, 0, 0, 36, 0}, 36).status, 0);
    Answer ua = send(2, {0x03, 0, 0, 0, 252, 0}, 252);
    ASSERT_EQ(ua.status, 0);
    ASSERT_EQ(ua.data.size(), 18u);
    EXPECT_EQ(ua.data[0], 0x70);
    EXPECT_EQ(ua.data[2], 0x6);
    EXPECT_EQ(ua.data[7], 10);
    EXPECT_EQ(ua.data[12], 0x29);
    Answer fixed = send(2, {0x03, 0, 0, 0, 252, 0}, 252);
    ASSERT_EQ(fixed.data.size(), 18u);
    EXPECT_EQ(fixed.data[0], 0x70);
    EXPECT_EQ(fixed.data[2], 0x0);
    EXPECT_EQ(fixed.data[12], 0x0);
    EXPECT_EQ(send(2, {0x03, 1, 0, 0, 252, 0}, 252).data, (std::vector<uint8_t>{0x72, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(send(2, {0x00, 0, 0, 0, 0, 0}, 0).status, 0); // TEST UNIT READY
}

// The enclosure services pages: page 0 lists 0, 1 and 2; page 1's
// enclosure descriptor carries the logical identifier of page FE01 at bytes
// 4-11 and vendor, product and revision at 12-39; page 2 reports the first
// temperature sensor "not available" (status 7, temperature 00h) and the
// second at 35 degrees; unsupported pages are refused. The switch serves
// page 0 alone.
TEST_F(LabScsiStandardTest, DiagnosticPagesFollowSes) {
    open();
    EXPECT_EQ(diagnostic(0), (std::vector<uint8_t>{0, 0, 0, 3, 0, 1, 2}));
    std::vector<uint8_t> p1 = diagnostic(1);
    ASSERT_GE(p1.size(), 8u + 40 + 16);
    const uint8_t* d = p1.data() + 8;
    EXPECT_EQ(d[1], 0);  // subenclosure
    EXPECT_EQ(d[2], 4);  // type headers
    EXPECT_EQ(d[3], 36); // descriptor length
    EXPECT_EQ(be(d + 4, 8), kLogicalId);
    EXPECT_EQ(std::string(d + 12, d + 40), "VELDLAB SAS EXPANDER    0001");
    // Type headers: {type, possible elements, subenclosure, text length}.
    const uint8_t* h = d + 40;
    EXPECT_EQ(std::vector<uint8_t>(h, h + 16),
              (std::vector<uint8_t>{2, 2, 0, 0, 3, 3, 0, 0, 4, 2, 0, 0, 0x0E, 1, 0, 0}));

    std::vector<uint8_t> p2 = diagnostic(2);
    // Overall + elements: power supplies at 8, cooling at 20, sensors at 36.
    ASSERT_EQ(p2.size(), 8u + 4 * (3 + 4 + 3 + 2));
    EXPECT_EQ(p2[36 + 4] & 0x0F, 7); // not available
    EXPECT_EQ(p2[36 + 4 + 2], 0);
    EXPECT_EQ(p2[36 + 8] & 0x0F, 1);
    EXPECT_EQ(p2[36 + 8 + 2], 35 + 20);
    for (unsigned at : {12u, 16u, 24u, 28u, 32u, 52u})
        EXPECT_EQ(p2[at] & 0x0F, 1) << at;

    expectIllegal(send(2, {0x1C, 0x01, 0x03, 0x10, 0x00, 0x00}, 0x1000), 0x24);
    expectIllegal(send(2, {0x1C, 0x00, 0x01, 0x10, 0x00, 0x00}, 0x1000), 0x24); // PCV 0 with a page code

    // The switch's enclosure services target has no pages of its own: page 0
    // lists only itself, other pages are refused, the self-test passes.
    EXPECT_EQ(send(5, {0x1C, 0x01, 0x00, 0x00, 0xFF, 0x00}, 0xFF).data,
              (std::vector<uint8_t>{0, 0, 0, 1, 0}));
    expectIllegal(send(5, {0x1C, 0x01, 0x01, 0x00, 0xFF, 0x00}, 0xFF), 0x24);
    EXPECT_EQ(send(5, {0x1D, 0x04, 0, 0, 0, 0}, 0).status, 0);
}

// SEND DIAGNOSTIC with the enclosure control page: selected elements take
// the requests, others stay as they are; the states persist in the lab's
// state (ses.bin, one byte per element) and the status page reports them to
// every process; a wrong expected generation code or page is refused; a
// RECEIVE DIAGNOSTIC RESULTS with PCV 0 returns the page last sent.
TEST_F(LabScsiStandardTest, EnclosureControlChangesTheElementStates) {
    open();
    std::vector<uint8_t> control(8 + 4 * 12, 0);
    control[0] = 2;
    control[3] = uint8_t(control.size() - 4);
    auto element = [&](unsigned index) { return control.data() + 8 + 4 * index; };
    element(1)[0] = 0x80, element(1)[3] = 0x40;   // power supply 0: select, RQST FAIL
    element(5)[0] = 0x80, element(5)[1] = 0x80;   // cooling 1: select, RQST IDENT
    element(6)[1] = 0x80;                         // cooling 2: RQST IDENT without select
    element(11)[0] = 0x80, element(11)[3] = 0x01; // enclosure: select, REQUEST WARNING
    std::vector<uint8_t> cdb = {0x1D, 0x10, 0, 0, uint8_t(control.size()), 0};
    ASSERT_EQ(send(2, cdb, uint32_t(control.size()), true, control).status, 0);

    std::string state = veldtest::readFile(dir_.file("exp/ses.bin"));
    ASSERT_EQ(state.size(), 64u);
    EXPECT_EQ(std::vector<uint8_t>(state.begin(), state.begin() + 9),
              (std::vector<uint8_t>{0x02, 0, 0, 0x01, 0, 0, 0, 0x04, 0}));
    EXPECT_EQ(uint8_t(state[63]), 2); // the page last sent

    lab_.reset();
    open(); // another opening sees the same states
    std::vector<uint8_t> p2 = diagnostic(2);
    ASSERT_EQ(p2.size(), 56u);
    EXPECT_EQ(p2[12 + 3] & 0x40, 0x40); // power supply 0: FAIL
    EXPECT_EQ(p2[16 + 3] & 0x40, 0);
    EXPECT_EQ(p2[28 + 1] & 0x80, 0x80); // cooling 1: IDENT
    EXPECT_EQ(p2[32 + 1] & 0x80, 0);    // not selected
    EXPECT_EQ(p2[52 + 2] & 0x01, 0x01); // enclosure: warning indication
    EXPECT_EQ(p2[52 + 3] & 0x01, 0x01); // and requested
    Answer last = send(2, {0x1C, 0x00, 0x00, 0x10, 0x00, 0x00}, 0x1000);
    ASSERT_EQ(last.status, 0);
    EXPECT_EQ(last.data[0], 2);

    std::vector<uint8_t> stale = control;
    stale[7] = 1; // expected generation code 1, the enclosure's is 0
    expectIllegal(send(2, cdb, uint32_t(stale.size()), true, stale), 0x26);
    std::vector<uint8_t> page5 = control;
    page5[0] = 5;
    expectIllegal(send(2, cdb, uint32_t(page5.size()), true, page5), 0x26);
    // Page 0 and the default self-test are accepted; then PCV 0 answers page 0.
    ASSERT_EQ(send(2, {0x1D, 0x10, 0, 0, 4, 0}, 4, true, {0, 0, 0, 0}).status, 0);
    EXPECT_EQ(send(2, {0x1C, 0x00, 0x00, 0x10, 0x00, 0x00}, 0x1000).data[3], 3);
    EXPECT_EQ(send(2, {0x1D, 0x04, 0, 0, 0, 0}, 0).status, 0);
}

} // namespace
