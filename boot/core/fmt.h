// Message formatting for the boot stage: a small printf subset that needs no heap and
// copies byte by byte, so it is safe before the MMU is on (memory is strongly ordered
// then and unaligned accesses fault).
//
// Conversions: d i u x X c s p %; flags '-' and '0'; a field width (digits or '*');
// the length modifiers l, h, hh and z are accepted. Output is truncated to size - 1
// bytes and always terminated (size > 0). Returns the length the full text would have.
#ifndef VELDBOOT_FMT_H
#define VELDBOOT_FMT_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int bootVformat(char* buf, size_t size, const char* fmt, va_list ap);
int bootFormat(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
