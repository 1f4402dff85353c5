; Waiting while idle, as a program sees it:
;   P n     the ticks (INT 1Ah) that 4000 rounds of 2000 instructions, each
;           with a keyboard poll (INT 16h 01h), took
;   W       it now waits for a key (INT 16h 00h)
;   K n k   the INT 1Ch calls while it waited, and the key
%include "guest.inc"

main:
        mov     word [0x1C * 4], on_user_tick
        mov     [0x1C * 4 + 2], cs
        mov     ah, 0x00
        int     0x1A
        mov     [start], dx
        mov     si, 4000
.round:
        mov     cx, 2000
.work:
        loop    .work
        mov     ah, 0x01
        int     0x16
        dec     si
        jnz     .round
        mov     ah, 0x00
        int     0x1A
        sub     dx, [start]
        mov     al, 'P'
        call    print_char
        mov     al, ' '
        call    print_char
        mov     ax, dx
        call    print_hex16
        call    newline
        mov     al, 'W'
        call    print_char
        call    newline
        mov     word [user_ticks], 0
        mov     ah, 0x00
        int     0x16
        mov     bx, ax
        mov     al, 'K'
        call    print_char
        mov     al, ' '
        call    print_char
        mov     ax, [user_ticks]
        call    print_hex16
        mov     ax, bx
        call    print_hex16
        call    newline
        jmp     power_off

on_user_tick:
        inc     word [cs:user_ticks]
        iret

start:          dw 0
user_ticks:     dw 0

%include "end.inc"
