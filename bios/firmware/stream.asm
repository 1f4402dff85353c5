; The plain stream, for bios-plain.img: the text that DOS and programs put
; on the screen, in the order they put it there, as a character stream for
; pipes, logs and scripts, with no escape sequences.
;
; Teletype output goes out as it is written, CR, LF, backspace and bell as
; themselves. Characters written at the cursor with INT 10h 09h/0Ah, and
; what programs write into video memory themselves (seen when the timer
; looks, and before the firmware scrolls or clears the screen), go out
; where they stand: text on another row starts a new line, columns skipped
; on the same row are spaces, a change behind the stream's place on its row
; is reached with backspaces. Blanks written that way, and changes of
; colour alone, show nothing; a character written with 09h and then again
; by the teletype at the same place (a common way to print in colour)
; appears once. Characters go out in UTF-8, as the PC's font shows them
; (so a program's Esc is a harmless arrow), or, in bios-plain-cp437.img
; (RAW_CP437), as the code page 437 bytes themselves.

STREAM_ROW_UNKNOWN      equ 0xFF        ; the stream's line is on no row now
STREAM_PAST_LAST        equ 80          ; column after the last: a wrap is next

; --- the renderer's entry points (see video.asm) ---------------------------

; AL = character, CX = its cell, DX = its row and column, DI = its offset
; in video memory (the active page), written by the teletype.
render_teletype_char:
        push    ax
        mov     si, cx
        shl     si, 1
        mov     bx, [shadow_screen + si]        ; BL = what the cell showed
        mov     es, [video_segment]
        mov     ax, [es:di]
        mov     [shadow_screen + si], ax
        pop     ax
        cmp     dh, [stream_row]
        jne     .elsewhere
        cmp     dl, [stream_col]
        je      stream_char
        mov     ah, dl
        inc     ah
        cmp     ah, [stream_col]
        jne     .elsewhere
        cmp     al, bl                  ; just shown there by 09h/0Ah
        je      .ret
.elsewhere:
        call    stream_move_to
        jmp     stream_char
.ret:
        ret

; AL = CR, LF, BS or BEL: as itself; the stream's place moves as it makes
; a terminal's cursor move. (A line feed on the last row lands below it
; until the teletype's scroll brings the row back.)
render_teletype_control:
        host_console_byte
        cmp     al, 0x0D
        jne     .not_cr
        mov     byte [stream_col], 0
        ret
.not_cr:
        cmp     al, 0x0A
        jne     .not_lf
        cmp     byte [stream_row], 24
        ja      .ret
        inc     byte [stream_row]
        ret
.not_lf:
        cmp     al, 0x08
        jne     .ret
        cmp     byte [stream_col], 0
        je      .ret
        dec     byte [stream_col]
.ret:
        ret

render_cells:
        jmp     update_cells

; DH, DL = row, column, AX = a cell that changed, BX = what the shadow held.
render_cell:
        cmp     al, bl                  ; the colours alone changed
        je      .ret
        call    is_blank
        je      .ret
        call    stream_move_to
        jmp     stream_char
.ret:
        ret

; Whatever programs wrote into video memory themselves goes out before the
; firmware moves or erases it, and when the timer looks.
render_before_change:
render_refresh:
render_page:
render_power_off:
        xor     ax, ax
        mov     cx, 80 * 25
        jmp     update_cells

; The shadow moves with the screen, and so does the stream's row: text that
; only moved is not sent again.
render_scroll:
        push    cs
        pop     es
        mov     di, shadow_screen
        call    scroll_area
        mov     al, [stream_row]
        mov     ah, [scroll_top_left + 1]
        mov     bl, [scroll_bottom_right + 1]
        cmp     bl, 24                  ; (below the last row: the line a
        jb      .window                 ; line feed there went to)
        inc     bl
.window:
        cmp     al, ah
        jb      .ret
        cmp     al, bl
        ja      .ret
        mov     bl, [scroll_lines]
        cmp     bl, [scroll_height]
        jae     .gone                   ; the window was cleared
        cmp     byte [scroll_down], 0
        jne     .down
        sub     al, bl
        jc      .gone
        cmp     al, ah
        jb      .gone
        mov     [stream_row], al
        ret
.down:
        add     al, bl
        cmp     al, [scroll_bottom_right + 1]
        ja      .gone
        mov     [stream_row], al
        ret
.gone:
        mov     byte [stream_row], STREAM_ROW_UNKNOWN
.ret:
        ret

; A mode that cleared the screen leaves a blank shadow; the next text
; starts a line of its own.
render_mode_set:
        test    byte [mode_request], 0x80
        jnz     .ret
        mov     word [shadow_fill], BLANK_CELL
        call    shadow_fill_all
        mov     byte [stream_row], STREAM_ROW_UNKNOWN
.ret:
        ret

; Back from graphics, video memory holds what the stream need not repeat.
render_text_resumed:
        push    ds
        call    active_page
        mov     si, bx
        push    cs
        pop     es
        mov     di, shadow_screen
        mov     cx, 80 * 25
        mov     ds, [cs:video_segment]
        rep     movsw
        pop     ds
        mov     byte [stream_row], STREAM_ROW_UNKNOWN
        ret

render_cursor:
        ret

; --- the stream ---------------------------------------------------------------

; AL = a character -> ZF = 1 when it shows nothing (NUL, space, FFh).
is_blank:
        cmp     al, ' '
        je      .ret
        cmp     al, 0x00
        je      .ret
        cmp     al, 0xFF
.ret:
        ret

; DH, DL = row, column: the stream goes there. Another row is a new line,
; unless the stream is at the start of one or has just filled the row
; above; columns on the row are reached with spaces forward, backspaces
; back. Keeps AX.
stream_move_to:
        push    ax
        cmp     dh, [stream_row]
        je      .row
        mov     al, [stream_col]
        or      al, al
        jz      .new_row
        cmp     al, STREAM_PAST_LAST
        jne     .line_break
        or      dl, dl
        jnz     .line_break
        mov     al, [stream_row]
        inc     al
        cmp     al, dh
        je      .new_row                ; the teletype wrapped
.line_break:
        mov     al, 0x0D
        host_console_byte
        mov     al, 0x0A
        host_console_byte
.new_row:
        mov     [stream_row], dh
        mov     byte [stream_col], 0
.row:
        mov     al, ' '
.forward:
        cmp     [stream_col], dl
        jae     .back
        host_console_byte
        inc     byte [stream_col]
        jmp     .forward
.back:
        mov     al, 0x08
.backward:
        cmp     [stream_col], dl
        jbe     .ret
        host_console_byte
        dec     byte [stream_col]
        jmp     .backward
.ret:
        pop     ax
        ret

; AL = a character at the stream's place: it goes out, and the place moves
; on.
stream_char:
%ifdef RAW_CP437
        host_console_byte
%else
        call    send_utf8
%endif
        cmp     byte [stream_col], STREAM_PAST_LAST
        jae     .ret
        inc     byte [stream_col]
.ret:
        ret
