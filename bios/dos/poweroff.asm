; POWEROFF.COM: ends the tabula run from DOS.
;
; It asks the firmware to power off first (AX = 5307h, BX = 0001h,
; CX = 0003h, as an APM BIOS names it), which leaves the host terminal
; tidy; should that return, it jumps to 0000:0000, where the machine stops.
        cpu     8086
        bits    16
        org     0x100

        mov     ax, 0x5307
        mov     bx, 0x0001
        mov     cx, 0x0003
        int     0x15
        cli
        jmp     0x0000:0x0000
