; Puts on the screen: the 256 characters (rows 2-9, every other column),
; cells in six colours (row 12), a teletype line (row 14), a line written
; straight into video memory (row 16), a window scrolled on its own (rows
; 18-20, columns 10-19); hides the cursor and powers off.
%include "guest.inc"

main:
        ; the character set
        xor     cx, cx
.char:
        push    cx
        mov     al, cl
        and     al, 31
        shl     al, 1
        mov     dl, al
        mov     dh, cl
        shr     dh, 1
        shr     dh, 1
        shr     dh, 1
        shr     dh, 1
        shr     dh, 1
        add     dh, 2
        call    set_cursor
        mov     al, cl
        mov     bx, 0x0007
        mov     cx, 1
        mov     ah, 0x09
        int     0x10
        pop     cx
        inc     cx
        cmp     cx, 256
        jb      .char
        ; colours
        mov     si, colours
        xor     dl, dl
.colour:
        lodsb
        or      al, al
        jz      .teletype
        mov     bl, al
        mov     dh, 12
        call    set_cursor
        mov     al, 'A'
        add     al, dl
        xor     bh, bh
        mov     cx, 1
        mov     ah, 0x09
        int     0x10
        inc     dl
        jmp     .colour
.teletype:
        mov     dx, 0x0E00
        call    set_cursor
        mov     si, text_teletype
        call    print_string
        ; straight into video memory
        mov     ax, 0xB800
        mov     es, ax
        mov     di, 16 * 160
        mov     si, text_direct
        mov     ah, 0x07
.direct:
        lodsb
        or      al, al
        jz      .window
        stosw
        jmp     .direct
.window:
        mov     si, window_lines
        mov     dh, 18
.window_line:
        mov     dl, 10
        call    set_cursor
        call    print_string
        inc     dh
        cmp     dh, 21
        jb      .window_line
        mov     ax, 0x0601
        mov     bh, 0x07
        mov     cx, 0x120A
        mov     dx, 0x1413
        int     0x10
        ; the timer sends the direct line: wait a few BIOS ticks
        xor     ax, ax
        mov     es, ax
        mov     cx, 3
.wait:
        mov     ax, [es:0x046C]
.same:
        cmp     ax, [es:0x046C]
        je      .same
        loop    .wait
        mov     ah, 0x01
        mov     cx, 0x2000
        int     0x10
        mov     dx, 0x1600
        call    set_cursor
        mov     si, text_done
        call    print_string
        jmp     power_off

colours:        db 0x1F, 0x4E, 0x70, 0x8F, 0x07, 0x0A, 0
text_teletype:  db 'Teletype', 0
text_direct:    db 'Direct', 0
window_lines:   db 'first', 0, 'second', 0, 'third', 0
text_done:      db 'done', 0

%include "end.inc"
