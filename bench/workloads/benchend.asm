; BENCHEND.COM: ends the emulator it runs on, whichever it is: QEMU's
; isa-debug-exit on port F4h, then tabula's far jump to 0000:0000.
        cpu     8086
        org     0x100
        mov     al, 0
        out     0xF4, al
        jmp     0x0000:0x0000
