; Repeated string instructions over hundreds of elements, upward and
; downward: every pass is one trip through the fetch-execute loop, with the
; repeat prefix (and a segment override) kept in force by the countdowns.
; Results are checked with plain moves and compares, not with the string
; instructions under test.

SOURCE_SEG   equ 0x2000
COPY_SEG     equ 0x3000
BACKWARD_SEG equ 0x4000
FILL_SEG     equ 0x5000
SCAN_SEG     equ 0x6000

COPY_BYTES   equ 600
FILL_WORDS   equ 400
SCAN_BYTES   equ 700
SCAN_TARGET  equ 523          ; the one 0x99 among 0x11 bytes
MISMATCH_AT  equ 437

power_on:
%include "guest.inc"

program:
        ; Source pattern: byte i = 7i + 3, written with plain moves.
        mov     ax, SOURCE_SEG
        mov     es, ax
        xor     bx, bx
        mov     al, 3
.pattern:
        mov     [es:bx], al
        add     al, 7
        inc     bx
        cmp     bx, COPY_BYTES
        jne     .pattern

        ; REP MOVSB upward.
        push    ds
        mov     ax, SOURCE_SEG
        mov     ds, ax
        mov     ax, COPY_SEG
        mov     es, ax
        xor     si, si
        xor     di, di
        mov     cx, COPY_BYTES
        rep movsb
        pop     ds
        expect_equal cx, 0, "rep movsb up: cx 0"
        expect_equal si, COPY_BYTES, "rep movsb up: si advanced"
        expect_equal di, COPY_BYTES, "rep movsb up: di advanced"
        call    compare_copy
        pass_if e, "rep movsb up: every byte copied"
        expect_equal byte [es:COPY_BYTES], 0, "rep movsb up: stops at cx"

        ; REP MOVSW downward, from the last word to the first.
        push    ds
        mov     ax, SOURCE_SEG
        mov     ds, ax
        mov     ax, BACKWARD_SEG
        mov     es, ax
        mov     si, COPY_BYTES - 2
        mov     di, COPY_BYTES - 2
        mov     cx, COPY_BYTES / 2
        std
        rep movsw
        cld
        pop     ds
        expect_equal cx, 0, "rep movsw down: cx 0"
        expect_equal si, 0xFFFE, "rep movsw down: si below the start"
        expect_equal di, 0xFFFE, "rep movsw down: di below the start"
        mov     ax, BACKWARD_SEG
        mov     es, ax
        call    compare_copy
        pass_if e, "rep movsw down: every word copied"
        expect_equal word [es:0xFFFE], 0, "rep movsw down: stops at cx"

        ; REP STOSW downward, then upward over part of it.
        mov     ax, FILL_SEG
        mov     es, ax
        mov     di, 2 * (FILL_WORDS - 1)
        mov     cx, FILL_WORDS
        mov     ax, 0xA55A
        std
        rep stosw
        cld
        expect_equal di, 0xFFFE, "rep stosw down: di below the start"
        xor     bx, bx
        mov     cx, FILL_WORDS
.check_fill:
        cmp     word [es:bx], 0xA55A
        jne     .fill_done
        add     bx, 2
        loop    .check_fill
