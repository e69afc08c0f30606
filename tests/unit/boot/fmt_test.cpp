// The boot stage's message formatter against the C library's snprintf, for the
// conversions the boot messages use.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "boot/core/fmt.h"

// Formats the same arguments with both and compares text and length.
#define SAME(...)                                                                                            \
    do {                                                                                                     \
        char want[128], got[128];                                                                            \
        int wn = std::snprintf(want, sizeof want, __VA_ARGS__);                                              \
        int gn = bootFormat(got, sizeof got, __VA_ARGS__);                                                   \
        EXPECT_STREQ(got, want);                                                                             \
        EXPECT_EQ(gn, wn) << want;                                                                           \
    } while (0)

// Each case goes through SAME, so the text and the returned length must both agree with snprintf.
// The cases cover the 32-bit extremes, zero padding, left alignment, star widths, string widths,
// %c and %%, the l and z modifiers, and a format with no conversions.
TEST(BootFormat, MatchesSnprintf) {
    SAME("BOOT: entry %u usec\n", 0u);
    SAME("BOOT: entry %u usec\n", 4294967295u);
    SAME("BOOT: BlobAddr=0x%08x BlobSize=%u", 0x550000u, 78u);
    SAME("0x%08x", 0xFFFFFFFFu);
    SAME("%08X|%x|%X", 0xabcu, 0u, 0xDEADBEEFu);
    SAME("status=%d in=%u out=%u", -5, 9u, 0u);
    // The lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit in
    // an int, so negating it would give a wider type.
    SAME("%d %d %d", 0, -2147483647 - 1, 2147483647);
    SAME("%02x %02x %02x", 0u, 0xAu, 0xFFu);
    // With %05d a negative value keeps its sign ahead of the zeros, so -42 prints as -0042.
    SAME("[%5d|%-5d|%05d|%5d]", 42, 42, -42, -7);
    // A star takes the width from the int argument before the value, so 6 then 12u gives "    12"
    // and then "12    ".
    SAME("[%*u|%-*u]", 6, 12u, 6, 12u);
    SAME("[%s|%8s|%-8s]", "abc", "abc", "abc");
    SAME("%c%c%%", 'o', 'k');
    SAME("%lu %ld %lx", 123456789ul, -5l, 0xABCDEFul);
    SAME("%zu", size_t{4833280});
    SAME("no conversions at all");
}

// Like snprintf, the return is the length the whole output would have had. The buffer keeps at
// most size - 1 characters and a terminator, so 10 characters into 8 bytes leaves "0123456" and
// returns 10.
TEST(BootFormat, TruncatesAndTerminates) {
    char buf[8];
    EXPECT_EQ(bootFormat(buf, sizeof buf, "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "0123456");
    // A size of 1 leaves room only for the terminator, so the text is empty but the count is still
    // 5.
    EXPECT_EQ(bootFormat(buf, 1, "%u", 12345u), 5);
    EXPECT_STREQ(buf, "");
    // A null buffer with size 0 only counts the output.
    EXPECT_EQ(bootFormat(nullptr, 0, "%u", 12345u), 5);
}
