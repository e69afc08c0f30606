// MMU set-up on the processor: registers, table build, enable.
#include "core/bootstatus.h"
#include "core/mmu.h"
#include "hw.h"

extern uint8_t __ttb_base[];
extern uint8_t __ram_code_start[];
extern uint8_t __ram_code_end[];
extern uint8_t __ram_data_start[];

static MmuBook mmuBook;       // bookkeeping record (zero-initialised data)
static MmuBuilder mmuBuilder; // builder state

// The table memory's address is passed both as the pointer the builder writes through and as the
// physical address it stores in entries, so table memory must sit where its address maps to
// itself. Builder failures print through bootVprintf.
void mmuSetup(void) {
    MmuBuilder* b = &mmuBuilder;
    mmuInit(b, __ttb_base, (uint32_t)(uintptr_t)__ttb_base, &mmuBook, bootVprintf, 0);
    writeTtbcr(MMU_TTBCR);
    writeMair0(MMU_MAIR0);
    writeMair1(MMU_MAIR1);
    writeDacr(MMU_DACR);

    MmuLayout layout = {(uint32_t)(uintptr_t)__ram_code_start, (uint32_t)(__ram_code_end - __ram_code_start),
                        (uint32_t)(uintptr_t)__ram_data_start};
    // recoveryRequest never returns, so tables are never enabled after a failed build.
    if (mmuBuildTables(b, mmuStaticRegions, &layout) != MMU_OK) {
        recoveryRequest(BOOT_RECOVERY_CODE);
    }

    uint32_t sctlr = readSctlr();
    if (sctlr & SCTLR_C) {
        // The data cache is cleaned and invalidated so that table entries written through it reach
        // memory before the walker reads them.
        cacheCleanInvalidateAll();
    }
    writeTtbr0(b->l1Phys, 0);
    if ((sctlr & SCTLR_M) == 0) {
        sctlr |= SCTLR_MMU_ON_BITS;
    } else {
        // The MMU is already on, so translations and predictions cached under the old tables are
        // discarded.
        invalidateTlbAndBranchPredictor();
    }
    // Chip 0xC030 revision 0xA0 runs with the data cache off.
    if ((rd32(CHIP_ID_REG) >> 16) == CHIP_ID_CACHE_WORKAROUND &&
        (rd32(CHIP_REV_REG) & 0xFFu) == CHIP_REV_CACHE_WORKAROUND) {
        sctlr &= ~SCTLR_C;
    }
    writeSctlr(sctlr);
}
