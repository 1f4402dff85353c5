; Code whose cached decodings share slots, and jumps whose next instruction
; changes from one pass to the next. The decode cache is direct-mapped by
; the low 14 bits of the linear address, so two routines 16 KiB apart take
; the same entries: each call of one drops the other's, and the instruction
; that ran after a call or a jump the last time is not the one that runs
; now. Every result must be that of the routine actually at the address.

RAM_SEG        equ 0x2000     ; the driver and both routines, from linear 0x20000
ROUTINE_A      equ 0x1000     ; linear 0x21000
ROUTINE_B      equ 0x5000     ; linear 0x25000: the same cache slots as A

power_on:
%include "guest.inc"

program:
        mov     ax, RAM_SEG
        mov     es, ax
        mov     si, driver
        xor     di, di
        mov     cx, driver_end - driver
        rep movsb
        mov     si, routine_a
        mov     di, ROUTINE_A
        mov     cx, routine_a_end - routine_a
        rep movsb
        mov     si, routine_b
        mov     di, ROUTINE_B
        mov     cx, routine_b_end - routine_b
        rep movsb

        ; Six rounds of A then B, and 0x1000 more in the rounds with CX odd.
        call    RAM_SEG:0
        expect_equal dx, 0x3606, "routines 16 KiB apart, called in turn"
        call    RAM_SEG:0
        expect_equal dx, 0x3606, "the same rounds again, from the cache"

        ; Near returns to alternating callers, and a jump taken every other
        ; time, all inside this segment.
        xor     dx, dx
        mov     cx, 8
.round: call    add_one
        test    cl, 1
        jnz     .odd
        call    add_sixteen
        jmp     short .next
.odd:   call    add_one
.next:  loop    .round
        expect_equal dx, 0x004C, "returns and jumps to changing places"

        leave_machine

add_one:
        inc     dx
        ret
add_sixteen:
        add     dx, 16
        ret

; Position-independent: it calls the routines through BX.
driver:
        xor     dx, dx
        mov     cx, 6
.round: mov     bx, ROUTINE_A
        call    bx
        mov     bx, ROUTINE_B
        call    bx
        test    cl, 1
        jz      .even
        add     dx, 0x1000
.even:  loop    .round
        retf
driver_end:

; The same shape, so that the instructions of each fall on the same slots.
routine_a:
        mov     ax, 0x0001
        add     dx, ax
        ret
routine_a_end:

routine_b:
        mov     ax, 0x0100
        add     dx, ax
        ret
routine_b_end:
