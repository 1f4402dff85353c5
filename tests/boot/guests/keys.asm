; Prints each key that INT 16h 10h returns, as scan code and character in
; hex, until the q key.
%include "guest.inc"

main:
        mov     ah, 0x10
        int     0x16
        call    print_hex16
        cmp     ax, 0x1071
        jne     main
        call    newline
        jmp     power_off

%include "end.inc"
