/* Memory map of veldboot (physical = virtual). */
ENTRY(bootStart)

FLASH_BASE = 0x10000000;        /* the reset vector jumps here */
HEAP_END = 0x7E8400;
BOOT_INFO = 0x7FFF80;

SECTIONS
{
    /* RAM_CODE: vectors first, then start-up, code and read-only data. */
    . = 0x660000;
    .ram_code : {
        __ram_code_start = .;
        KEEP(*(.vectors))
        *(.startup)
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        . = ALIGN(4);
        __ram_code_end = .;
    }
    __ram_code_size = __ram_code_end - __ram_code_start;

    /* RAM_DATA: on the 4 KiB boundary right after RAM_CODE. */
    . = ALIGN(0x1000);
    .ram_data : {
        __ram_data_start = .;
        *(.data .data.*)
        . = ALIGN(8);
        __ram_data_end = .;
    }
    __ram_data_load = LOADADDR(.ram_data);

    /* RAM_ZI: zero-initialised data. */
    .ram_zi (NOLOAD) : {
        __bss_start__ = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        __bss_end__ = .;
    }

    /* HEAP up to HEAP_END. */
    __heap_start = ALIGN(8);
    __heap_end = HEAP_END;

    /* Mode stacks of 0x100 bytes each, then the main (SVC) stack. */
    __irq_stack_top = 0x7E8500;
    __abort_stack_top = 0x7E8600;
    __undef_stack_top = 0x7E8700;
    __sys_stack_top = 0x7E8800;
    __svc_stack_top = 0x7E9000;

    /* TTB: 21 translation-table pages. */
    __ttb_base = 0x7EA000;
    __ttb_size = 0x15000;

    /DISCARD/ : { *(.comment) *(.ARM.attributes.discard) }

    ASSERT(__ram_code_start == 0x660000, "RAM_CODE must start at 0x660000")
    ASSERT(__ram_data_start % 0x1000 == 0, "RAM_DATA must start on a 4 KiB boundary")
    ASSERT(__heap_start < __heap_end, "code and data overlap the heap end")
    ASSERT(__ttb_base + __ttb_size <= BOOT_INFO, "translation tables overlap BOOT_INFO")
}
