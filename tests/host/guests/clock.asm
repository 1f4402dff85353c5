; Reads the host clock into a buffer filled with 0xEE beforehand and prints
; its first 40 bytes in hex, then ends the run.
%include "guest.inc"

power_on:
        mov     ax, cs
        mov     ds, ax
        mov     ax, 0x1000
        mov     es, ax
        xor     di, di
        mov     cx, 64
.fill:  mov     byte [es:di], 0xEE
        inc     di
        loop    .fill
        xor     bx, bx
        host_service 1
        xor     di, di
        mov     cx, 40
        call    put_bytes
        mov     al, 13
        call    put_char
        mov     al, 10
        call    put_char
        jmp     0x0000:0x0000
