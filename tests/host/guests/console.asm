; Prints a greeting and bytes that must reach standard output untranslated,
; then ends the run.
%include "guest.inc"

power_on:
        mov     ax, cs
        mov     ds, ax
        mov     si, greeting
        call    put_string
        mov     si, raw_bytes
        mov     cx, raw_bytes_end - raw_bytes
.raw:   mov     al, [si]
        call    put_char
        inc     si
        loop    .raw
        mov     si, farewell
        call    put_string
        jmp     0x0000:0x0000

greeting:   db "hello from the guest", 13, 10, 0
raw_bytes:  db 0x00, 0x0A, 0x0D, 0x1B, 0x80, 0xFF
raw_bytes_end:
farewell:   db "end", 13, 10, 0