.fill_done:
        expect_equal cx, 0, "rep stosw down: every word stored"
        expect_equal word [es:2 * FILL_WORDS], 0, "rep stosw down: stops at cx"
        mov     di, 100
        mov     cx, 50
        mov     ax, 0x0102
        rep stosw
        expect_equal di, 200, "rep stosw up: di advanced"
        expect_equal word [es:198], 0x0102, "rep stosw up: last word"
        expect_equal word [es:200], 0xA55A, "rep stosw up: next word kept"

        ; REPE CMPSB over equal runs, then with one byte changed.
        push    ds
        mov     ax, SOURCE_SEG
        mov     ds, ax
        mov     ax, COPY_SEG
        mov     es, ax
        xor     si, si
        xor     di, di
        mov     cx, COPY_BYTES
        repe cmpsb
        pop     ds
        pass_if e, "repe cmpsb equal: zf set"
        expect_equal cx, 0, "repe cmpsb equal: cx 0"
        expect_equal di, COPY_BYTES, "repe cmpsb equal: di advanced"
        xor     byte [es:MISMATCH_AT], 0xFF
        push    ds
        mov     ax, SOURCE_SEG
        mov     ds, ax
        xor     si, si
        xor     di, di
        mov     cx, COPY_BYTES
        repe cmpsb
        pop     ds
        pass_if ne, "repe cmpsb up: zf clear at the difference"
        expect_equal cx, COPY_BYTES - MISMATCH_AT - 1, "repe cmpsb up: the differing pair counted"
        expect_equal si, MISMATCH_AT + 1, "repe cmpsb up: si past the difference"
        push    ds
        mov     ax, SOURCE_SEG
        mov     ds, ax
        mov     si, COPY_BYTES - 1
        mov     di, COPY_BYTES - 1
        mov     cx, COPY_BYTES
        std
        repe cmpsb
        cld
        pop     ds
        pass_if ne, "repe cmpsb down: zf clear at the difference"
        expect_equal cx, MISMATCH_AT, "repe cmpsb down: cx left"
        expect_equal di, MISMATCH_AT - 1, "repe cmpsb down: di below the difference"

        ; REPNE SCASB for a byte found upward, downward, and not at all.
        mov     ax, SCAN_SEG
        mov     es, ax
        xor     bx, bx
.scan_fill:
        mov     byte [es:bx], 0x11
        inc     bx
        cmp     bx, SCAN_BYTES
        jne     .scan_fill
        mov     byte [es:SCAN_TARGET], 0x99
        xor     di, di
        mov     cx, SCAN_BYTES
        mov     al, 0x99
        repne scasb
        pass_if e, "repne scasb up: found"
        expect_equal di, SCAN_TARGET + 1, "repne scasb up: di past the byte"
        expect_equal cx, SCAN_BYTES - SCAN_TARGET - 1, "repne scasb up: cx left"
        mov     di, SCAN_BYTES - 1
        mov     cx, SCAN_BYTES
        std
        repne scasb
        cld
        pass_if e, "repne scasb down: found"
        expect_equal di, SCAN_TARGET - 1, "repne scasb down: di below the byte"
        expect_equal cx, SCAN_TARGET, "repne scasb down: cx left"
        xor     di, di
        mov     cx, SCAN_BYTES
        mov     al, 0x77
        repne scasb
        pass_if ne, "repne scasb absent: zf clear"
        expect_equal cx, 0, "repne scasb absent: cx 0"
        expect_equal di, SCAN_BYTES, "repne scasb absent: di at the end"

        ; A count of 0 does nothing at all.
        mov     di, 5
        mov     si, 7
        xor     cx, cx
        rep movsb
        expect_equal di, 5, "rep movsb with cx 0: di kept"
        expect_equal si, 7, "rep movsb with cx 0: si kept"

        ; A segment override stays in force for every pass, in either order
        ; with the repeat prefix: ES:SI to ES:DI within the scan buffer.
        mov     ax, SCAN_SEG
        mov     es, ax
        mov     si, SCAN_TARGET - 100
        mov     di, 1000
        mov     cx, 201
        db      0x26, 0xF3, 0xA4        ; es rep movsb
        expect_equal byte [es:1100], 0x99, "es: rep movsb: override on every pass"
        expect_equal byte [es:1200], 0x11, "es: rep movsb: last byte"
        mov     si, SCAN_TARGET - 50
        mov     di, 2000
        mov     cx, 101
        db      0xF3, 0x26, 0xA4        ; rep es movsb
        expect_equal byte [es:2050], 0x99, "rep es: movsb: override on every pass"
        expect_equal cx, 0, "rep es: movsb: cx 0"

        leave_machine

; Compares COPY_BYTES bytes of SOURCE_SEG with ES, from offset 0; ZF set
; when all are equal.
compare_copy:
        push    ds
        mov     ax, SOURCE_SEG
        mov     ds, ax
        xor     bx, bx
.next:  mov     al, [bx]
        cmp     al, [es:bx]
        jne     .done
        inc     bx
        cmp     bx, COPY_BYTES
        jne     .next
.done:  pop     ds
        ret
