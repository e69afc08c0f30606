/*
 * Formats a printf-style text into a bounded buffer. Each conversion is parsed into flags, width
 * and length, turned into digits or a string, and passed to emitPadded, which places the sign and
 * fill around it. Every byte goes through emit, which counts it even when the buffer is full, so
 * the return value is the untruncated length.
 */
#include "fmt.h"

#include <stdint.h>

typedef struct Out {
    char* buf;
    size_t size;
    size_t len;
} Out;

static void emit(Out* o, char c) {
    // Keeps the last byte free for the terminator, and stores nothing when size is 0. With size 4,
    // "hello" stores "hel" while len reaches 5.
    if (o->size != 0 && o->len < o->size - 1) {
        o->buf[o->len] = c;
    }
    o->len++;
}

static void emitPadded(Out* o, const char* s, size_t n, int width, int left, char pad, const char* sign) {
    size_t signLen = sign ? 1 : 0;
    // The fill is the width minus the digits and the sign, and never negative. With width 5, "42"
    // and a minus sign, the fill is 2.
    size_t fill = width > 0 && (size_t)width > n + signLen ? (size_t)width - n - signLen : 0;
    // Space fill goes before the sign and zero fill after it. For -42 at width 5 this gives "
    // -42" and "-0042".
    if (!left && pad == ' ') {
        while (fill--) {
            emit(o, ' ');
        }
        fill = 0;
    }
    if (sign) {
        emit(o, *sign);
    }
    if (!left) {
        while (fill) {
            emit(o, pad);
            fill--;
        }
    }
    for (size_t i = 0; i < n; i++) {
        emit(o, s[i]);
    }
    // After left-justified text the fill is still pending and is written as trailing spaces. When
    // the fill was used before the text, fill-- wraps it, but the post-decrement test still ends
    // the loop.
    while (fill--) {
        emit(o, ' ');
    }
}

static size_t toDigits(char* out, uintmax_t v, unsigned base, int upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[24];
    size_t n = 0;
    // A do-while loop, so a value of 0 still yields the single digit "0". The digits come out
    // least significant first and are reversed into out.
    do {
        tmp[n++] = digits[v % base];
        v /= base;
    } while (v != 0);
    for (size_t i = 0; i < n; i++) {
        out[i] = tmp[n - 1 - i];
    }
    return n;
}

int bootVformat(char* buf, size_t size, const char* fmt, va_list ap) {
    Out o = {buf, size, 0};
    for (const char* p = fmt; *p; p++) {
        if (*p != '%') {
            emit(&o, *p);
            continue;
        }
        p++;
        int left = 0;
        char pad = ' ';
        for (;; p++) {
            if (*p == '-') {
                left = 1;
            } else if (*p == '0') {
                pad = '0';
            } else {
                break;
            }
        }
        int width = 0;
        // A '*' width is taken from the arguments. A negative width means left justification with
        // its magnitude.
        if (*p == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                left = 1;
                width = -width;
            }
            p++;
        } else {
            while (*p >= '0' && *p <= '9') {
                width = width * 10 + (*p - '0');
                p++;
            }
        }
        int lng = 0; // 1: long, 2: size_t
        if (*p == 'l') {
            lng = 1;
            p++;
        } else if (*p == 'z') {
            lng = 2;
            p++;
        } else if (*p == 'h') {
            p++;
            if (*p == 'h') {
                p++;
            }
        }
        // '-' overrides '0', as zero fill on the right would change the number.
        if (left) {
            pad = ' ';
        }
        char num[24];
        size_t n;
        switch (*p) {
        case 'd':
        case 'i': {
            long v = lng == 1 ? va_arg(ap, long) : lng == 2 ? (long)va_arg(ap, size_t) : va_arg(ap, int);
            // The magnitude is taken in unsigned arithmetic, so the most negative long needs no
            // negation that overflows.
            uintmax_t mag = v < 0 ? (uintmax_t)0 - (uintmax_t)v : (uintmax_t)v;
            n = toDigits(num, mag, 10, 0);
            emitPadded(&o, num, n, width, left, pad, v < 0 ? "-" : 0);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uintmax_t v = lng == 1   ? va_arg(ap, unsigned long)
                          : lng == 2 ? va_arg(ap, size_t)
                                     : va_arg(ap, unsigned int);
            n = toDigits(num, v, *p == 'u' ? 10 : 16, *p == 'X');
            emitPadded(&o, num, n, width, left, pad, 0);
            break;
        }
        case 'p': {
            uintptr_t v = (uintptr_t)va_arg(ap, void*);
            num[0] = '0';
            num[1] = 'x';
            n = 2 + toDigits(num + 2, v, 16, 0);
            emitPadded(&o, num, n, width, left, ' ', 0);
            break;
        }
        case 'c':
            num[0] = (char)va_arg(ap, int);
            emitPadded(&o, num, 1, width, left, ' ', 0);
            break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (s == 0) {
                s = "(null)";
            }
            size_t len = 0;
            while (s[len]) {
                len++;
            }
            emitPadded(&o, s, len, width, left, ' ', 0);
            break;
        }
        case '%':
            emit(&o, '%');
            break;
        case '\0':
            // p-- makes the outer loop's p++ land on the terminator again, which ends the loop.
            p--; // a lone '%' at the end: print nothing for it
            break;
        default: // unknown conversion: show it as written
            emit(&o, '%');
            emit(&o, *p);
            break;
        }
    }
    if (size != 0) {
        // The terminator goes after the stored text, or in the last byte when the text was cut.
        buf[o.len < size ? o.len : size - 1] = '\0';
    }
    return (int)o.len;
}

int bootFormat(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = bootVformat(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
