; What a program puts on the screen, in the ways programs do, for the plain
; stream: teletype text with characters of code page 437, the colour idiom
; (09h, then the teletype over it), characters written at the cursor as it
; is moved (0Ah), a run of one character (09h), blanks painted over a row,
; text written into video memory and left for the timer to see, text
; written there and then scrolled, and teletype text at the bottom.
%include "guest.inc"

main:
        mov     si, text_teletype
        call    print_string
        mov     si, text_colour
.colour:
        lodsb
        or      al, al
        jz      .positioned
        mov     ah, 0x09
        mov     bx, 0x001E
        mov     cx, 1
        int     0x10
        call    print_char
        jmp     .colour
.positioned:
        call    newline
        mov     dx, 0x040A
        mov     si, text_positioned
.next_position:
        lodsb
        or      al, al
        jz      .run
        call    set_cursor
        mov     ah, 0x0A
        mov     cx, 1
        int     0x10
        inc     dl
        jmp     .next_position
.run:
        mov     dx, 0x0414
        call    set_cursor
        mov     ax, 0x0900 + '='
        mov     bx, 0x0007
        mov     cx, 5
        int     0x10
        mov     dx, 0x0500
        call    set_cursor
        mov     ax, 0x0900 + ' '
        mov     bx, 0x0070
        mov     cx, 80
        int     0x10
        ; into video memory, for the timer to find
        mov     di, 6 * 160
        mov     si, text_direct
        call    poke_string
        mov     cx, 8
.let_the_timer_look:
        push    cx
        xor     cx, cx
.spin:
        loop    .spin
        pop     cx
        loop    .let_the_timer_look
        ; into video memory, and scrolled away at once
        mov     di, 10 * 160
        mov     si, text_scrolled
        call    poke_string
        mov     ax, 0x0601
        mov     bh, 0x07
        xor     cx, cx
        mov     dx, 0x184F
        int     0x10
        mov     dx, 0x1800
        call    set_cursor
        mov     si, text_end
        call    print_string
        jmp     power_off

; SI = zero-terminated string, stored at B800:DI with attribute 07h.
poke_string:
        push    es
        mov     ax, 0xB800
        mov     es, ax
        mov     ah, 0x07
.next:
        lodsb
        or      al, al
        jz      .done
        stosw
        jmp     .next
.done:
        pop     es
        ret

text_teletype:          db 'Teletype ', 0x82, 0xB0, 0x01, 0x1B, 13, 10, 0
text_colour:            db 'Colour', 0
text_positioned:        db 'At 4,10', 0
text_direct:            db 'Direct', 0
text_scrolled:          db 'Scrolled', 0
text_end:               db 'End', 13, 10, 0

%include "end.inc"
