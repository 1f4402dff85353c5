; The timer interrupt with interrupts enabled: every 65536 instructions a
; tick makes interrupt 8 due, and it is delivered only at an instruction
; boundary with no prefix in force. A repeated string instruction of 65535
; passes spans a tick; the interrupt must wait until the instruction after
; it has completed, so the string instruction runs to its end.

FILL_SEG equ 0x2000

power_on:
%include "guest.inc"

program:
        xor     ax, ax
        mov     es, ax
        mov     word [es:8 * 4], timer_handler
        mov     [es:8 * 4 + 2], cs
        mov     word [es:7 * 4], key_handler
        mov     [es:7 * 4 + 2], cs
        mov     word [ticks], 0

        ; The program has run far fewer than 65536 instructions here, so the
        ; first tick falls inside the 65535 passes.
        mov     ax, FILL_SEG
        mov     es, ax
        xor     di, di
        mov     cx, 0xFFFF
        mov     al, 0x5A
        sti
        rep stosb
        nop
after_nop:
        cli
        expect_equal cx, 0, "rep stosb across a tick: every pass ran"
        expect_equal di, 0xFFFF, "rep stosb across a tick: di at the end"
        expect_equal byte [es:0xFFFE], 0x5A, "rep stosb across a tick: last byte stored"
        expect_equal word [ticks], 1, "one tick delivered"
        expect_equal word [tick_ip], after_nop, "tick taken after the instruction that follows the string"

        ; About 300,000 instructions with interrupts on: more ticks, and the
        ; work is not disturbed by them.
        sti
        xor     dx, dx
        mov     bx, 3
.outer: mov     cx, 50000
.inner: inc     dx
        loop    .inner
        dec     bx
        jnz     .outer
        cli
        expect_equal dx, 150000 & 0xFFFF, "loop under timer interrupts: count intact"
        cmp     word [ticks], 4
        pass_if ae, "ticks keep coming"
        expect_equal sp, 0x7000, "interrupts: stack restored"

        ; IF set by a store into its byte of the register file (F000:002E,
        ; as DS = F000) while a tick waits: the interrupt comes right after
        ; that instruction. The second round runs from the decode cache.
        mov     bx, 2
        mov     si, 46                  ; IF's byte
.round: mov     word [ticks], 0
        xor     cx, cx
.spin:  loop    .spin                   ; 65536 instructions: a tick waits
        or      byte [si], 1
        mov     ax, [ticks]
        cli
        expect_equal ax, 1, "if set through memory: tick right after the store"
        dec     bx
        jnz     .round

        ; IF set by POPF, in a loop hot enough to run as translated blocks:
        ; most rounds find no tick waiting, and every 64th does (its 65536
        ; passes). The interrupt comes right after the POPF, before the CLI
        ; that ends the round, inside the block the quiet rounds made.
        xor     ax, ax
        mov     es, ax
        mov     word [es:8 * 4], window_handler
        mov     word [ticks], 0
        mov     bp, 400
hot_round:
        mov     cx, 16
        test    bp, 63
        jnz     hot_wait
        xor     cx, cx
hot_wait:
        loop    hot_wait
        push    word [flags_with_if]
        popf
popf_window:
        mov     ax, [ticks]
        add     [tick_sum], ax
        xor     ax, bp
        mov     [tick_mix], ax
popf_window_end:
        cli
        dec     bp
        jnz     hot_round
        expect_equal word [outside_ticks], 0, "if set by popf in a hot loop: every tick right after it"
        cmp     word [ticks], 6
        pass_if ae, "if set by popf in a hot loop: ticks came"

        leave_machine

; Counts the ticks taken outside the instructions that run with IF set.
window_handler:
        push    bp
        mov     bp, sp
        cmp     word [bp+2], popf_window
        jb      .outside
        cmp     word [bp+2], popf_window_end
        jbe     .inside
.outside:
        inc     word [cs:outside_ticks]
.inside:
        inc     word [cs:ticks]
        pop     bp
        iret

timer_handler:
        push    bp
        mov     bp, sp
        push    ax
        mov     ax, [bp+2]
        mov     [cs:tick_ip], ax
        pop     ax
        pop     bp
        inc     word [cs:ticks]
key_handler:
        iret

ticks:   dw 0
tick_ip: dw 0
outside_ticks: dw 0
tick_sum: dw 0
tick_mix: dw 0
flags_with_if: dw 0x0202
