/* Program start: DOS enters with CS = code segment, SS:SP from the header
   (the data segment and its stack top), DS = ES = PSP. */
    .code16
    .section .text.start,"ax",@progbits
    .globl _start
_start:
    cld
    movw %ss, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %cs:DataSegment
    movzwl %sp, %esp
    xorl %ebp, %ebp
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    movw %ss, InterruptedSS
    /* Ctrl-C and Ctrl-Break: DOS would end the program from inside any
       console call, with the timer and the card's line still hooked, and
       the machine would go down at the next tick. They are ignored; DOS
       puts its own handler back when the program ends. */
    movw $0x2523, %ax
    pushw %ds
    pushw %cs
    popw %ds
    movw $IgnoreBreak, %dx
    int $0x21
    popw %ds
    movw $__init_array_start, %si
1:  cmpw $__init_array_end, %si
    jae 2f
    pushw %si
    calll *(%si)
    popw %si
    addw $4, %si
    jmp 1b
2:  calll _Z11ProgramMainv          /* void ProgramMain() */
    movw $0x4C00, %ax
    int $0x21

    .globl IgnoreBreak
IgnoreBreak:
    iretw

    /* The program's data segment, kept in the code segment so that the
       interrupt entries can find it before DS is theirs. */
    .globl DataSegment
    .balign 2
DataSegment: .word 0

    .section .note.GNU-stack,"",@progbits
