; Mode 7: the monochrome screen at B000 is shown like the colour one. A
; teletype line (row 0) and a line written straight into video memory
; (row 2), then power off.
%include "guest.inc"

main:
        mov     ax, 0x0007
        int     0x10
        mov     si, text_teletype
        call    print_string
        mov     ax, 0xB000
        mov     es, ax
        mov     di, 2 * 160
        mov     si, text_direct
        mov     ah, 0x07
.direct:
        lodsb
        or      al, al
        jz      .wait
        stosw
        jmp     .direct
.wait:
        mov     ah, 0x0F
        int     0x10
        mov     [mode], al
        xor     ax, ax
        mov     es, ax
        mov     cx, 3
.tick:
        mov     ax, [es:0x046C]
.same:
        cmp     ax, [es:0x046C]
        je      .same
        loop    .tick
        mov     dx, 0x0400
        mov     ah, 0x02
        xor     bh, bh
        int     0x10
        mov     al, [mode]
        call    print_hex8
        jmp     power_off

mode:           db 0
text_teletype:  db 'Mono', 0
text_direct:    db 'Direct7', 0

%include "end.inc"
