// The `phy` command: phy details, end-device frame buffering, phy on/off,
// error counters and link-rate limits, read from registers (Vesko
// generations) or with SMP functions (Tolvan).
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/command.h"
#include "cli/device_lock.h"
#include "cli/output.h"
#include "cli/util.h"
#include "expander/cmd/sas.h"
#include "fwsvc/proto/buffer.h"
#include "tessel/tessel.h"

namespace {

using namespace excmd;

// What the listings show of one phy: DISCOVER fields, zone, enabled state
// and link-rate limits.
struct PhyView {
    // Set only at the end of registerView or smpView once every read has succeeded. When it is
    // false, every field except result keeps its default.
    bool ok = false;
    uint8_t result = 0; // SMP function result of a failed DISCOVER
    // Derived differently per variant: registerView uses the phy control word, smpView uses the
    // negotiated rate.
    bool enabled = false;
    uint8_t routing = 0;
    // Low nibble of frame byte 13. smpView treats the value 1 as a disabled phy, and virtual phys
    // need a value above 1 to count as enabled.
    uint8_t rate = 0;
    uint8_t attachedType = 0;
    // Built big-endian from frame bytes 24-31, so byte 24 ends up in the top eight bits.
    uint64_t attachedSas = 0;
    uint8_t attachedPhy = 0;
    uint8_t initiator = 0;
    uint8_t target = 0;
    bool zoneValid = false;
    uint8_t zone = 0;
    // Hardware limits are the low nibbles of frame bytes 40 and 41. Programmed limits come from
    // the high nibbles of those bytes (SMP) or from the separate limits word (registers).
    uint32_t hwMin = 0, hwMax = 0, progMin = 0, progMax = 0;
};

// Decodes the fields both variants share from a DISCOVER-shaped frame whose offsets count from the
// start of the response. The register path fills bytes 8-59 to match. attachedType keeps bits 4-6
// of byte 12, so it ranges 0-7.
void fromFrame(const uint8_t* f, PhyView* v) {
    v->attachedType = (f[12] >> 4) & 7;
    v->rate = f[13] & 0xF;
    v->initiator = f[14];
    v->target = f[15];
    v->attachedSas = 0;
    // Each pass shifts in the next byte. For example, bytes 50 06 05 B0 00 02 72 BF yield
    // 0x500605B0000272BF.
    for (int i = 0; i < 8; ++i)
        v->attachedSas = v->attachedSas << 8 | f[24 + i];
    v->attachedPhy = f[32];
    v->hwMin = f[40] & 0xF;
    v->hwMax = f[41] & 0xF;
    v->routing = f[44] & 0xF;
}

// Needs four register reads: 13 words at the phy's state block plus 64, the zone word at plus 340,
// the control word and the link-rate limit word. If any read fails, it returns a view with ok
// false and result 0.
PhyView registerView(uint32_t p) {
    PhyView v;
    uint32_t words[13];
    uint32_t zone = 0, control = 0, limits = 0;
    uint32_t state = phyStateBlock(p);
    if (!regReadBlock(state + 64, words, 13) || !regRead(state + 340, &zone) ||
        !regRead(phyControlAddress(p), &control) || !regRead(linkRateLimitAddress(p), &limits))
        return v;
    // The frame starts zeroed, so bytes 0-7 stay 0. fromFrame reads nothing below byte 12, so
    // those bytes are unused here.
    uint8_t f[60] = {};
    // Word j goes most-significant byte first into bytes 8+4j to 11+4j, so the 13 words fill bytes
    // 8-59. For example, word 1 lands in bytes 12-15: attached type, rate, initiator bits and
    // target bits.
    for (uint32_t j = 0; j < 13; ++j) {
        f[8 + 4 * j] = uint8_t(words[j] >> 24);
        f[9 + 4 * j] = uint8_t(words[j] >> 16);
        f[10 + 4 * j] = uint8_t(words[j] >> 8);
        f[11 + 4 * j] = uint8_t(words[j]);
    }
    fromFrame(f, &v);
    // Bit 24 of the zone word says whether the low byte holds a valid zone group. Without it,
    // zoneText prints "UZ".
    v.zoneValid = (zone & (1u << 24)) != 0;
    v.zone = uint8_t(zone);
    // A control word of 3 counts as disabled; it is the value onOff writes to turn a phy off. A
    // virtual phy must also have a rate above 1.
    v.enabled = control != 3 && (!isVirtualPhy(p) || v.rate > 1);
    // Unlike the SMP path, programmed limits come from a separate register decoded by
    // programmedLimits, not from the frame's high nibbles.
    programmedLimits(limits, &v.progMin, &v.progMax);
    v.ok = true;
    return v;
}

// On a failed DISCOVER, smpDiscover leaves the function result in v.result so the listings can
// print it in their "Unavailable" line.
PhyView smpView(uint32_t p) {
    PhyView v;
    uint8_t f[120];
    if (!smpDiscover(p, f, &v.result))
        return v;
    fromFrame(f, &v);
    // Zone validity is bit 0 of byte 60, and the zone group is byte 63.
    v.zoneValid = (f[60] & 1) != 0;
    v.zone = f[63];
    // The programmed limits sit in the high nibbles of the same bytes whose low nibbles fromFrame
    // took as hardware limits.
    v.progMin = f[40] >> 4;
    v.progMax = f[41] >> 4;
    // Here the rate alone decides the enabled state: 1 means disabled.
    v.enabled = v.rate != 1 && (!isVirtualPhy(p) || v.rate > 1);
    v.ok = true;
    return v;
}

PhyView view(uint32_t p, bool smpVariant) {
    return smpVariant ? smpView(p) : registerView(p);
}

// Routing values 0, 1 and 2 print as D, S and T; any other value prints "?".
const char* routingText(uint8_t r) {
    return r == 0 ? "D" : r == 1 ? "S" : r == 2 ? "T" : "?";
}
const char* typeText(uint8_t t) {
    // Only 0 and 1 are named; every other attached type, up to 7, prints as "Exp".
    return t == 0 ? "None" : t == 1 ? "End" : "Exp";
}
// With no attached device (type 0), the link column shows "-" whatever the rate holds.
std::string linkText(const PhyView& v, bool smpVariant) {
    return v.attachedType == 0 ? std::string("-") : rateText(v.rate, smpVariant);
}
// Padded to four columns so the text table stays aligned. The JSON path trims the padding with
// cliTrim.
std::string zoneText(const PhyView& v) {
    char z[16];
    if (v.zoneValid)
        snprintf(z, sizeof z, "%-4x", v.zone);
    else
        snprintf(z, sizeof z, "%-4s", "UZ");
    return z;
}
// Each half is zero-padded to eight hex digits, so the address always prints as 16 digits, e.g.
// 0x500605B0000272BF gives "500605b0000272bf".
std::string sasText(uint64_t sas) {
    char t[24];
    snprintf(t, sizeof t, "%08x%08x", uint32_t(sas >> 32), uint32_t(sas));
    return t;
}
// At least two digits, e.g. phy 3 gives "phy:03". Used as both name arguments of each phy's JSON
// object.
std::string phyKey(uint32_t p) {
    char k[16];
    snprintf(k, sizeof k, "phy:%02u", p);
    return k;
}
// The text starts with a space that separates it from the phy mark in the table. The JSON path
// skips it with +1.
std::string unavailable(uint8_t result) {
    char t[96];
    snprintf(t, sizeof t, " ------------ Unavailable - SMP Function Result 0x%02X ------------  ", result);
    return t;
}

// Prints one row per phy. A register read failure reports an error, sets CLI_FAILED and skips the
// phy. An SMP failure prints the "Unavailable" line instead and leaves rc unchanged.
int details(bool smpVariant) {
    SasJson json("phy-details");
    if (!json.active()) {
        cliPrintLine("P   R  S     Z   E                              S S S S S S S P ");
        cliPrintLine("H   O  P     G   N      ATTACHED      ATT ATT   M T S M T S A R ");
        cliPrintLine("Y   U  E     R   B        SAS         PHY TYPE  P P P P P P T T ");
        cliPrintLine("    T  E     P   L      ADDRESS                 I I I T T T A S ");
        cliPrintLine("    E  D         E                                          T L ");
    }
    int rc = CLI_OK;
    for (uint32_t p = 0; p < phyCount(); ++p) {
        PhyView v = view(p, smpVariant);
        const char* mark = isVirtualPhy(p) ? "* " : "  ";
        JsonNode o;
        std::string key = phyKey(p);
        jsonInitObject(key.c_str(), key.c_str(), &o);
        // The JSON object is initialised before this check, so SMP failures can still be appended
        // with only a status key.
        if (!v.ok) {
            if (!smpVariant) {
                cliError("Unable to read the details of Phy %d.", int(p));
                rc = CLI_FAILED;
                continue;
            }
            std::string line = unavailable(v.result);
            if (json.active()) {
                jsonAddKeyString(&o, "status", "status", line.c_str() + 1);
                jsonAppend(&json.node(), &o);
            } else {
                cliPrintLine("%02u%s%s", p, mark, line.c_str());
            }
            continue;
        }
        // The order matches the header columns: SMP, STP and SSP initiator are bits 1-3 of the
        // initiator byte. SMP, STP and SSP target are bits 1-3 of the target byte. SATA target is
        // bit 0 and SATA port selector is bit 7.
        int bits[8] = {(v.initiator >> 1) & 1, (v.initiator >> 2) & 1, (v.initiator >> 3) & 1,
                       (v.target >> 1) & 1,    (v.target >> 2) & 1,    (v.target >> 3) & 1,
                       v.target & 1,           (v.target >> 7) & 1};
        if (json.active()) {
            // Key order must match the bits array above.
            static const char* kBitKeys[8] = {"smp-initiator", "stp-initiator",     "ssp-initiator",
                                              "smp-target",    "stp-target",        "ssp-target",
                                              "sata-target",   "sata-port-selector"};
            jsonAddBoolean(&o, "virtual", "virtual", isVirtualPhy(p) ? 1 : 0);
            jsonAddKeyString(&o, "routing", "routing", routingText(v.routing));
            jsonAddKeyString(&o, "link-rate", "link-rate", linkText(v, smpVariant).c_str());
            jsonAddKeyString(&o, "zone-group", "zone-group", cliTrim(zoneText(v).data()));
            jsonAddKeyString(&o, "enabled", "enabled", v.enabled ? "Y" : "N");
            jsonAddKeyString(&o, "attached-sas-address", "attached-sas-address",
                             sasText(v.attachedSas).c_str());
            jsonAddInteger(&o, "attached-phy", "attached-phy", v.attachedPhy);
            jsonAddKeyString(&o, "attached-type", "attached-type", typeText(v.attachedType));
            for (int i = 0; i < 8; ++i)
                jsonAddInteger(&o, kBitKeys[i], kBitKeys[i], bits[i]);
            jsonAppend(&json.node(), &o);
            continue;
        }
        cliPrintLine("%02u%s%-3s%-6s%s%-3s%s  %02u  %-6s%d %d %d %d %d %d %d %d ", p, mark,
                     routingText(v.routing), linkText(v, smpVariant).c_str(), zoneText(v).c_str(),
                     v.enabled ? "Y" : "N", sasText(v.attachedSas).c_str(), v.attachedPhy,
                     typeText(v.attachedType), bits[0], bits[1], bits[2], bits[3], bits[4], bits[5], bits[6],
                     bits[7]);
    }
    json.finish();
    return rc;
}

// ERRL of a phy from configuration page 0xFF15 (region 0): the last word for
// phys 32 and above, the word before it for phys 0-31, both two words
// earlier on family 0x402. A page too short for that gives 0.
bool errlBit(const std::vector<uint8_t>& page, uint32_t p) {
    // The family with the words shifted two places further back needs 16 bytes; otherwise 8 are
    // enough to hold the two words.
    size_t need = family() == TESSEL_FAMILY_VESKO_GEN3_5 ? 16 : 8;
    if (page.size() < need)
        return false;
    // Offset of the last whole 4-byte word. For a 30-byte page: 30/4*4-4 = 24, so phys 32 and
    // above read bytes 24-27 and phys 0-31 read bytes 20-23. On the other family these become 16
    // and 12.
    size_t last = (page.size() / 4) * 4 - 4;
    if (family() == TESSEL_FAMILY_VESKO_GEN3_5)
        last -= 8;
    size_t at = p >= 32 ? last : last - 4;
    // The word is assembled little-endian, unlike the big-endian SMP fields.
    uint32_t w = uint32_t(page[at]) | uint32_t(page[at + 1]) << 8 | uint32_t(page[at + 2]) << 16 |
                 uint32_t(page[at + 3]) << 24;
    // p%32 selects the bit within the chosen word, e.g. phy 35 reads bit 3 of the last word.
    return ((w >> (p % 32)) & 1) != 0;
}

// Collects the end-device frame buffering map, and for register reads the ERRL page, once before
// the loop; each phy then only tests bits. The SMP variant gets both maps from a single response.
int edfb(bool smpVariant) {
    uint64_t edfbMap = 0, errlMap = 0;
    std::vector<uint8_t> page;
    if (smpVariant) {
        // The 104-byte response carries the EDFB map at bytes 8-15 and the ERRL map at bytes
        // 16-23.
        uint8_t request[4] = {0x40, 0x43, 0x1A, 0x00};
        uint8_t f[104];
        uint32_t status = 0;
        uint8_t result = 0;
        if (!smp(request, sizeof request, f, sizeof f, &status, &result)) {
            cliError("Unable to get the EDFB configuration. SMP Function Result = %x, Status=%x", result,
                     status);
            return CLI_FAILED;
        }
        // Both maps are big-endian: byte 8 holds phys 63-56 and byte 15 holds phys 7-0.
        for (int i = 0; i < 8; ++i) {
            edfbMap = edfbMap << 8 | f[8 + i];
            errlMap = errlMap << 8 | f[16 + i];
        }
    } else {
        uint32_t w[2] = {};
        if (!regReadBlock(0xC3800054, w, 2)) {
            cliError("Unable to get the EDFB configuration.");
            return CLI_FAILED;
        }
        // w[0] covers phys 0-31 and w[1] phys 32-63.
        edfbMap = uint64_t(w[1]) << 32 | w[0];
        // Page 0xFF15 is optional: without it no phy reports ERRL.
        const uint32_t status = TesselBufferReadConfigPage(cliSelectedHandle(), 0xFF15, 0, &page, nullptr);
        // A failed read or a page under 4 bytes is cleared, so errlBit returns false for every
        // phy.
        if (status != TESSEL_STATUS_SUCCESS || page.size() < 4)
            page.clear();
    }
    SasJson json("phy-edfb");
    if (!json.active()) {
        cliPrintLine("P   S     E                          E  E    ");
        cliPrintLine("H   P     N      ATTACHED            D  R    ");
        cliPrintLine("Y   E     B        SAS         TYPE  F  R    ");
        cliPrintLine("    E     L      ADDRESS             B  L    ");
        cliPrintLine("    D     E                                  ");
    }
    for (uint32_t p = 0; p < phyCount(); ++p) {
        PhyView v = view(p, smpVariant);
        const char* mark = isVirtualPhy(p) ? "* " : "  ";
        // p < 64 keeps the shift within the 64-bit map; phys beyond 63 always show EDFB 0.
        bool e = p < 64 && ((edfbMap >> p) & 1) != 0;
        bool r = false;
        // ERRL is looked up only for non-virtual phys with EDFB set; all others report 0.
        if (e && !isVirtualPhy(p))
            r = smpVariant ? ((errlMap >> p) & 1) != 0 : errlBit(page, p);
        // Only the SMP variant skips a failed view. Text output prints the "Unavailable" line,
        // while JSON omits the phy. The register variant prints its row from the default view.
        if (!v.ok && smpVariant) {
            if (!json.active())
                cliPrintLine("%02u%s%s", p, mark, unavailable(v.result).c_str());
            continue;
        }
        if (json.active()) {
            JsonNode o;
            std::string key = phyKey(p);
            jsonInitObject(key.c_str(), key.c_str(), &o);
            jsonAddKeyString(&o, "link-rate", "link-rate", linkText(v, smpVariant).c_str());
            jsonAddKeyString(&o, "enabled", "enabled", v.enabled ? "Y" : "N");
            jsonAddKeyString(&o, "attached-sas-address", "attached-sas-address",
                             sasText(v.attachedSas).c_str());
            jsonAddKeyString(&o, "attached-type", "attached-type", typeText(v.attachedType));
            jsonAddInteger(&o, "edfb", "edfb", e ? 1 : 0);
            jsonAddInteger(&o, "errl", "errl", r ? 1 : 0);
            jsonAppend(&json.node(), &o);
            continue;
        }
        cliPrintLine("%02u%s%-6s%-3s%s  %-6s%-3d%-3d", p, mark, linkText(v, smpVariant).c_str(),
                     v.enabled ? "Y" : "N", sasText(v.attachedSas).c_str(), typeText(v.attachedType),
                     e ? 1 : 0, r ? 1 : 0);
    }
    json.finish();
    return CLI_OK;
}

// Current state of a phy: 1 enabled, 0 disabled, -1 unreadable.
int phyEnabled(uint32_t p, bool smpVariant) {
    if (smpVariant) {
        PhyView v = smpView(p);
        return v.ok ? (v.enabled ? 1 : 0) : -1;
    }
    uint32_t control = 0;
    if (!regRead(phyControlAddress(p), &control))
        return -1;
    return control != 3 ? 1 : 0;
}

// Order: refuse virtual phys, read the state, and stop early if it already matches. Otherwise
// report the current state, apply the change, then re-read to report the result.
int onOff(uint32_t p, bool on, bool smpVariant) {
    if (isVirtualPhy(p)) {
        cliError("Phy On/Off operation cannot be performed for this Phy");
        return CLI_FAILED;
    }
    SasJson json("phy-control");
    // Sends each message either to the JSON output under its key or as a plain text line.
    auto say = [&](const char* key, const char* text) {
        if (json.active())
            json.add(key, text);
        else
            cliPrintLine("%s", text);
    };
    int state = phyEnabled(p, smpVariant);
    // Returns before any JSON is started for this phy's messages, with only the error.
    if (state < 0) {
        cliError("Unable to read the state of Phy %d.", int(p));
        return CLI_FAILED;
    }
    if (on && state == 1) {
        say("state", "Phy already enabled");
        json.finish();
        return CLI_OK;
    }
    if (!on && state == 0) {
        say("state", "Phy already disabled");
        json.finish();
        return CLI_OK;
    }
    say("current-state", on ? "Current State : Disabled" : "Current State : Enabled");
    bool done;
    if (smpVariant) {
        // The SMP phy control operation is 1 when turning on and 3 when turning off.
        done = smpPhyControl(p, on ? 1 : 3);
    } else if (on) {
        // With registers, turning on is a link reset. Turning off writes 3 and counts as done only
        // if reading back gives 3.
        done = regLinkReset(p);
    } else {
        uint32_t v = 0;
        done = regWrite(phyControlAddress(p), 3) && regRead(phyControlAddress(p), &v) && v == 3;
    }
    if (!done) {
        json.finish();
        cliError(on ? "Failed to enable Phy %d." : "Failed to disable Phy %d.", int(p));
        return CLI_FAILED;
    }
    // Any re-read result other than 1, including -1 for unreadable, reports Disabled.
    state = phyEnabled(p, smpVariant);
    say("changed-state", state == 1 ? "Changed State : Enabled" : "Changed State : Disabled");
    json.finish();
    return CLI_OK;
}

// SMP counters come from a 12-byte request with the phy number at byte 9. The response holds four
// big-endian 32-bit counters at bytes 12-27. A failed SMP request prints zeros without an error; a
// failed register read skips the phy and sets CLI_FAILED.
int errors(bool smpVariant) {
    SasJson json("phy-errors");
    if (!json.active()) {
        if (smpVariant) {
            cliPrintLine("%-4s %-20s%-20s%-20s%-20s", "Phy", "InvalidWordCount", "DisparityCount",
                         "LossSyncCount", "ResetSeqFailCount");
            cliPrintLine("%s", std::string(85, '=').c_str());
        } else {
            cliPrintLine("%-4s %-17s %-17s %-14s %-17s", "Phy", "InvalidWordCount", "DisparityErrorCount",
                         "LossSyncCount", "ResetSeqFailCount");
        }
    }
    int rc = CLI_OK;
    for (uint32_t p = 0; p < phyCount(); ++p) {
        uint32_t c[4] = {};
        if (smpVariant) {
            uint8_t request[12] = {0x40, 0x11, 0x07, 0x02};
            request[9] = uint8_t(p);
            uint8_t f[28];
            uint32_t status = 0;
            uint8_t result = 0;
            if (smp(request, sizeof request, f, sizeof f, &status, &result))
                for (int i = 0; i < 4; ++i)
                    c[i] = uint32_t(f[12 + 4 * i]) << 24 | uint32_t(f[13 + 4 * i]) << 16 |
                           uint32_t(f[14 + 4 * i]) << 8 | f[15 + 4 * i];
        } else {
            bool ok = true;
            // Stops at the first failed read, leaving the later counters at 0.
            for (uint32_t i = 0; i < 4 && ok; ++i)
                ok = regRead(phyCounterAddress(p, i), &c[i]);
            if (!ok) {
                cliError("Unable to read the error counters of Phy %d.", int(p));
                rc = CLI_FAILED;
                continue;
            }
        }
        if (json.active()) {
            JsonNode o;
            std::string key = phyKey(p);
            jsonInitObject(key.c_str(), key.c_str(), &o);
            static const char* kKeys[4] = {"invalid-dword-count", "disparity-error-count",
                                           "loss-of-sync-count", "reset-sequence-failure-count"};
            for (int i = 0; i < 4; ++i)
                jsonAddHexInteger(&o, kKeys[i], kKeys[i], int32_t(c[i]), 1);
            jsonAppend(&json.node(), &o);
        } else if (smpVariant) {
            cliPrintLine("%02u   0x%08x          0x%08x          0x%08x          0x%08x", p, c[0], c[1], c[2],
                         c[3]);
        } else {
            cliPrintLine("%02u   0x%08x        0x%08x        0x%08x     0x%08x      ", p, c[0], c[1], c[2],
                         c[3]);
        }
    }
    json.finish();
    return rc;
}

// Reached only from the SMP variant, because clear is set only there. Virtual phys are skipped. A
// failed phy sets CLI_FAILED but the loop goes on to the rest.
int clearErrors() {
    SasJson json("phy-errors-clear");
    int rc = CLI_OK;
    for (uint32_t p = 0; p < phyCount(); ++p) {
        if (isVirtualPhy(p))
            continue;
        char line[96];
        if (smpPhyControl(p, 5, true)) {
            snprintf(line, sizeof line, "Phy '%02u' errors have been cleared successfully.", p);
        } else {
            snprintf(line, sizeof line, "Phy '%02u' errors failed to be cleared.", p);
            rc = CLI_FAILED;
        }
        if (json.active())
            json.add(phyKey(p).c_str(), line);
        else
            cliPrintLine("%s", line);
    }
    json.finish();
    return rc;
}

// Follows the same failure handling as details. The SMP variant's "Unavailable" line is printed
// only in text mode.
int speed(bool smpVariant) {
    SasJson json("phy-speed");
    if (!json.active()) {
        cliPrintLine("%-6s %-8s %-10s %-10s %-10s %-10s", "Phy", "Enabled", "Hardware", "", "Programmed", "");
        cliPrintLine("%-6s %-8s %-10s %-10s %-10s %-10s", "", "", "Min", "Max", "Min", "Max");
    }
    int rc = CLI_OK;
    for (uint32_t p = 0; p < phyCount(); ++p) {
        PhyView v = view(p, smpVariant);
        const char* mark = isVirtualPhy(p) ? "* " : "  ";
        if (!v.ok) {
            if (smpVariant) {
                if (!json.active())
                    cliPrintLine("%02u%s%s", p, mark, unavailable(v.result).c_str());
            } else {
                cliError("Unable to read the link rates of Phy %d.", int(p));
                rc = CLI_FAILED;
            }
            continue;
        }
        if (json.active()) {
            JsonNode o;
            std::string key = phyKey(p);
            jsonInitObject(key.c_str(), key.c_str(), &o);
            jsonAddKeyString(&o, "enabled", "enabled", v.enabled ? "Y" : "N");
            jsonAddKeyString(&o, "hardware-min", "hardware-min", limitText(v.hwMin, smpVariant));
            jsonAddKeyString(&o, "hardware-max", "hardware-max", limitText(v.hwMax, smpVariant));
            jsonAddKeyString(&o, "programmed-min", "programmed-min", limitText(v.progMin, smpVariant));
            jsonAddKeyString(&o, "programmed-max", "programmed-max", limitText(v.progMax, smpVariant));
            jsonAppend(&json.node(), &o);
            continue;
        }
        cliPrintLine("%02u%s  %-8s %-10s %-10s %-10s %-10s", p, mark, v.enabled ? "Y" : "N",
                     limitText(v.hwMin, smpVariant), limitText(v.hwMax, smpVariant),
                     limitText(v.progMin, smpVariant), limitText(v.progMax, smpVariant));
    }
    json.finish();
    return rc;
}

// Checks run in this order before any device access: word count, option lookup, arguments per
// option, then check-only mode. Only after that do the phy-count check and phy parsing run,
// followed by dispatch.
int phyCommand(uint32_t argWord, char** words, bool smpVariant) {
    uint32_t count = argWordCount(argWord);
    if (count < 2) {
        cliError("Invalid command. Use 'help phy' to display the detailed help menu.");
        return CLI_SYNTAX;
    }
    // The register table is a suffix of the SMP table without -clear and the phy resets, so those
    // words find no row there.
    const CommandOption* table = smpVariant ? excmd::kPhySmpOptions : excmd::kPhyRegisterOptions;
    const char* option = words[1];
    // One option per command; -clear only follows -err.
    const CommandOption* row = cliFindOption(table, option);
    // -clear is only valid as the third word after -err. As the first word, it is refused like an
    // unknown option but is not reported to cliOptionRefused.
    if (row == nullptr || cliRowIs(row, "-clear")) {
        cliError("Invalid/Unknown argument '%s' specified.", option);
        if (row == nullptr)
            cliOptionRefused(option);
        return CLI_SYNTAX;
    }
    // -rl and -rh exist only in the SMP table, so a register run never takes this path for them.
    bool takesPhy =
        cliRowIs(row, "-on") || cliRowIs(row, "-off") || cliRowIs(row, "-rl") || cliRowIs(row, "-rh");
    // For example, "phy -on 4" has count 3 and used 3 and passes. "phy -da 4" has count 3 but used
    // 2 and is rejected below.
    uint32_t used = takesPhy ? 3 : 2;
    bool clear = false;
    // Accepts "phy -err -clear" exactly: the SMP variant, three words, with -clear in the third
    // place.
    if (cliRowIs(row, "-err") && smpVariant && count == 3 &&
        cliOptionIs(excmd::kPhySmpOptions, words[2], "-clear")) {
        clear = true;
        used = 3;
    }
    if (takesPhy && count < 3) {
        cliError("Invalid Phy number specified.");
        return CLI_SYNTAX;
    }
    if (count > used) {
        cliError("Argument '%s' cannot be used with other arguments.", option);
        return CLI_SYNTAX;
    }
    // Check-only mode ends here, after all syntax checks and before the phy count or any register
    // is touched.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (!phyCountValid())
        return CLI_FAILED;
    uint32_t p = 0;
    if (takesPhy && !parsePhy(words[2], &p))
        return CLI_SYNTAX;
    // Details and EDFB are read-only and return before any lock is taken.
    if (cliRowIs(row, "-da"))
        return details(smpVariant);
    if (cliRowIs(row, "-edfb"))
        return edfb(smpVariant);
    // Clearing the counters and turning a phy on or off change the expander:
    // one run at a time (the phy resets below take the lock in reset).
    CliDeviceLock lock;
    // The lock is taken only for runs that change the expander. -err without -clear and -speed
    // read without it.
    const bool changes = clear || cliRowIs(row, "-on") || cliRowIs(row, "-off");
    if (changes && !lock.acquireSelected())
        return CLI_FAILED;
    if (cliRowIs(row, "-err"))
        return clear ? clearErrors() : errors(smpVariant);
    if (cliRowIs(row, "-speed"))
        return speed(smpVariant);
    if (cliRowIs(row, "-on") || cliRowIs(row, "-off"))
        return onOff(p, cliRowIs(row, "-on"), smpVariant);
    // -rl, -rla, -rh, -rha: the phy resets of the reset command.
    const char* resetWords[3] = {"reset", nullptr, nullptr};
    char phyWord[8];
    // p stays 0 when no phy was parsed; that value is never passed on because the count is 2.
    snprintf(phyWord, sizeof phyWord, "%u", p);
    resetWords[1] = cliRowIs(row, "-rl")    ? "-pl"
                    : cliRowIs(row, "-rla") ? "-pla"
                    : cliRowIs(row, "-rh")  ? "-ph"
                                            : "-pha";
    resetWords[2] = phyWord;
    return expanderResetSmpCommand(takesPhy ? 3 : 2, const_cast<char**>(resetWords));
}

} // namespace

