// The runtime's heap: [__heap_start, __heap_end) handed out through _sbrk. Exhaustion
// prints the runtime's message and requests recovery.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "core/bootstatus.h"
#include "hw.h"

extern uint8_t __heap_start[];
extern uint8_t __heap_end[];

static uint8_t* heapTop = __heap_start;

void* _sbrk(ptrdiff_t incr) {
    uint8_t* prev = heapTop;
    if (incr < 0 || (size_t)incr > (size_t)(__heap_end - heapTop)) {
        bootPrintf("SIGRTMEM: Out of heap memory\n");
        recoveryRequest(BOOT_RECOVERY_CODE);
    }
    heapTop += incr;
    return prev;
}
