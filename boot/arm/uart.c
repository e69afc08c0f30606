// UART output: wait for the transmitter, write the byte; a carriage return follows
// every line feed on the formatted-print path.
#include <stdarg.h>

#include "core/fmt.h"
#include "hw.h"

void uartPutc(char c) {
    while ((rd32(UART_LSR) & UART_LSR_TX_EMPTY) == 0) {
    }
    wr32(UART_DATA, (uint8_t)c);
}

static void uartWrite(const char* s) {
    for (; *s; s++) {
        uartPutc(*s);
        if (*s == '\n') {
            uartPutc('\r');
        }
    }
}

static void bootVprint(const char* fmt, va_list ap) {
    char line[256];
    bootVformat(line, sizeof line, fmt, ap);
    uartWrite(line);
}

void bootPrintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bootVprint(fmt, ap);
    va_end(ap);
}

void bootVprintf(void* ctx, const char* fmt, ...) {
    (void)ctx;
    va_list ap;
    va_start(ap, fmt);
    bootVprint(fmt, ap);
    va_end(ap);
}