namespace excmd {

// One array: the SMP variant's table has the phy resets and -clear in front of the
// rows both variants have.
const CommandOption kPhySmpOptions[] = {
    {"-clear", OPT_FLAG, "after -err: clear the error counters"},
    {"-rl", OPT_DEC32, "link reset of this phy"},
    {"-rla", OPT_FLAG, "link reset of every phy"},
    {"-rh", OPT_DEC32, "hard reset of this phy"},
    {"-rha", OPT_FLAG, "hard reset of every phy"},
    {"-da", OPT_FLAG, "phy details: routing, link rate, zone group, attached device and protocols"},
    {"-edfb", OPT_FLAG, "end-device frame buffering of every phy"},
    {"-on", OPT_DEC32, "enable this phy (link reset)"},
    {"-off", OPT_DEC32, "disable this phy"},
    {"-err", OPT_FLAG, "error counters of every phy"},
    {"-speed", OPT_FLAG, "hardware and programmed link-rate limits"},
    {nullptr, 0, nullptr},
};
// Skips the five leading rows (-clear, -rl, -rla, -rh, -rha), so the register table starts at -da
// and shares the terminator.
const CommandOption* const kPhyRegisterOptions = kPhySmpOptions + 5;

} // namespace excmd

// Entry point for the register variant; every option is read through registers.
int expanderPhyRegisterCommand(uint32_t argWord, char** words) {
    return phyCommand(argWord, words, false);
}

