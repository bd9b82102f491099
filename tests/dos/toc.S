/* TOC.COM: prints the table of contents that MSCDEX reports for the first
   CD drive, through IOCTL input requests sent with INT 2Fh 1510h:
     disk LOWEST HIGHEST MIN SEC FRAME STATUS     (audio disk info, lead-out)
     track N MIN SEC FRAME CONTROL STATUS         (audio track info, per track)
   every number in decimal, the request's status word last. */
    .code16
    .text
    .globl _start
_start:
    movw $0x1500, %ax
    xorw %bx, %bx
    int $0x2f
    movw %cx, drive
    movb $10, blk
    call ioctl
    movw $s_disk, %dx
    movb $0x09, %ah
    int $0x21
    movb blk+1, %al
    call dec
    movb blk+2, %al
    call dec
    movb blk+5, %al
    call dec
    movb blk+4, %al
    call dec
    movb blk+3, %al
    call dec
    call status
    movb blk+1, %al
    movb %al, track
    movb blk+2, %al
    movb %al, last
next:
    movb track, %al
    cmpb last, %al
    ja done
    movb $11, blk
    movb %al, blk+1
    call ioctl
    movw $s_track, %dx
    movb $0x09, %ah
    int $0x21
    movb track, %al
    call dec
    movb blk+4, %al
    call dec
    movb blk+3, %al
    call dec
    movb blk+2, %al
    call dec
    movb blk+6, %al
    call dec
    call status
    incb track
    jnz next
done:
    movw $0x4C00, %ax
    int $0x21

/* One IOCTL input request for the 7-byte control block blk. */
ioctl:
    movw $req, %di
    movw $13, %cx
    xorw %ax, %ax
    cld
    pushw %ds
    popw %es
    rep stosw
    movb $26, req
    movb $3, req+2
    movw $blk, req+14
    movw %ds, req+16
    movw $7, req+18
    movw $0x1510, %ax
    movw drive, %cx
    movw $req, %bx
    int $0x2f
    ret

/* AL in decimal and a blank. */
dec:
    xorb %ah, %ah
    movb $10, %bl
    xorw %cx, %cx
1:  divb %bl
    movb %ah, %dl
    addb $'0', %dl
    pushw %dx
    incw %cx
    xorb %ah, %ah
    testb %al, %al
    jnz 1b
2:  popw %dx
    movb $0x02, %ah
    int $0x21
    loop 2b
    movb $' ', %dl
    movb $0x02, %ah
    int $0x21
    ret

/* The status word in decimal (as two bytes, high first) and a line end. */
status:
    movb req+4, %al
    call dec
    movb req+3, %al
    call dec
    movw $s_eol, %dx
    movb $0x09, %ah
    int $0x21
    ret

s_disk: .ascii "disk $"
s_track: .ascii "track $"
s_eol: .ascii "\r\n$"
drive: .word 0
track: .byte 0
last: .byte 0
blk: .space 8
req: .space 26
    .section .note.GNU-stack,"",@progbits
