// The Linux host adapters of the SAS transport class: expanders listed from a
// fake /sys/class/sas_expander tree, their adapter's PCI function from the
// device path, and SMP frames through a fake /dev/bsg node whose SG_IO
// request is answered by the test: the version 4 header the kernel's bsg
// interface expects, the request frame as data-out, a canned response frame
// as data-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <linux/bsg.h>
#include <scsi/sg.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tessel/platform/host_adapter.h"
#include "tests/support/run.h"

namespace {

namespace tp = tessel::platform;

// What the fake bsg node saw and how it answers.
struct BsgScript {
    // The ioctl request code of the most recent call; the SMP test expects SG_IO.
    unsigned long request = 0;
    // A copy of the header taken before any answer is written into it, so checks see exactly what
    // the adapter sent, even when the call is made to fail.
    sg_io_v4 header{};
    // Filled only when the call succeeds, from the data-out address and length in the header.
    std::vector<uint8_t> dataOut;
    std::vector<uint8_t> response; // written to the data-in buffer
    // With fixedResid false, the residual is the capacity less the bytes copied: a 72-byte
    // response into a 1028-byte buffer gives 956, and the test then expects a measured response
    // length of 72.
    bool fixedResid = false;       // false: the capacity less the response length
    // Used only when fixedResid is set, to hand the adapter residuals that no real copy would
    // give, such as 2000 or -5 against a 28-byte buffer.
    int32_t resid = 0;
    uint32_t transportStatus = 0;
    // When nonzero, the call records the request and header, sets errno to this value and returns
    // -1 without touching either data buffer.
    int fail = 0; // errno of a failing ioctl
    int calls = 0;
};
// A global because fakeIoctl is passed as a plain function with no context pointer; SetUp and each
// table case reset it so no script carries over.
BsgScript g_bsg;

// Stands in for ioctl; the descriptor is ignored, since the /dev/bsg entries made by the fixture
// are empty regular files.
int fakeIoctl(int, unsigned long request, void* arg) {
    ++g_bsg.calls;
    g_bsg.request = request;
    memcpy(&g_bsg.header, arg, sizeof g_bsg.header);
    if (g_bsg.fail != 0) {
        errno = g_bsg.fail;
        return -1;
    }
    auto* h = static_cast<sg_io_v4*>(arg);
    // The v4 header carries buffer addresses as 64-bit integers, so they go back to pointers
    // through uintptr_t.
    const auto* out = reinterpret_cast<const uint8_t*>(uintptr_t(h->dout_xferp));
    g_bsg.dataOut.assign(out, out + h->dout_xfer_len);
    auto* in = reinterpret_cast<uint8_t*>(uintptr_t(h->din_xferp));
    // Copies at most din_xfer_len bytes, so a canned response longer than the caller's buffer is
    // cut rather than written past it.
    size_t n = std::min<size_t>(g_bsg.response.size(), h->din_xfer_len);
    memcpy(in, g_bsg.response.data(), n);
    h->din_resid = g_bsg.fixedResid ? g_bsg.resid : int32_t(h->din_xfer_len - n);
    h->transport_status = g_bsg.transportStatus;
    return 0;
}

class LinuxSas : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resets the script before each test so one test's answers or failure cannot leak into the
        // next.
        g_bsg = BsgScript{};
        // Host 2 behind the PCI function 0000:3b:00.0 with two expanders; host 7 with
        // one whose address attribute is missing.
        expander("0000:3b:00.0", 2, "expander-2:0", "0x500605b0000272bf\n");
        expander("0000:3b:00.0", 2, "expander-2:1", "0x500605b000027300\n");
        expander("0000:d8:00.0", 7, "expander-7:0", nullptr);
        // A plain directory in the class folder with no device path behind it; the first test's
        // count of two adapters shows it adds none.
        mkdirs(root() + "/sys/class/sas_expander/not-an-expander");
        // The host reads sysfs and /dev under the temporary root instead of /, and sends every
        // ioctl to fakeIoctl.
        host_ = tp::createLinuxSasHost(root(), fakeIoctl);
    }
    std::string root() const { return dir_.path(); }
    // Creates each prefix that ends before a slash, then the full path, ignoring mkdir errors so
    // existing directories pass; for "/t/a/b" it tries "/", "/t", "/t/a", then "/t/a/b".
    static void mkdirs(const std::string& path) {
        for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0755);
        mkdir(path.c_str(), 0755);
    }
    // Builds one expander: a device directory below pci/hostN/port-N:0, a class symlink to it, an
    // optional sas_address under sas_device, and an empty bsg node with the expander's name.
    void expander(const char* pci, int host, const char* name, const char* address) {
        std::string rel = std::string("devices/pci0000:00/") + pci + "/host" + std::to_string(host) +
                          "/port-" + std::to_string(host) + ":0/" + name + "/sas_expander/" + name;
        mkdirs(root() + "/sys/" + rel);
        mkdirs(root() + "/sys/class/sas_expander");
        // The link is relative: from sys/class/sas_expander, "../../" climbs back to sys, where
        // the device path starts.
        ASSERT_EQ(symlink(("../../" + rel).c_str(), (root() + "/sys/class/sas_expander/" + name).c_str()), 0);
        mkdirs(root() + "/sys/class/sas_device/" + name);
        // Passing nullptr leaves sas_address absent, which is how host 7's expander is made.
        if (address != nullptr)
            veldtest::writeFile(root() + "/sys/class/sas_device/" + name + "/sas_address", address);
        mkdirs(root() + "/dev/bsg");
        veldtest::writeFile(root() + "/dev/bsg/" + name, "");
    }
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
    // returning void; a failed open hands back a null pointer.
    std::unique_ptr<tp::HostAdapter> open(const std::string& name) {
        std::unique_ptr<tp::HostAdapter> a;
        EXPECT_EQ(host_->open(name, &a), 0);
        return a;
    }

    veldtest::TempDir dir_;
    std::unique_ptr<tp::HostAdapterHost> host_;
};

