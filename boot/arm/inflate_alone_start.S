/*
 * Start-up of the inflate-alone program (a measuring aid, not part of veldboot):
 * main stack, zero-initialised data, then inflateAloneMain in Thumb state.
 */
    .syntax unified
    .arch armv7-a
    .arm

    .section .startup, "ax"
    .global bootStart
    .type bootStart, %function
bootStart:
    cpsid if
    ldr sp, =__svc_stack_top
    ldr r1, =__bss_start__
    ldr r2, =__bss_end__
    mov r3, #0
1:  cmp r1, r2
    strlo r3, [r1], #4
    blo 1b
    blx inflateAloneMain
2:  b 2b
    .size bootStart, . - bootStart
    .ltorg
