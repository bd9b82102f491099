/* SCREEN.COM: writes the 80x25 text screen to standard output, one line per
   row without its trailing blanks, so that a test can read what the
   program wrote through the BIOS. */
    .code16
    .text
    .globl _start
_start:
    movw $0xB800, %ax
    movw %ax, %fs
    xorw %si, %si
    movw $25, %bp
row:
    movw $line, %di
    movw $80, %cx
1:  movb %fs:(%si), %al
    movb %al, (%di)
    addw $2, %si
    incw %di
    loop 1b
2:  cmpw $line, %di
    je 3f
    cmpb $' ', -1(%di)
    jne 3f
    decw %di
    jmp 2b
3:  movw $0x0A0D, (%di)
    addw $2, %di
    movw %di, %cx
    subw $line, %cx
    movw $line, %dx
    movw $1, %bx
    movb $0x40, %ah
    int $0x21
    decw %bp
    jnz row
    movw $0x4C00, %ax
    int $0x21
line:
    .section .note.GNU-stack,"",@progbits
