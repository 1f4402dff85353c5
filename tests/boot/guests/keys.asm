; Prints each key that INT 16h 10h returns, as scan code and character in
; hex, with the shift state that INT 16h 12h gives right after it,
; "kkkk/ffff ", until the q key.
%include "guest.inc"

main:
        mov     ah, 0x10
        int     0x16
        mov     bx, ax
        call    print_hex16_bare
        mov     al, '/'
        call    print_char
        mov     ah, 0x12
        int     0x16
        call    print_hex16
        cmp     bx, 0x1071
        jne     main
        call    newline
        jmp     power_off

; AX in hex.
print_hex16_bare:
        xchg    al, ah
        call    print_hex8_bare
        xchg    al, ah
        jmp     print_hex8_bare

%include "end.inc"
