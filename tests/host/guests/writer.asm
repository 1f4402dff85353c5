; Writes four sectors to the hard disk at byte 4 GiB (sector 0x00800000 and
; on), sector i filled with 0xA0 + i, printing the result of each write;
; then says "written" and waits forever, holding the image.
%include "guest.inc"

power_on:
        mov     ax, cs
        mov     ds, ax
        mov     ax, 0x2000
        mov     es, ax
        xor     bp, bp
.sector:
        xor     di, di
        mov     cx, 512
        mov     ax, bp
        add     al, 0xA0
.fill:  mov     [es:di], al
        inc     di
        loop    .fill
        xor     bx, bx
        mov     dl, 0
        mov     si, 0x0080
        mov     ax, 512
        host_service 3
        call    put_hex8
        mov     al, ' '
        call    put_char
        inc     bp
        cmp     bp, 4
        jne     .sector
        mov     si, text_written
        call    put_string
.wait:  jmp     .wait

text_written: db "written", 13, 10, 0
