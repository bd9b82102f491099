/* Calls out of the program (software interrupts, far calls, chaining to an
   interrupt handler) and the entries through which interrupts reach the
   system's handlers. Called from C++ (-m16: calll, 32-bit stack slots,
   EBX ESI EDI EBP DS ES preserved, ES = DS). */
    .code16
    .text

/* One "int n; lret" per vector: a generic INT n without self-modifying
   code, so that a handler calling Interrupt() while the foreground is
   about to do the same cannot change the foreground's vector. */
    .globl IntStubs
IntStubs:
    .set vec, 0
    .rept 256
    .byte 0xCD, vec, 0xCB
    .set vec, vec + 1
    .endr

/* void DosCall(Regs* r, uint16_t off, uint16_t seg, uint16_t pushFlags)
   Loads the record, far-calls seg:off (after pushing the flags when
   pushFlags is set, for an IRET return) and stores what the callee left. */
    .globl DosCall
DosCall:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushw %ds
    pushw CalloutSp
    movw %sp, %bp
    /* frame: 0 CalloutSp, 2 ds, 4 edi, 8 esi, 12 ebx, 16 ebp, 20 return,
       24 r, 28 off, 32 seg, 36 pushFlags */
    movw 24(%bp), %si
    movw 18(%si), %ax           /* r->flags: status flags only, IF kept, DF clear */
    andw $0x08D5, %ax
    pushfw
    popw %dx
    andw $0x0200, %dx
    orw %dx, %ax
    orw $0x0002, %ax
    cmpw $0, 36(%bp)
    je 1f
    pushw %ax                   /* the flags an IRET will pop */
1:  pushw %cs                   /* where the callee returns to */
    pushw $2f
    pushw 32(%bp)               /* the target, entered by LRET */
    pushw 28(%bp)
    pushw %ax                   /* the flags in force at the target */
    movw %sp, CalloutSp
    movw 0(%si), %ax
    movw 2(%si), %bx
    movw 4(%si), %cx
    movw 6(%si), %dx
    movw 10(%si), %di
    movw 12(%si), %bp
    pushw 14(%si)
    pushw 16(%si)
    movw 8(%si), %si
    popw %es
    popw %ds
    popfw
    lretw
2:  pushfw                      /* the Regs record, built on the stack */
    pushw %es
    pushw %ds
    pushw %bp
    pushw %di
    pushw %si
    pushw %dx
    pushw %cx
    pushw %bx
    pushw %ax
    movw %cs:DataSegment, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %sp, %si
    movw 44(%si), %di           /* r: frame offset 24 + 20 bytes of record */
    movw $10, %cx
    cld
    rep movsw
    addw $20, %sp
    popw CalloutSp
    popw %ds
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    retl

/* void ChainInterrupt(uint16_t off, uint16_t seg)
   Enters seg:off as an interrupt would (flags pushed, interrupts off);
   every register survives. */
    .globl ChainInterrupt
ChainInterrupt:
    pushal
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    pushw CalloutSp
    movw %sp, %bp
    /* frame: 0 CalloutSp, 2 gs fs es ds, 10 pushal (32), 42 return, 46 off, 50 seg */
    pushfw
    pushw %cs
    pushw $1f
    pushw 50(%bp)
    pushw 46(%bp)
    movw %sp, CalloutSp
    cli
    lretw
1:  popw CalloutSp
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popal
    retl

/* Interrupt entries: one per handler slot, the slot's offset in
   HandlerTable in BX, then the common part. */
    .macro ENTRY slot
    .globl HandlerEntry\slot
HandlerEntry\slot:
    pushal
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    movw $\slot * 4, %bx
    jmp HandlerCommon
    .endm
    .globl HandlerEntries
HandlerEntries:
    ENTRY 0
    ENTRY 1
    ENTRY 2
    ENTRY 3
    ENTRY 4
    ENTRY 5
    ENTRY 6
    ENTRY 7
    .globl HandlerEntriesEnd
HandlerEntriesEnd:

/* Addresses the program's data; when the interrupted stack is not the
   program's, moves to the private stack (or, when a handler on the private
   stack had called out and the callee's stack was interrupted, to below
   the point where that handler left it); calls the handler. C++ code needs
   SS = DS, so the switch happens here and not inside the handler. */
HandlerCommon:
    movw %cs:DataSegment, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ss, %dx
    movl %esp, %ecx
    cmpw %ax, %dx
    je 2f
    movw $PrivateStackTop, %di
    cmpw $0, PrivateStackUsers
    je 1f
    movw CalloutSp, %di
1:  incw PrivateStackUsers
    movw %ax, %ss
    movzwl %di, %esp
    jmp 3f
2:  movzwl %sp, %esp
3:  pushw %dx
    pushl %ecx
    pushw InterruptedSS
    movw %dx, InterruptedSS
    pushw CalloutSp
    cld
    calll *HandlerTable(%bx)
    cli
    popw CalloutSp
    popw InterruptedSS
    popl %ecx
    popw %dx
    movw %ss, %ax
    cmpw %ax, %dx
    je 4f
    decw PrivateStackUsers
4:  movw %dx, %ss
    movl %ecx, %esp
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popal
    iretw

    .data
    .globl InterruptedSS, CalloutSp, PrivateStackUsers, PrivateStack, PrivateStackTop
    .balign 2
InterruptedSS: .word 0          /* the stack segment the innermost interrupt found */
CalloutSp: .word 0              /* the stack pointer at the innermost call out of the program */
PrivateStackUsers: .word 0      /* interrupt activations that moved to the private stack */

    .bss
    .balign 16
PrivateStack: .skip 8192
PrivateStackTop:

    .section .note.GNU-stack,"",@progbits
