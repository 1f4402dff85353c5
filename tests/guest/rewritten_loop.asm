; Hot loops that store into their own code every pass, so that a block of
; theirs is dropped, or a recording of one thrown away, again and again
; (translator_stats_test.py checks that they are recorded less and less
; often); each pass must still run what the pass before stored.
; The first rewrites an immediate it counts the passes in; the second
; stores into the byte after a RET, which the RET's decoding reads.

PASSES equ 20000

power_on:
%include "guest.inc"

program:
        mov     cx, PASSES
        xor     dx, dx
.pass:
        mov     ax, strict word 0       ; its immediate counts the passes
.counter equ $ - 2
        inc     ax
        mov     [.counter], ax
        add     dx, ax
        loop    .pass
        expect_equal word [.counter], PASSES, "the immediate after every pass"
        expect_equal dx, (PASSES * (PASSES + 1) / 2) & 0xFFFF, "the sum of what each pass ran"

        mov     cx, PASSES
        xor     ax, ax
        xor     dx, dx
.after_return:
        inc     ax
        mov     [after_return], al
        call    add_to_sum
        loop    .after_return
        expect_equal dx, (PASSES * (PASSES + 1) / 2) & 0xFFFF, "the sum beside a return"
        leave_machine

add_to_sum:
        add     dx, ax
        ret
after_return:
        db      0
