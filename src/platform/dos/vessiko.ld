/* VESSIKO.EXE: an MZ header that the linker writes itself, the code segment
   (offsets from 0) and the data segment (offsets from 0, paragraph aligned)
   holding constants, data, zeroed data and the stack. No relocations: the
   only segment values the program needs are CS and SS, which DOS sets from
   the header, and DS is taken from SS at start. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 0x2000;
SECTIONS {
  .mzhdr 0 : AT(0) {
    SHORT(0x5A4D)                       /* "MZ" */
    SHORT(__file_size % 512)            /* bytes in the last page */
    SHORT((__file_size + 511) / 512)    /* pages */
    SHORT(0)                            /* relocations */
    SHORT(2)                            /* header paragraphs */
    SHORT(__extra_paras)                /* minimum extra paragraphs */
    SHORT(__extra_paras)                /* maximum = minimum: the rest of memory stays free for the heap */
    SHORT(__data_para)                  /* SS, relative to the load segment */
    SHORT(__stack_top)                  /* SP */
    SHORT(0)                            /* checksum */
    SHORT(_start)                       /* IP */
    SHORT(0)                            /* CS, relative */
    SHORT(0x1C)                         /* relocation table offset */
    SHORT(0)                            /* overlay */
    . = 32;
  }
  .text 0 : AT(32) { KEEP(*(.text.start)) *(.text .text.*) }
  __code_size = SIZEOF(.text);
  ASSERT(__code_size <= 0x10000, "the code segment is larger than 64 KB")
  __data_lma = ALIGN(32 + __code_size, 16);
  __data_para = (__data_lma - 32) / 16;
  .data 0 : AT(__data_lma) {
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*))) KEEP(*(.init_array .ctors))
    __init_array_end = .;
    . = ALIGN(2);
  }
  __data_size = SIZEOF(.data);
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) . = ALIGN(2); __bss_end = .; }
  /* The stack ends 16 bytes below 64 KB so that SP never wraps to 0 and no
     32-bit stack address reaches past the segment. */
  __stack_top = ALIGN(__bss_end, 16) + STACK_SIZE;
  __data_stack_size = __stack_top + 16;
  ASSERT(__stack_top <= 0xFFF0, "data + stack are larger than 64 KB")
  __file_size = __data_lma + __data_size;
  __extra_paras = (__stack_top - __data_size + 15) / 16;
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.gnu*) }
}
