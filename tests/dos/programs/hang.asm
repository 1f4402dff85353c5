; HANG.COM: writes HANG.TXT, then never ends.
%include "dos.inc"

        mov     dx, name
        xor     cx, cx
        mov     ah, 0x3C
        int     0x21
        mov     bx, ax
        mov     dx, text
        mov     cx, TEXT_BYTES
        mov     ah, 0x40
        int     0x21
        mov     ah, 0x3E
        int     0x21
        print   started
forever:
        jmp     forever

name            db "HANG.TXT", 0
text            db "written before the hang", 13, 10
TEXT_BYTES      equ $ - text
started         db "HANG: started", 13, 10, "$"
