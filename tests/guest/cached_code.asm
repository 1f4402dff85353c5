; Code whose cached decodings share slots or change under it, and jumps
; whose next instruction changes from one pass to the next. The decode cache
; is direct-mapped by the low 14 bits of the linear address, so code 16 KiB
; apart takes the same entries, and each run of one drops the other's; and
; the instruction that ran after a call or a jump the last time is not the
; one that runs now. Every result must be that of the code actually at the
; address when it runs.

RAM_SEG        equ 0x2000     ; the driver and both routines, from linear 0x20000
ROUTINE_A      equ 0x1000     ; linear 0x21000
ROUTINE_B      equ 0x5003     ; linear 0x25003: the slot of A's second instruction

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

        ; Six rounds of A twice then B (+2 - 0x100), and 0x1000 more in the
        ; rounds with CX odd. The second A of a round runs from the cache,
        ; and B then takes the slot of its ADD.
        call    RAM_SEG:0
        expect_equal dx, 0x2A0C, "code 16 KiB apart, run in turn"
        call    RAM_SEG:0
        expect_equal dx, 0x2A0C, "the same rounds again, from the cache"

        ; The third instruction of a routine rewritten after runs from the
        ; cache, with the second, whose bytes end before it, left as it was.
        call    rewrite_site
        call    rewrite_site
        mov     [first_value], ax
        mov     byte [rewrite_site + 9], 7      ; ADD AX, 3 becomes ADD AX, 7
        call    rewrite_site
        expect_equal word [first_value], 6, "routine as assembled"
        expect_equal ax, 10, "its third instruction rewritten"

        ; The same instruction at the end of a segment, linear 0x3FFFD,
        ; reached through two segments: through 0x3001 the next one lies at
        ; linear 0x40000, through 0x3000 IP wraps and it lies at 0x30000.
        mov     ax, 0x3000
        mov     es, ax
        mov     si, wrap_target
        xor     di, di
        mov     cx, wrap_target_end - wrap_target
        rep movsb
        mov     ax, 0x3FFF
        mov     es, ax
        mov     si, segment_end
        mov     di, 0x000D
        mov     cx, segment_end_end - segment_end
        rep movsb
        call    0x3001:0xFFED
        call    0x3001:0xFFED
        mov     bp, ax                  ; a store near code would drop entries
        call    0x3000:0xFFFD
        expect_equal bp, 0x21, "on past the end of a segment"
        expect_equal ax, 0x11, "IP wrapping at the end of the segment"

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

rewrite_site:
        mov     ax, 1
        db      0x81, 0xC0              ; ADD AX, imm16 (+3)
        dw      2
        db      0x81, 0xC0              ; ADD AX, imm16 (+7), its low byte at +9
        dw      3
        ret

first_value:    dw 0

; The last instruction of the segment, and what lies right after it.
segment_end:
        mov     ax, 1                   ; linear 0x3FFFD-0x3FFFF
        add     ax, 0x20                ; linear 0x40000
        retf
segment_end_end:

; Where IP goes on from it through segment 0x3000.
wrap_target:
        add     ax, 0x10
        retf
wrap_target_end:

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
        call    bx
        mov     bx, ROUTINE_B
        call    bx
        test    cl, 1
        jz      .even
        add     dx, 0x1000
.even:  loop    .round
        retf
driver_end:

; B takes the slot of A's ADD, and none of A's others.
routine_a:
        mov     ax, 0x0001
        add     dx, ax
        ret
routine_a_end:

routine_b:
        sub     dx, 0x0100
        ret
routine_b_end:
