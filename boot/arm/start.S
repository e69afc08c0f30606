/*
 * Exception vectors, start-up, runtime initialisation, exception entry, cache
 * maintenance and the zeroing of the image area. ARM state throughout; C code runs
 * in Thumb state.
 */
    .syntax unified
    .arch armv7-a
    .arm

    .equ MODE_USR, 0x10
    .equ MODE_FIQ, 0x11
    .equ MODE_IRQ, 0x12
    .equ MODE_SVC, 0x13
    .equ MODE_ABT, 0x17
    .equ MODE_UND, 0x1B
    .equ MODE_SYS, 0x1F
    .equ NO_INT, 0xC0

    .equ BOOT_STATUS_A, 0xFFF00A14
    .equ BOOT_STATUS_B, 0xFFF00A18
    .equ TIMER_BASE, 0x2A0A0000

/* ---- vectors at the start of RAM_CODE ---- */
    .section .vectors, "ax"
    .global __vectors
__vectors:
    ldr pc, =FLASH_BASE         /* reset: back to the flash base */
    b excUndef
    b excSvc
    b excPrefetchAbort
    b excDataAbort
    b excReserved
    subs pc, lr, #4             /* IRQ: return at once */
    subs pc, lr, #4             /* FIQ: return at once */
    .ltorg

/* ---- start-up ---- */
    .section .startup, "ax"
    .global bootStart
    .type bootStart, %function
