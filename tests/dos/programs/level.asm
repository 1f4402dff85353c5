; LEVEL.COM N: ends with ERRORLEVEL N (0-255, decimal, from the command tail).
%include "dos.inc"

        mov     si, 0x81                ; the command tail
        xor     bl, bl                  ; the number so far
.space: lodsb
        cmp     al, ' '
        je      .space
.digit: sub     al, '0'
        cmp     al, 9
        ja      .done
        mov     cl, al
        mov     al, 10
        mul     bl
        add     al, cl
        mov     bl, al
        lodsb
        jmp     .digit
.done:  mov     al, bl
        mov     ah, 0x4C
        int     0x21