// Entry point for the SMP variant, which adds -clear and the phy resets.
int expanderPhySmpCommand(uint32_t argWord, char** words) {
    return phyCommand(argWord, words, true);
}

int expanderPhyRegisterHelp() {
    cliPrintLine("phy -da | -edfb | -on <phy> | -off <phy> | -err | -speed");
    cliPrintLine("  -da          phy details: routing, link rate, zone group, attached device and protocols");
    cliPrintLine("  -edfb        end-device frame buffering of every phy");
    cliPrintLine("  -on <phy>    enable a phy (link reset)");
    cliPrintLine("  -off <phy>   disable a phy");
    cliPrintLine("  -err         error counters of every phy");
    cliPrintLine("  -speed       hardware and programmed link-rate limits");
    cliPrintLine("Only one option per command. Phys marked '*' are virtual.");
    return 0;
}

int expanderPhySmpHelp() {
    cliPrintLine("phy -da | -edfb | -on <phy> | -off <phy> | -err [-clear] | -speed | -rl <phy> | -rla | -rh "
                 "<phy> | -rha");
    cliPrintLine("  -da          phy details (SMP DISCOVER)");
    cliPrintLine("  -edfb        end-device frame buffering of every phy");
    cliPrintLine("  -on <phy>    enable a phy (link reset)");
    cliPrintLine("  -off <phy>   disable a phy");
    cliPrintLine("  -err         error counters of every phy; -clear clears them");
    cliPrintLine("  -speed       hardware and programmed link-rate limits");
    cliPrintLine("  -rl <phy>    link reset of a phy; -rla of every phy");
    cliPrintLine("  -rh <phy>    hard reset of a phy; -rha of every phy");
    cliPrintLine("Only one option per command. Phys marked '*' are virtual.");
    return 0;
}
