// Register paths of a PCIe-reached switch: direct BAR0 access, the CHIME-AXI
// indirect window (with the wait for the switch firmware's outstanding
// access) and the fixed BAR0-AXI translation windows it falls back to.
#include "tessel/base/trace.h"
#include "tessel/bytes.h"
#include "tessel/transport/pcie/pcie.h"

namespace tessel::pcie {

namespace {

// A window maps an inclusive AXI address range into BAR0 by subtracting a fixed amount.
struct Window {
    uint32_t first; // inclusive
    uint32_t last;  // inclusive
    uint32_t subtract;
};
// For example 0x10000010 - 0x0FD00000 = 0x00300010 and 0x60800B7C - 0x60000000 = 0x00800B7C; the
// last bound is inclusive, so 0x10400000 itself is translated.
constexpr Window kWindows[] = {
    {0x10000000, 0x10400000, 0x0FD00000},
    {0x2A000000, 0x2A100000, 0x29F00000},
    {0x60800000, 0x60801000, 0x60000000},
};
// Outside the windows, yet accepted and ignored.
constexpr uint32_t kIgnored[] = {0xFFE80014, 0x60000008};

// Waits for the CHIME FSM: true when it is idle.
bool chimeWaitIdle(PciSwitchTransport& t) {
    // The first read counts toward kChimeFsmWaitReads, so there are at most 10 reads and 9 sleeps
    // of 1 ms before giving up.
    uint32_t control = 0;
    pciBar0Read32(t, kChimeControlReg, &control);
    for (unsigned reads = 1; (control & kChimeFsmBusy) != 0 && reads < kChimeFsmWaitReads; ++reads) {
        TesselSleepMs(1);
        pciBar0Read32(t, kChimeControlReg, &control);
    }
    if ((control & kChimeFsmBusy) == 0)
        return true;
    // The stuck address is read only for the log; the caller then uses the BAR0-AXI windows for
    // this one access.
    uint32_t outstanding = 0;
    pciBar0Read32(t, kChimeAddressReg, &outstanding);
    TLOG_DEBUG(Switch, "ChimeToAxi FSM bit is not cleared for the outstanding address in Chime is '%x'",
               outstanding);
    TLOG_DEBUG(Switch, "FSM Generator bit is not cleared and trying with BAR0 mapped mode.");
    return false;
}

uint32_t bar0AxiRead(PciSwitchTransport& t, uint32_t address, uint32_t* value) {
    uint32_t offset = 0;
    uint32_t status = bar0AxiTranslate(address, &offset);
    // Status 1 marks an ignored address: the read reports success without touching *value, which
    // lets memoryRead keep the caller's bytes.
    if (status == TESSEL_STATUS_FAILED)
        return TESSEL_STATUS_SUCCESS; // ignored address: the caller's value stays untouched
    if (status != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(Switch, "MemMap BAR0: Unmapped register '%x' for BAR 0 (MR)", address);
        return status;
    }
    TLOG_DEBUG(Switch, "[BAR0-AXI] MR32 %08x, Mapped=%08x", address, offset);
    // Translated offsets still pass the same BAR0 bounds check as direct accesses.
    return pciBar0Read32(t, offset & ~3u, value);
}

uint32_t bar0AxiWrite(PciSwitchTransport& t, uint32_t address, uint32_t value) {
    uint32_t offset = 0;
    uint32_t status = bar0AxiTranslate(address, &offset);
    // An ignored address drops the write and reports success.
    if (status == TESSEL_STATUS_FAILED)
        return TESSEL_STATUS_SUCCESS;
    if (status != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(Switch, "MemMap BAR0: Unmapped register '%x' for BAR 0 (MW)", address);
        return status;
    }
    TLOG_DEBUG(Switch, "[BAR0-AXI] MW32 %08x, Mapped=%08x, Data=%08x", address, offset, value);
    return pciBar0Write32(t, offset & ~3u, value);
}

} // namespace

uint32_t bar0AxiTranslate(uint32_t address, uint32_t* offset) {
    // Windows are checked first; the ignored addresses lie outside every window, so this order
    // does not change the result.
    for (const Window& w : kWindows)
        if (address >= w.first && address <= w.last) {
            *offset = address - w.subtract;
            return TESSEL_STATUS_SUCCESS;
        }
    for (uint32_t a : kIgnored)
        if (address == a)
            return TESSEL_STATUS_FAILED;
    // Any other address gives 38, which the read and write paths pass up as an error.
    return TESSEL_STATUS_UNMAPPED_ADDRESS;
}

uint32_t pciBar0Read32(PciSwitchTransport& t, uint32_t offset, uint32_t* value) {
    platform::MmioRegion* bar0 = t.bar0();
    if (bar0 == nullptr) {
        TLOG_DEBUG(Switch, "[PCIDiag] Internal Error. Mapped Address is NULL. MR32 %08x", offset);
        return TESSEL_STATUS_FAILED;
    }
    // The check rounds offset down just as the access does, so an unaligned offset is accepted
    // when its dword fits.
    if (!inMapping(bar0, offset)) {
        TLOG_DEBUG(Switch, "[PCIDiag] Offset %08x is outside the BAR0 mapping of %llx bytes. MR32", offset,
                   static_cast<unsigned long long>(bar0->size()));
        return TESSEL_STATUS_FAILED;
    }
    *value = bar0->read32(offset & ~3u);
    return TESSEL_STATUS_SUCCESS;
}

uint32_t pciBar0Write32(PciSwitchTransport& t, uint32_t offset, uint32_t value) {
    platform::MmioRegion* bar0 = t.bar0();
    if (bar0 == nullptr) {
        TLOG_DEBUG(Switch, "[PCIDiag] Internal Error. Mapped Address is NULL. MW32 %08x = %08x", offset,
                   value);
        return TESSEL_STATUS_FAILED;
    }
    if (!inMapping(bar0, offset)) {
        TLOG_DEBUG(Switch, "[PCIDiag] Offset %08x is outside the BAR0 mapping of %llx bytes. MW32", offset,
                   static_cast<unsigned long long>(bar0->size()));
        return TESSEL_STATUS_FAILED;
    }
    bar0->write32(offset & ~3u, value);
    return TESSEL_STATUS_SUCCESS;
}

uint32_t pciRegisterRead32(PciSwitchTransport& t, uint32_t address, uint32_t* value) {
    // Without BAR0 neither CHIME nor the windows can work, so both paths fail with 1 at the
    // outset.
    if (t.bar0() == nullptr) {
        TLOG_DEBUG(Switch, "[PCIDiag] Internal Error. Mapped Address is NULL. MR32 %08x", address);
        return TESSEL_STATUS_FAILED;
    }
    // A busy FSM sends only this access through the windows; the next call tries CHIME again.
    if (!chimeWaitIdle(t))
        return bar0AxiRead(t, address, value);
    // Clear, address, then the read command: the command goes last so the FSM starts with the new
    // address in place; a failed write stops the sequence.
    uint32_t status = pciBar0Write32(t, kChimeControlReg, kChimeCmdClear);
    if (status == TESSEL_STATUS_SUCCESS)
        status = pciBar0Write32(t, kChimeAddressReg, address);
    if (status == TESSEL_STATUS_SUCCESS)
        status = pciBar0Write32(t, kChimeControlReg, kChimeCmdRead);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    uint32_t control = 0;
    // Up to 100 back-to-back reads with no sleep; the loop ends as soon as the data-valid bit is
    // set.
    for (unsigned reads = 0; reads < kChimeDataValidReads; ++reads) {
        pciBar0Read32(t, kChimeControlReg, &control);
        if (control & kChimeReadDataValid)
            break;
    }
    if ((control & kChimeReadDataValid) == 0) {
        TLOG_DEBUG(Switch, "[CHIME-AXI] MR32 %08x, Read failed with Control Status Register=%08x", address,
                   control);
        *value = 0;
        // The timeout has zeroed *value, so memoryRead stores 0 into the caller's buffer.
        return TESSEL_STATUS_FAILED;
    }
    uint32_t data = 0;
    status = pciBar0Read32(t, kChimeDataReg, &data);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    *value = data;
    TLOG_DEBUG(Switch, "[CHIME-AXI] MR32 %08x, Data=%08x", address, data);
    return TESSEL_STATUS_SUCCESS;
}

uint32_t pciRegisterWrite32(PciSwitchTransport& t, uint32_t address, uint32_t value) {
    if (t.bar0() == nullptr) {
        TLOG_DEBUG(Switch, "[PCIDiag] Internal Error. Mapped Address is NULL. MW32 %08x = %08x", address,
                   value);
        return TESSEL_STATUS_FAILED;
    }
    if (!chimeWaitIdle(t))
        return bar0AxiWrite(t, address, value);
    uint32_t status = pciBar0Write32(t, kChimeControlReg, kChimeCmdClear);
    if (status == TESSEL_STATUS_SUCCESS)
        status = pciBar0Write32(t, kChimeAddressReg, address);
    // Data goes in before the write command, so issuing the command is the last step.
    if (status == TESSEL_STATUS_SUCCESS)
        status = pciBar0Write32(t, kChimeDataReg, value);
    if (status == TESSEL_STATUS_SUCCESS)
        status = pciBar0Write32(t, kChimeControlReg, kChimeCmdWrite);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    // No wait for completion: the FSM wait of the next access covers it.
    TLOG_DEBUG(Switch, "[CHIME-AXI] MW32 %08x, Data=%08x", address, value);
    return TESSEL_STATUS_SUCCESS;
}

uint32_t PciSwitchTransport::memoryRead(uint32_t address, uint8_t* buffer, uint32_t size, unsigned width) {
    // Only 32-bit width is served; other widths give NOT_AVAILABLE before any access.
    if (width != 4)
        return TESSEL_STATUS_NOT_AVAILABLE;
    // Each dword goes to address + i, and buffer bytes are read and written little-endian.
    for (uint32_t i = 0; i < size; i += 4) {
        // The caller's bytes stay untouched for an address the BAR0 windows
        // ignore; start from what the buffer holds.
        uint32_t v = bytes::le32(buffer + i);
        const uint32_t status = pciRegisterRead32(*this, address + i, &v);
        bytes::putLe32(buffer + i, v); // a failed CHIME read gives 0
        // The first failing dword ends the transfer, and the dwords before it are already stored
        // in the buffer.
        if (status != TESSEL_STATUS_SUCCESS)
            return status;
    }
    return TESSEL_STATUS_SUCCESS;
}

uint32_t PciSwitchTransport::memoryWrite(uint32_t address, const uint8_t* buffer, uint32_t size,
                                         unsigned width) {
    if (width != 4)
        return TESSEL_STATUS_NOT_AVAILABLE;
    for (uint32_t i = 0; i < size; i += 4) {
        // Dwords are written in order; a failure stops the loop, leaving the earlier dwords
        // written and the later ones untouched.
        const uint32_t status = pciRegisterWrite32(*this, address + i, bytes::le32(buffer + i));
        if (status != TESSEL_STATUS_SUCCESS)
            return status;
    }
    return TESSEL_STATUS_SUCCESS;
}

} // namespace tessel::pcie
