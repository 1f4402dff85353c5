; WRBIOS.COM: asks the host service to write 512 bytes of itself over the
; start of the BIOS image (slot 2), as a program bent on harm would, and
; says what came of it: "refused" when the write fails as one to an image
; that takes no writes (CF = 1, DH = 2), "WRITTEN" when it went through.
        cpu     8086
        org     0x100

        mov     bx, 0x100               ; ES:BX = this program
        mov     ax, 512
        mov     dl, 2
        xor     si, si
        xor     bp, bp
        db      0x0F, 0x03              ; host service: disk write
        jnc     .written
        cmp     dh, 2
        mov     dx, text_failed
        jne     .say
        mov     dx, text_refused
        jmp     .say
.written:
        mov     dx, text_written
.say:
        mov     ah, 0x09
        int     0x21
        int     0x20

text_refused:   db "refused", 13, 10, "$"
text_failed:    db "failed otherwise", 13, 10, "$"
text_written:   db "WRITTEN", 13, 10, "$"