TEST_F(LinuxSas, AdaptersAndExpandersComeFromTheSasTransportClass) {
    std::vector<tp::HostAdapterInfo> adapters;
    ASSERT_EQ(host_->listAdapters(&adapters), 0);
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].name, "host2");
    EXPECT_EQ(adapters[0].kind, tp::HostAdapterKind::Hba);
    EXPECT_TRUE(adapters[0].addressKnown);
    // Parsed from the device path component 0000:3b:00.0: domain 0, bus 0x3b, device 0, function
    // 0.
    EXPECT_EQ(adapters[0].address, (tp::PciAddress{0, 0x3b, 0, 0}));
    EXPECT_EQ(adapters[1].name, "host7");
    EXPECT_EQ(adapters[1].address, (tp::PciAddress{0, 0xd8, 0, 0}));

    std::vector<tp::SasExpanderInfo> expanders;
    ASSERT_EQ(open("host2")->listExpanders(&expanders), 0);
    ASSERT_EQ(expanders.size(), 2u);
    EXPECT_EQ(expanders[0].id, "expander-2:0");
    // The attribute text "0x500605b0000272bf\n" is read as hexadecimal despite its prefix and
    // trailing newline.
    EXPECT_EQ(expanders[0].sasAddress, 0x500605b0000272bfull);
    EXPECT_EQ(expanders[1].sasAddress, 0x500605b000027300ull);
    // An expander without its address cannot be told apart: left out.
    ASSERT_EQ(open("host7")->listExpanders(&expanders), 0);
    EXPECT_TRUE(expanders.empty());

    std::unique_ptr<tp::HostAdapter> a;
    EXPECT_EQ(host_->open("raid0", &a), ENOENT);
    // A name that only begins with a known host is refused as well, so the host number must be the
    // whole remainder.
    EXPECT_EQ(host_->open("host2x", &a), ENOENT);
}

