// Reply streams of the serial debug port: a device on a pseudo-terminal
// answers the link's reads and writes with bytes from the input, each reply
// split into two writes at a point the input chooses, so replies arrive in
// pieces as they do on a real line.
//
// Input: a sequence of operations. Each starts with a byte: bits 0-1 the
// access (1, 2 or 4-byte read, or a 4-byte write), bit 2 "the word after the
// previous one" (otherwise a 4-byte address follows), then the reply bytes
// (the value and the byte after it for a read, one byte for a write; a write's
// value comes from the input too) and a split byte.
//
// Checks: every frame the link sends is the protocol's frame for the access
// (the short 'n' frame exactly after a 32-bit read of the word before); every
// read returns the reply's value; every access whose reply came succeeds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fuzz_support.h"
#include "tessel/transport/sdb/sdb.h"

namespace {

namespace sdb = tessel::sdb;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz: serial replies: %s\n", what);
    std::abort();
}

struct Step {
    std::vector<uint8_t> frame; // what the link must send
    std::vector<uint8_t> reply; // what the device answers
    size_t split = 0;           // the reply's first write holds this many bytes
};

int g_master = -1;
std::unique_ptr<sdb::SdbLink> g_link;

void openLine() {
    int slave = -1;
    char name[256] = {};
    if (openpty(&g_master, &slave, name, nullptr, nullptr) != 0)
        fail("openpty");
    termios t{};
    tcgetattr(g_master, &t);
    cfmakeraw(&t);
    tcsetattr(g_master, TCSANOW, &t);
    sdb::SerialSettings settings;
    settings.port = name;
    // The slowest line speed gives each reply the longest wait (the pseudo-
    // terminal itself ignores the speed), so a responder thread that the
    // host schedules late does not turn into a retry the script does not
    // expect.
    settings.speedIndex = 1;
    auto port = std::make_unique<sdb::SerialPort>();
    std::string why;
    if (port->open(settings, &why) != 0) {
        std::fprintf(stderr, "fuzz: serial replies: cannot open %s: %s\n", name, why.c_str());
        std::abort();
    }
    close(slave); // the port holds its own descriptors
    g_link = std::make_unique<sdb::SdbLink>(std::move(port));
}

bool readExactly(int fd, uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = read(fd, out + done, n - done);
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

void device(const std::vector<Step>* steps) {
    for (const Step& s : *steps) {
        std::vector<uint8_t> frame(s.frame.size());
        if (!readExactly(g_master, frame.data(), frame.size()))
            fail("the line closed before a frame");
        if (frame != s.frame)
            fail("the link sent a frame other than the protocol's for the access");
        if (write(g_master, s.reply.data(), s.split) != ssize_t(s.split))
            fail("write to the line");
        if (write(g_master, s.reply.data() + s.split, s.reply.size() - s.split) !=
            ssize_t(s.reply.size() - s.split))
            fail("write to the line");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        veldfuzz::silenceOutput();
        openLine();
        return true;
    }();
    (void)ready;

    struct Access {
        bool write;
        unsigned width;
        uint32_t address;
        uint32_t value;
    };
    veldfuzz::Input in(data, size);
    std::vector<Step> steps;
    std::vector<Access> accesses;
    bool lastValid = false; // the link's rule for the short frame, kept here independently
    uint32_t lastAddress = 0;
    uint32_t address = 0;
    // The link outlives an input: a 1-byte read first leaves it with no
    // previous 32-bit read, whatever the last input ended with.
    steps.push_back(Step{sdb::readFrame(0, 1), {0x00, sdb::kCr}, 1});
    accesses.push_back(Access{false, 1, 0, 0});
    for (unsigned n = 0; n < 16 && in.left() > 0; ++n) {
        const uint8_t op = in.byte();
        static const unsigned kWidths[] = {1, 2, 4, 4};
        Access a{(op & 3) == 3, kWidths[op & 3], 0, 0};
        if ((op & 4) != 0)
            address += 4;
        else
            address = in.le32();
        a.address = address;
        const size_t replyLength = a.write ? 1 : a.width + 1;
        if (a.write)
            a.value = in.le32();
        if (in.left() < replyLength + 1)
            break;
        Step s;
        if (a.write) {
            s.frame = sdb::writeFrame(a.address, a.width, a.value);
            lastValid = false;
        } else {
            const bool next = a.width == 4 && lastValid && a.address == lastAddress + 4;
            s.frame = next ? sdb::readNextFrame() : sdb::readFrame(a.address, a.width);
            lastValid = a.width == 4;
            lastAddress = a.address;
        }
        const std::string reply = in.bytes(replyLength);
        s.reply.assign(reply.begin(), reply.end());
        s.split = in.byte() % (replyLength + 1);
        if (!a.write) {
            uint32_t v = 0;
            for (unsigned i = 0; i < a.width; ++i)
                v = v << 8 | s.reply[i];
            a.value = v;
        }
        steps.push_back(std::move(s));
        accesses.push_back(a);
    }

    std::thread responder(device, &steps);
    for (const Access& a : accesses) {
        if (a.write) {
            if (g_link->write(a.address, a.width, a.value) != 0)
                fail("a write whose reply came failed");
        } else {
            uint32_t value = 0;
            if (g_link->read(a.address, a.width, &value) != 0)
                fail("a read whose reply came failed");
            if (value != a.value)
                fail("a read returned another value than the reply's");
        }
    }
    responder.join();
    return 0;
}
