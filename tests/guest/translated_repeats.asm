; Repeated moves inside loops hot enough to be translated into blocks: a
; REP MOVSB whose count changes every pass (none, one, a few, more than a
; short move's), a REP MOVSB that stores into the next instruction of its
; own block, and a REP STOSW long enough that its passes run on past the
; tick, which no block may bring. Each must leave what the passes one by
; one leave.

PASSES         equ 600
COUNT_MASK     equ 31         ; the first loop's count: the pass number's low bits
FILL_SEG       equ 0x3000
FILL_WORDS     equ 3000       ; 600 fills of 3000 words: the tick comes 27 times
FILL_PASSES    equ 600

; The sum of the first loop's counts over its passes.
%assign EXPECTED_SUM 0
%assign pass 0
%rep PASSES
%assign EXPECTED_SUM EXPECTED_SUM + (pass & COUNT_MASK)
%assign pass pass + 1
%endrep

power_on:
%include "guest.inc"

program:
        ; The count changes every pass: DI ends COUNT past `copies`, and the
        ; bytes copied are the source's.
        push    cs
        pop     es
        mov     cx, PASSES
        xor     bx, bx
.vary:
        push    cx
        mov     cx, bx
        and     cx, COUNT_MASK
        mov     si, source
        mov     di, copies
        rep movsb
        sub     di, copies
        add     [count_sum], di
        adc     word [count_sum + 2], 0
        or      [leftover], cx
        pop     cx
        inc     bx
        loop    .vary
        mov     ax, [count_sum]
        mov     dx, [count_sum + 2]
        cmp     ax, EXPECTED_SUM & 0xFFFF
        jne     .sum_checked
        cmp     dx, EXPECTED_SUM >> 16
.sum_checked:
        pass_if e, "rep movsb of a count that changes every pass: di"
        expect_equal word [leftover], 0, "rep movsb of a count that changes every pass: cx"
        mov     si, source
        mov     di, copies
        mov     cx, COUNT_MASK
        repe cmpsb
        pass_if e, "rep movsb of a count that changes every pass: the bytes"

        ; A REP MOVSB of one byte into the immediate of an instruction
        ; further on in its block, past the bytes its own decoding reads:
        ; pass i loads 41h + i / 256.
        mov     cx, PASSES
        xor     bx, bx
.self:
        push    cx
        mov     dl, bh
        add     dl, 0x41
        mov     [patch], dl
        mov     si, patch
        mov     di, .site + 1
        mov     cx, 1
        rep movsb
        xchg    ax, ax
        xchg    ax, ax
        xchg    ax, ax
        xchg    ax, ax
        xchg    ax, ax
.site:
        mov     al, 0x40
        mov     [values + bx], al
        pop     cx
        inc     bx
        loop    .self
        xor     bx, bx
.check_self:
        mov     dl, bh
        add     dl, 0x41
        cmp     [values + bx], dl
        jne     .self_checked
        inc     bx
        cmp     bx, PASSES
        jne     .check_self
.self_checked:
        pass_if e, "rep movsb into the rest of its block"

        ; Fills of FILL_WORDS words, each with its pass number: the last one
        ; is what stays, and DI ends past it every time.
        mov     ax, FILL_SEG
        mov     es, ax
        mov     cx, FILL_PASSES
        xor     bx, bx
.fill:
        push    cx
        mov     ax, bx
        xor     di, di
        mov     cx, FILL_WORDS
        rep stosw
        cmp     di, 2 * FILL_WORDS
        jne     .fill_wrong
        pop     cx
        inc     bx
        loop    .fill
        mov     ax, FILL_PASSES - 1
        xor     di, di
        mov     cx, FILL_WORDS
        repe scasw
        jmp     short .fill_checked
.fill_wrong:
        pop     cx
        or      ax, 1                   ; ZF clear
.fill_checked:
        pass_if e, "rep stosw whose passes run past the tick"
        push    cs
        pop     es

        leave_machine

count_sum: dd 0
leftover:  dw 0
patch:     db 0
source:    db "a run of bytes to copy, 31 long"
copies:    times COUNT_MASK db 0
values:    times PASSES db 0