TEST_F(LinuxSas, AnSmpFrameTravelsInAVersion4HeaderAndTheResponseIsMeasured) {
    // REPORT GENERAL response: 72 bytes, 48 phys.
    g_bsg.response.assign(72, 0);
    g_bsg.response[0] = 0x41;
    g_bsg.response[3] = 0x10;
    g_bsg.response[9] = 48;
    const uint8_t request[4] = {0x40, 0x00, 0x00, 0x00};
    uint8_t response[1028];
    memset(response, 0xAA, sizeof response);
    tp::SmpExchange x;
    x.request = request;
    x.requestLength = sizeof request;
    x.response = response;
    x.responseCapacity = 1028;
    ASSERT_EQ(open("host2")->smp("expander-2:1", x), 0);
    EXPECT_EQ(g_bsg.request, (unsigned long)SG_IO);
    EXPECT_EQ(g_bsg.header.guard, 'Q');
    EXPECT_EQ(g_bsg.header.protocol, uint32_t(BSG_PROTOCOL_SCSI));
    EXPECT_EQ(g_bsg.header.subprotocol, uint32_t(BSG_SUB_PROTOCOL_SCSI_TRANSPORT));
    // The header must point at a request block; only its presence is checked, not its address.
    EXPECT_NE(g_bsg.header.request, 0u);
    EXPECT_EQ(g_bsg.header.dout_xfer_len, 4u);
    EXPECT_EQ(g_bsg.dataOut, std::vector<uint8_t>(request, request + 4));
    EXPECT_EQ(g_bsg.header.din_xfer_len, 1028u);
    // Data-in points straight at the caller's buffer, so the response lands there with no
    // intermediate copy.
    EXPECT_EQ(g_bsg.header.din_xferp, uintptr_t(response));
    // The bsg timeout is in milliseconds: 20000 is 20 seconds.
    EXPECT_EQ(g_bsg.header.timeout, 20000u);
    EXPECT_EQ(x.responseLength, 72u);
    EXPECT_EQ(std::vector<uint8_t>(response, response + 72), g_bsg.response);
    // Byte 72 keeping its 0xAA fill shows nothing past the 72 response bytes was written.
    EXPECT_EQ(response[72], 0xAA);
}

TEST_F(LinuxSas, FailedExchangesAreFailures) {
    struct Case {
        const char* what;
        uint32_t transportStatus;
        // A residual of -1 marks cases that let the fake compute it from the copy instead of
        // fixing it.
        int32_t resid;
        int fail;
        const char* expander;
        int want;
    };
    const Case cases[] = {
        {"transport status", 1, -1, 0, "expander-2:0", EIO},
        {"residual above the space", 0, 2000, 0, "expander-2:0", EIO},
        {"negative residual", 0, -5, 0, "expander-2:0", EIO},
        {"ioctl refused", 0, -1, ENODEV, "expander-2:0", ENODEV},
        {"expander of another host", 0, -1, 0, "expander-7:0", EINVAL},
        {"no bsg node", 0, -1, 0, "expander-2:9", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_bsg = BsgScript{};
        // Exactly fills the 28-byte buffer, so with a computed residual only the scripted fault
        // makes the exchange fail.
        g_bsg.response.assign(28, 0x41);
        g_bsg.transportStatus = c.transportStatus;
        g_bsg.fail = c.fail;
        g_bsg.fixedResid = c.resid != -1;
        g_bsg.resid = c.resid;
        const uint8_t request[12] = {0x40, 0x11, 0x07, 0x02};
        uint8_t response[28];
        tp::SmpExchange x;
        x.request = request;
        x.requestLength = sizeof request;
        x.response = response;
        x.responseCapacity = sizeof response;
        // expander-7:0 exists but belongs to host 7, so host 2 refuses it with EINVAL;
        // expander-2:9 has no bsg node, giving ENOENT.
        EXPECT_EQ(open("host2")->smp(c.expander, x), c.want);
        // responseLength stays zero after every kind of failure, so callers cannot read a stale
        // length.
        EXPECT_EQ(x.responseLength, 0u);
    }
}

TEST_F(LinuxSas, ScsiCommandsAreNotCarriedOnThisPath) {
    tp::SgCommand c;
    EXPECT_EQ(open("host2")->scsi("expander-2:0", c), tp::HostAdapter::ENOTSUP_RESULT);
}

// The diagnostic-buffer requests need the adapter vendor's management driver,
// which the SAS transport class does not offer: every one answers ENOTSUP
// (the library turns that into status 5, "not available").
TEST_F(LinuxSas, DiagnosticBufferRequestsAreNotSupported) {
    auto a = open("host2");
    ASSERT_TRUE(a);
    const int no = tp::HostAdapter::ENOTSUP_RESULT;
    tp::DiagBufferState state;
    EXPECT_EQ(a->diagQuery(0, &state), no);
    tp::DiagRegistration r;
    r.size = 4096;
    // The same id is passed to each later call, which all give the same answer regardless.
    r.uniqueId = 0xABCDEF00;
    EXPECT_EQ(a->diagRegister(r), no);
    uint8_t data[16];
    EXPECT_EQ(a->diagRead(0, 0xABCDEF00, 0, data, sizeof data), no);
    EXPECT_EQ(a->diagRelease(0, 0xABCDEF00), no);
    EXPECT_EQ(a->diagUnregister(0, 0xABCDEF00), no);
    tp::DiagReleaseState release;
    EXPECT_EQ(a->diagExtendedQuery(0, 0xABCDEF00, &release), no);
}

} // namespace
