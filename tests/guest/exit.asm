; The machine stops when CS:IP reaches 0000:0000, and only then: linear 1
; (0000:0001) and linear 0x10 (0001:0000) run like any other code. The byte
; at linear 0 is INT 3, whose handler reports the fault, so running it
; instead of stopping would show. The run ends with a far jump to
; 0000:0000 and exit status 0.

power_on:
%include "guest.inc"

program:
        xor     ax, ax
        mov     es, ax
        mov     byte [es:0], 0xCC               ; int 3, if it ever ran
        mov     word [es:3 * 4], linear_0_ran
        mov     [es:3 * 4 + 2], cs
        mov     byte [es:0x01], 0xEA            ; jmp far F000:from_linear_1
        mov     word [es:0x02], from_linear_1
        mov     [es:0x04], cs
        mov     byte [es:0x10], 0xEA            ; jmp far F000:from_linear_10
        mov     word [es:0x11], from_linear_10
        mov     [es:0x13], cs

        jmp     0x0000:0x0001
from_linear_1:
        call    report_ok
        db      "0000:0001 runs", 0
        jmp     0x0001:0x0000
from_linear_10:
        call    report_ok
        db      "0001:0000 runs", 0
        call    report_ok
        db      "leaving through 0000:0000", 0
        leave_machine

linear_0_ran:
        call    report_fail
        db      "the byte at linear 0 ran", 0
.stay:  jmp     .stay
