// The `route` command: the expander's route table, read entry by entry
// through the route-table registers (Vesko generations) or as a REPORT
// EXPANDER ROUTE TABLE LIST (Tolvan).
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/command.h"
#include "cli/device_lock.h"
#include "cli/output.h"
#include "expander/cmd/sas.h"

namespace {

using namespace excmd;

// The register variant walks indices 0 to 2047.
constexpr uint32_t kRouteEntries = 2048;
// readEntry repeats its whole write-write-read sequence up to this many times before reporting
// failure.
constexpr uint32_t kRouteAttempts = 10;
constexpr uint32_t kListDescriptors = 62;
constexpr uint32_t kListResponse = 1028; // 32 header bytes and 62 descriptors of 16 bytes

// Gathers route entries into one output: a JSON object per entry under "index:N", or a text table
// whose header is printed before the first row. Call entry for each entry, then finish once, which
// adds a no-entries message when count_ is still 0.
class RouteListing {
  public:
    RouteListing() : json_("route-table") {}
    // Bits 0 to 47 of phyMap become a space-separated list, e.g. a map of 0x5 gives "0 2 ". The
    // JSON form drops the trailing space.
    void entry(uint32_t index, uint64_t sas, uint32_t state, uint64_t phyMap) {
        std::string phys;
        for (uint32_t p = 0; p < 48; ++p)
            if ((phyMap >> p) & 1)
                phys += std::to_string(p) + " ";
        if (json_.active()) {
            JsonNode o;
            char key[24], wwid[24];
            snprintf(key, sizeof key, "index:%u", index);
            // The WWID is 16 hex digits with the high word first.
            snprintf(wwid, sizeof wwid, "%08X%08X", uint32_t(sas >> 32), uint32_t(sas));
            jsonInitObject(key, key, &o);
            jsonAddKeyString(&o, "wwid", "wwid", wwid);
            jsonAddInteger(&o, "entry-state", "entry-state", int32_t(state));
            if (!phys.empty())
                phys.pop_back();
            jsonAddKeyString(&o, "phy-map", "phy-map", phys.c_str());
            jsonAppend(&json_.node(), &o);
            ++count_;
            return;
        }
        if (count_++ == 0)
            cliPrintLine("\n%-6s %-18s %-12s %-14s ", "Index", "WWID", "EntryState", "PhyMap");
        cliPrintLine("%-6u %08X%08X   %x%11s %s", index, uint32_t(sas >> 32), uint32_t(sas), state, "",
                     phys.c_str());
    }
    void finish() {
        if (count_ == 0) {
            if (json_.active())
                json_.add("route-table", "There are no route table entries.");
            else
                cliPrintLine("There are no route table entries.");
        }
        json_.finish();
    }

  private:
    SasJson json_;
    uint32_t count_ = 0;
};

// Writes the index and then 0x24 to two route-table registers and reads six words back. Any failed
// step restarts all three steps.
bool readEntry(uint32_t index, uint32_t words[6]) {
    for (uint32_t attempt = 0; attempt < kRouteAttempts; ++attempt) {
        if (regWrite(0xA0000008, index) && regWrite(0xA000000C, 0x24) && regReadBlock(0xA0000020, words, 6))
            return true;
    }
    return false;
}

// Any word after the command word is refused with CLI_SYNTAX.
int noArguments(uint32_t argWord) {
    if (argWordCount(argWord) > 1) {
        cliError("Invalid command. Command does not require any arguments.");
        return CLI_SYNTAX;
    }
    return CLI_OK;
}

} // namespace

int expanderRouteRegisterCommand(uint32_t argWord, char**) {
    if (int rc = noArguments(argWord); rc != CLI_OK)
        return rc;
    // Each entry is read by writing its index to the route-table registers:
    // two runs at once would read each other's entries, so one at a time.
    CliDeviceLock lock;
    if (!lock.acquireSelected())
        return CLI_FAILED;
    RouteListing listing;
    for (uint32_t index = 0; index < kRouteEntries; ++index) {
        uint32_t w[6] = {};
        // One unreadable entry ends the whole command with CLI_FAILED.
        if (!readEntry(index, w)) {
            cliError("Unable to get the route table entry.");
            return CLI_FAILED;
        }
        // Entries whose word 1 is zero are skipped.
        if (w[1] == 0)
            continue;
        // The SAS address takes word 1 as its high half and word 0 as its low half.
        uint64_t sas = uint64_t(w[1]) << 32 | w[0];
        // Map word 0 holds phys 0-31, word 1 the phys from 32 on.
        uint64_t map = uint64_t(w[5] & 0xFFFF) << 32 | w[4];
        // The entry state shown is bit 16 of word 2.
        listing.entry(index, sas, (w[2] >> 16) & 1, map);
    }
    listing.finish();
    return CLI_OK;
}

int expanderRouteSmpCommand(uint32_t argWord, char**) {
    if (int rc = noArguments(argWord); rc != CLI_OK)
        return rc;
    // The first four-byte request must succeed, or the command fails before the list is requested.
    // Only its success is checked here.
    uint8_t general[72];
    uint8_t request[28] = {0x40, 0x00, 0x00, 0x00};
    uint32_t status = 0;
    uint8_t result = 0;
    if (!smp(request, 4, general, sizeof general, &status, &result)) {
        cliError("Unable to get the route table data Status=%x, Function Result=%x", status, result);
        return CLI_FAILED;
    }
    memset(request, 0, sizeof request);
    request[0] = 0x40;
    request[1] = 0x22;
    request[2] = 0xFF;
    request[3] = 0x06;
    // The descriptor count of 62 is placed big-endian in request bytes 8 and 9.
    request[8] = uint8_t(kListDescriptors >> 8);
    request[9] = uint8_t(kListDescriptors);
    // Static, so the response buffer lives outside the stack and is reused by every call.
    static uint8_t f[kListResponse];
    uint32_t returned = 0;
    if (!smp(request, sizeof request, f, sizeof f, &status, &result, &returned)) {
        cliError("Unable to get the route table data Status=%x, Function Result=%x", status, result);
        return CLI_FAILED;
    }
    RouteListing listing;
    // Byte 10 gives the descriptor length in 4-byte units and byte 11 the descriptor count. The
    // count is clamped to what fits after the 32-byte header, e.g. 96 returned bytes with 16-byte
    // descriptors allow at most 4.
    uint32_t descriptorLength = uint32_t(f[10]) * 4;
    uint32_t count = f[11];
    if (descriptorLength < 16 || returned < 32)
        count = 0;
    else if (count > (returned - 32) / descriptorLength)
        count = (returned - 32) / descriptorLength;
    // Bytes 12 and 13 hold the first index, big-endian; descriptor i is listed as first+i.
    uint32_t first = uint32_t(f[12]) << 8 | f[13];
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* d = f + 32 + i * descriptorLength;
        uint64_t sas = 0, map = 0;
        // Each descriptor starts with an 8-byte big-endian SAS address followed by a 6-byte phy
        // map, so only 48 map bits are used.
        for (int k = 0; k < 8; ++k)
            sas = sas << 8 | d[k];
        for (int k = 0; k < 6; ++k)
            map = map << 8 | d[8 + k];
        if (sas == 0)
            continue;
        // On this path the entry state is always shown as 1.
        listing.entry(first + i, sas, 1, map);
    }
    listing.finish();
    return CLI_OK;
}

int expanderRouteHelp() {
    cliPrintLine("route");
    cliPrintLine("  Shows the expander's route table: index, routed SAS address, entry state and the phys");
    cliPrintLine("  the address is routed to. Takes no arguments.");
    return 0;
}
