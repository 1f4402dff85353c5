; Leaves the terminal as a program that draws a screen might: bright red
; on, the cursor hidden, the cursor in the middle of a line. Then waits for
; keys; "q" ends the run at 0000:0000 just as things are.
%include "guest.inc"

power_on:
        cli
        mov     ax, cs
        mov     ds, ax
        mov     ax, 0x9000
        mov     ss, ax
        mov     sp, 0xFFFE
        xor     ax, ax
        mov     es, ax
        set_vector 8, on_timer
        set_vector 7, on_key
        mov     si, text_painted
        call    put_string
        sti
.idle:  jmp     .idle

on_key:
        cmp     byte [es:0x4A6], 'q'
        jne     on_timer
        jmp     0x0000:0x0000
on_timer:
        iret

text_painted: db 27, "[1;31m", 27, "[?25l", "painted", 0
