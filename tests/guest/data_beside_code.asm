; A loop that stores into data right after its own code, in the same
; 256-byte page, as most .COM programs keep their variables: the stores
; land next to the bytes its instructions were decoded from, never on them,
; so the loop's translated blocks stay (translator_stats_test.py checks
; that none is dropped). Every instruction of the loop has a fused form, so
; only its jump back brings the translator there.

PASSES equ 8000

power_on:
%include "guest.inc"

program:
        mov     cx, PASSES
        xor     ax, ax
        xor     dx, dx
.pass:
        inc     ax
        add     [beside_code], ax
        mov     [beside_code + 2], cx
        adc     dx, 0
        mov     [beside_code + 4], dx
        loop    .pass
        jmp     short check_sum
        ; Decoding reads six bytes from each instruction's opcode on: the
        ; data starts past what the JMP's decoding reads.
        times 6 db 0x90
beside_code:
        dw      0, 0, 0
check_sum:
        cmp     word [beside_code], (PASSES * (PASSES + 1) / 2) & 0xFFFF
        pass_if e, "stores beside translated code"
        cmp     word [beside_code + 2], 1
        pass_if e, "the last pass's count"
        cmp     word [beside_code + 4], (PASSES * (PASSES + 1) / 2) >> 16
        pass_if e, "the carries of the sums"
        leave_machine