bootStart:
    cpsid if
    /* Processor check: a Cortex-A15, cluster 0. */
    mrc p15, 0, r0, c0, c0, 0   /* MIDR */
    ldr r1, =0xFFF0
    and r0, r0, r1
    ldr r1, =0xC0F0
    cmp r0, r1
    bne park
    mrc p15, 0, r4, c0, c0, 5   /* MPIDR */
    tst r4, #0xFF00
    bne park

    /* Boot status 0x600: core 0 to the second register, the others to the first.
       Bit 31 toggles so the post is visible as a change. */
    ldr r2, =BOOT_STATUS_B
    ldr r3, =BOOT_STATUS_A
    tst r4, #0xFF
    movne r2, r3
    ldr r0, [r2]
    and r0, r0, #0x80000000
    eor r0, r0, #0x80000000
    orr r0, r0, #0x600
    str r0, [r2]

    /* Start the microsecond timer unless it already runs. */
    ldr r2, =TIMER_BASE
    ldr r0, [r2, #0x0C]
    cmp r0, #0
    bne 1f
    mov r0, #200
    str r0, [r2, #0x10]
    mov r0, #1
    str r0, [r2, #0x0C]
    mov r0, #8
    str r0, [r2, #0x14]
1:
    ldr sp, =__svc_stack_top
    bl cacheCleanInvalidateAll

    /* Low vectors at RAM_CODE, fault registers cleared. */
    mrc p15, 0, r0, c1, c0, 0
    bic r0, r0, #0x2000         /* SCTLR.V */
    mcr p15, 0, r0, c1, c0, 0
    ldr r0, =__vectors
    mcr p15, 0, r0, c12, c0, 0  /* VBAR */
    mov r0, #0
    mcr p15, 0, r0, c6, c0, 0   /* DFAR */
    mcr p15, 0, r0, c6, c0, 2   /* IFAR */
    mcr p15, 0, r0, c5, c0, 0   /* DFSR */
    mcr p15, 0, r0, c5, c0, 1   /* IFSR */
    isb
    b runtimeInit

park:
    wfi
    b park
    .size bootStart, . - bootStart

/* ---- runtime initialisation: mode stacks, data copy, zeroing, then mainBoot ---- */
    .type runtimeInit, %function
runtimeInit:
    cps #MODE_IRQ
    ldr sp, =__irq_stack_top
    cps #MODE_FIQ
    ldr sp, =__irq_stack_top
    cps #MODE_ABT
    ldr sp, =__abort_stack_top
    cps #MODE_UND
    ldr sp, =__undef_stack_top
    cps #MODE_SYS
    ldr sp, =__sys_stack_top
    cps #MODE_SVC
    ldr sp, =__svc_stack_top

    /* Copy initialised data when its load address differs. */
    ldr r0, =__ram_data_load
    ldr r1, =__ram_data_start
    ldr r2, =__ram_data_end
    cmp r0, r1
    beq 3f
2:  cmp r1, r2
    ldrlo r3, [r0], #4
    strlo r3, [r1], #4
    blo 2b
3:
    /* Zero-initialised data. */
    ldr r1, =__bss_start__
    ldr r2, =__bss_end__
    mov r3, #0
4:  cmp r1, r2
    strlo r3, [r1], #4
    blo 4b

    blx mainBoot
    ldr r0, =0x2E000002
    blx recoveryRequest
    .size runtimeInit, . - runtimeInit

/* ---- exception entry ---- */
    .macro EXC_STUB name, code
    .type \name, %function
\name:
    stmfd sp!, {r0-r12, lr}
    mov r0, #\code
    b excCommon
    .size \name, . - \name
    .endm

    EXC_STUB excUndef, 1
    EXC_STUB excSvc, 2
    EXC_STUB excPrefetchAbort, 3
    EXC_STUB excDataAbort, 4
    EXC_STUB excReserved, 5

/* Stack on entry: r0-r12 and the exception link register. Below them a record of the
   fault status and address registers, ISR, SCTLR, SPSR and the interrupted mode's SP
   and LR (48 bytes). excHandler(code, record) returns the resume address. */
    .type excCommon, %function
excCommon:
    sub sp, sp, #48
    mrc p15, 0, r1, c5, c0, 0
    str r1, [sp, #0]            /* DFSR */
    mrc p15, 0, r1, c6, c0, 0
    str r1, [sp, #4]            /* DFAR */
    mrc p15, 0, r1, c5, c0, 1
    str r1, [sp, #8]            /* IFSR */
    mrc p15, 0, r1, c6, c0, 2
    str r1, [sp, #12]           /* IFAR */
    mrc p15, 0, r1, c12, c1, 0
    str r1, [sp, #16]           /* ISR */
    mrc p15, 0, r1, c1, c0, 0
    str r1, [sp, #20]           /* SCTLR */
    mrs r1, spsr
    str r1, [sp, #24]
    /* Visit the interrupted mode (system mode for user mode) for its SP and LR. */
    mrs r3, cpsr
    and r2, r1, #0x1F
    cmp r2, #MODE_USR
    moveq r2, #MODE_SYS
    orr r2, r2, #NO_INT
    msr cpsr_c, r2
    mov r4, sp
    mov r5, lr
    msr cpsr_c, r3
    str r4, [sp, #28]
    str r5, [sp, #32]
    mov r1, sp
    blx excHandler
    str r0, [sp, #48 + 52]      /* resume address replaces the saved link register */
    add sp, sp, #48
    ldmfd sp!, {r0-r12, pc}^
    .size excCommon, . - excCommon

/* ---- clean and invalidate the data caches by set and way, every level ----
   For each level with a data cache and each way, the set/way operand starts at the
   highest set and steps down by one line; the loop over the sets issues eight
   operations per pass (the odd sets first), two instructions per line. */
    .global cacheCleanInvalidateAll
    .type cacheCleanInvalidateAll, %function
cacheCleanInvalidateAll:
    push {r4-r11}
    /* Invalidate the instruction cache first unless it is PIPT (CTR.L1Ip == 3). */
    mrc p15, 0, r0, c0, c0, 1   /* CTR */
    ubfx r0, r0, #14, #2
    cmp r0, #3
    movne r0, #0
    mcrne p15, 0, r0, c7, c5, 0 /* ICIALLU */
    dmb
    mrc p15, 1, r0, c0, c0, 1   /* CLIDR */
    ands r3, r0, #0x07000000    /* LoC */
    mov r3, r3, lsr #23         /* LoC * 2 */
    beq 6f
    mov r10, #0                 /* level * 2 */
1:  add r2, r10, r10, lsr #1    /* level * 3 */
    mov r1, r0, lsr r2
    and r1, r1, #7              /* cache type of this level */
    cmp r1, #2
    blt 5f                      /* no data cache here */
    mcr p15, 2, r10, c0, c0, 0  /* CSSELR */
    isb
    mrc p15, 1, r1, c0, c0, 0   /* CCSIDR */
    and r2, r1, #7
    add r2, r2, #4              /* log2(line length) */
    mov r6, #1
    mov r6, r6, lsl r2          /* one set step */
    ldr r4, =0x3FF
    ands r4, r4, r1, lsr #3     /* ways - 1 */
    clz r5, r4                  /* way shift */
    ldr r7, =0x7FFF
    and r7, r7, r1, lsr #13     /* sets - 1 */
    orr r8, r10, r7, lsl r2     /* level | highest set */
    add r7, r7, #1              /* sets */
2:  orr r11, r8, r4, lsl r5     /* this way, highest set */
    ands r9, r7, #7             /* odd sets, one at a time */
    beq 31f
30: mcr p15, 0, r11, c7, c14, 2 /* DCCISW */
    sub r11, r11, r6
    subs r9, r9, #1
    bne 30b
31: movs r9, r7, lsr #3         /* then eight per pass */
    beq 4f
3:  mcr p15, 0, r11, c7, c14, 2
    sub r11, r11, r6
    mcr p15, 0, r11, c7, c14, 2
    sub r11, r11, r6
    mcr p15, 0, r11, c7, c14, 2
    sub r11, r11, r6
    mcr p15, 0, r11, c7, c14, 2
    sub r11, r11, r6
    mcr p15, 0, r11, c7, c14, 2
    sub r11, r11, r6
    mcr p15, 0, r11, c7, c14, 2
    sub r11, r11, r6
    mcr p15, 0, r11, c7, c14, 2
    sub r11, r11, r6
    mcr p15, 0, r11, c7, c14, 2
    sub r11, r11, r6
    subs r9, r9, #1
    bne 3b
4:  subs r4, r4, #1
    bge 2b
5:  add r10, r10, #2
    cmp r3, r10
    bgt 1b
6:  mov r10, #0
    mcr p15, 2, r10, c0, c0, 0
    dsb
    isb
    pop {r4-r11}
    bx lr
    .size cacheCleanInvalidateAll, . - cacheCleanInvalidateAll

/* ---- zeroArea(addr, size): zero [addr, addr + size) in 32-byte steps ----
   size is a multiple of 32 and addr word-aligned. Each step is one eight-register
   store; sixteen steps (512 bytes) per pass while at least that much is left. */
    .global zeroArea
    .type zeroArea, %function
zeroArea:
    push {r4-r9}
    mov r2, #0
    mov r3, #0
    mov r4, #0
    mov r5, #0
    mov r6, #0
    mov r7, #0
    mov r8, #0
    mov r9, #0
    movs r12, r1, lsr #9        /* whole 512-byte blocks */
    beq 2f
1:  stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    stmia r0!, {r2-r9}
    subs r12, r12, #1
    bne 1b
2:  ands r12, r1, #0x1E0        /* the 32-byte steps left */
    beq 4f
3:  stmia r0!, {r2-r9}
    subs r12, r12, #32
    bne 3b
4:  pop {r4-r9}
    bx lr
    .size zeroArea, . - zeroArea
    .ltorg
