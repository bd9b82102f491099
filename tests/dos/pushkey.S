/* PUSHKEY.COM: puts the key 'q' into the BIOS keyboard buffer (INT 16h
   AH=05h), as if it had been typed, so that the program started next finds
   a key waiting. */
    .code16
    .text
    .globl _start
_start:
    movb $0x05, %ah
    movw $0x1071, %cx
    int $0x16
    movw $0x4C00, %ax
    int $0x21
    .section .note.GNU-stack,"",@progbits
