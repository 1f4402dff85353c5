; The host terminal, for bios.img: the screen as ANSI/VT sequences with the
; 16 colours and the characters in UTF-8. Only cells that differ from the
; shadow of what the terminal shows are sent; teletype text goes out as it
; is written, a scroll of the whole width uses the terminal's own scrolling
; in a scrolling region, a clear of the screen is one erase.

; --- the renderer's entry points (see video.asm) ---------------------------

render_mode_set:
        call    terminal_clear
        jmp     refresh_screen

render_page:
        jmp     refresh_screen

render_cursor:
        jmp     terminal_sync_cursor

render_cells:
        call    update_cells
        jmp     terminal_sync_cursor

render_teletype_char:
        jmp     teletype_to_terminal

; Only the bell reaches the terminal as it is; the others move the cursor.
render_teletype_control:
        cmp     al, 0x07
        jne     .ret
        host_console_byte
.ret:
        ret

render_before_change:
        ret

render_scroll:
        jmp     terminal_scroll

render_cell:
        push    ax
        call    terminal_goto
        pop     ax
        push    ax
        mov     al, ah
        call    terminal_attr
        pop     ax
        jmp     terminal_char

render_refresh:
        call    repaint_if_lost
        jmp     refresh_screen

render_text_resumed:
        call    terminal_clear          ; back to text: show it all afresh
        jmp     refresh_screen

render_power_off:
        jmp     terminal_power_off

; --- the terminal ------------------------------------------------------------

; When the host says the terminal lost what it showed (the emulator was
; stopped and the shell had the terminal), it is cleared, so that the
; refresh after it sends the whole screen.
repaint_if_lost:
        cmp     byte [text_suspended], 0
        jne     .ret                    ; back in text mode it is sent afresh anyway
        xor     al, al                  ; a host without the service leaves 0
        host_screen_lost
        or      al, al
        jz      .ret
        call    terminal_clear
.ret:
        ret

; CX = cell index, DX = its row and column, DI = its offset in video
; memory: a cell the teletype wrote. Where the terminal's cursor already is,
; the character is sent even if unchanged (cheaper than moving past it);
; elsewhere only a change is.
teletype_to_terminal:
        cmp     byte [text_suspended], 0
        jne     .ret
        cmp     dl, [term_col]
        jne     .changed_only
        cmp     dh, [term_row]
        jne     .changed_only
        call    active_page             ; (the teletype writes the active page)
        mov     es, [video_segment]
        mov     ax, [es:di]
        mov     si, cx
        shl     si, 1
        mov     [shadow_screen + si], ax
        push    ax
        mov     al, ah
        call    terminal_attr
        pop     ax
        jmp     terminal_char
.changed_only:
        mov     ax, cx
        mov     cx, 1
        jmp     update_cells
.ret:
        ret

; The terminal follows a scroll: a window as wide as the screen is scrolled
; by the terminal itself inside a scrolling region (the shadow moves the
; same way), a whole-screen clear is one erase; whatever else changed is
; then sent cell by cell.
terminal_scroll:
        cmp     byte [text_suspended], 0
        jne     .ret
        cmp     byte [scroll_top_left], 0
        jne     .cells
        cmp     byte [scroll_bottom_right], 79
        jne     .cells
        mov     al, [scroll_lines]
        cmp     al, [scroll_height]
        jb      .region
        cmp     word [scroll_top_left], 0
        jne     .cells
        cmp     word [scroll_bottom_right], 0x184F
        jne     .cells
        ; the whole screen is cleared
        mov     al, [scroll_attr]
        mov     ah, ' '
        xchg    al, ah
        mov     [shadow_fill], ax
        mov     al, [scroll_attr]
        call    terminal_attr
        mov     si, text_erase_screen
        call    terminal_string
        call    shadow_fill_all
        jmp     .cells
.region:
        push    cs
        pop     es
        mov     di, shadow_screen
        call    scroll_area
        mov     al, [scroll_attr]
        call    terminal_attr
        mov     si, text_csi
        call    terminal_string
        mov     al, [scroll_top_left + 1]
        inc     al
        call    terminal_decimal
        mov     al, ';'
        host_console_byte
        mov     al, [scroll_bottom_right + 1]
        inc     al
        call    terminal_decimal
        mov     al, 'r'
        host_console_byte
        mov     byte [term_row], 0xFF   ; the region moved the cursor home
        mov     dh, [scroll_bottom_right + 1]
        mov     bl, 'D'                 ; index: up at the bottom margin
        cmp     byte [scroll_down], 0
        je      .go
        mov     dh, [scroll_top_left + 1]
        mov     bl, 'M'                 ; reverse index: down at the top
.go:
        xor     dl, dl
        call    terminal_goto
        mov     cl, [scroll_lines]
        xor     ch, ch
.line:
        mov     al, 0x1B
        host_console_byte
        mov     al, bl
        host_console_byte
        loop    .line
        mov     si, text_reset_region
        call    terminal_string
        mov     byte [term_row], 0xFF
.cells:
        ; cells of the window's rows that still differ
        mov     al, 80
        mul     byte [scroll_top_left + 1]
        push    ax
        mov     al, [scroll_height]
        mov     ah, 80
        mul     ah
        mov     cx, ax
        pop     ax
        call    update_cells
        call    terminal_sync_cursor
.ret:
        ret

; The terminal is cleared to blanks of attribute 07h and the shadow says so.
terminal_clear:
        mov     si, text_reset_terminal
        call    terminal_string
        mov     word [term_attr], 0xFFFF
        mov     byte [term_cursor_shown], 0xFF
        mov     byte [term_row], 0xFF
        mov     al, TEXT_ATTRIBUTE
        call    terminal_attr
        mov     si, text_erase_screen
        call    terminal_string
        mov     word [shadow_fill], BLANK_CELL
        jmp     shadow_fill_all

; Sends every cell of the active page that differs from the shadow, then
; puts the terminal's cursor where the BIOS's is.
refresh_screen:
        cmp     byte [text_suspended], 0
        jne     .ret
        xor     ax, ax
        mov     cx, 80 * 25
        call    update_cells
        call    terminal_sync_cursor
.ret:
        ret

; The terminal's cursor goes where the active page's cursor is, and is
; shown or hidden as the cursor shape says.
terminal_sync_cursor:
        cmp     byte [text_suspended], 0
        jne     .ret
        mov     es, [bda_segment_word]
        mov     al, 1
        test    byte [es:BDA_CURSOR_SHAPE + 1], 0x20
        jz      .shown
        xor     al, al
.shown:
        cmp     al, [term_cursor_shown]
        je      .place
        mov     [term_cursor_shown], al
        mov     si, text_cursor_hide
        or      al, al
        jz      .send
        mov     si, text_cursor_show
.send:
        call    terminal_string
.place:
        mov     al, [es:BDA_ACTIVE_PAGE]
        call    cursor_of_page
        jmp     terminal_goto
.ret:
        ret

; DH, DL = row, column: moves the terminal's cursor there unless it is
; (a carriage return does for the start of its own row).
terminal_goto:
        cmp     dh, 24
        ja      .ret
        cmp     dl, 79
        ja      .ret
        cmp     dh, [term_row]
        jne     .move
        cmp     dl, [term_col]
        je      .ret
        or      dl, dl
        jnz     .move
        mov     [term_col], dl
        mov     al, 0x0D
        host_console_byte
        ret
.move:
        mov     [term_row], dh
        mov     [term_col], dl
        mov     si, text_csi
        call    terminal_string
        mov     al, dh
        inc     al
        call    terminal_decimal
        mov     al, ';'
        host_console_byte
        mov     al, dl
        inc     al
        call    terminal_decimal
        mov     al, 'H'
        host_console_byte
.ret:
        ret

; AL = attribute: selects its colours unless they are in force. Bits 0-2
; foreground, 3 bright, 4-6 background, 7 blink; the PC's colour order
; differs from the terminal's.
terminal_attr:
        xor     ah, ah
        cmp     ax, [term_attr]
        je      .ret
        mov     [term_attr], ax
        push    bx
        mov     bl, al
        mov     si, text_sgr_start
        call    terminal_string
        mov     al, bl
        and     al, 7
        mov     bh, '3'
        test    bl, 8
        jz      .normal
        mov     bh, '9'
.normal:
        xchg    al, bh
        host_console_byte
        mov     al, bh
        call    ansi_colour_digit
        mov     al, ';'
        host_console_byte
        mov     al, '4'
        host_console_byte
        mov     al, bl
        shr     al, 1
        shr     al, 1
        shr     al, 1
        shr     al, 1
        and     al, 7
        call    ansi_colour_digit
        test    bl, 0x80
        jz      .end
        mov     al, ';'
        host_console_byte
        mov     al, '5'
        host_console_byte
.end:
        mov     al, 'm'
        host_console_byte
        pop     bx
.ret:
        ret

; AL = PC colour 0-7 -> its ANSI digit sent.
ansi_colour_digit:
        push    bx
        mov     bx, pc_to_ansi_colour
        cs xlatb
        host_console_byte
        pop     bx
        ret

;                        black blue green cyan red magenta brown grey
pc_to_ansi_colour:  db   '0',  '4', '2',  '6', '1', '5',   '3',  '7'

; AL = CP437 character: its UTF-8 form is sent; the terminal's cursor moves
; one to the right (after the last column its column is not known: the
; terminal may wait to wrap).
terminal_char:
        call    send_utf8
        inc     byte [term_col]
        cmp     byte [term_col], 80
        jb      .ret
        mov     byte [term_col], 0xFF
.ret:
        ret

; SI = zero-terminated string in this segment, sent as it is.
terminal_string:
        push    ax
.next:
        lodsb
        or      al, al
        jz      .end
        host_console_byte
        jmp     .next
.end:
        pop     ax
        ret

; AL = 0-99, sent in decimal.
terminal_decimal:
        aam
        or      ah, ah
        jz      .ones
        xchg    al, ah
        add     al, '0'
        host_console_byte
        mov     al, ah
.ones:
        add     al, '0'
        host_console_byte
        ret

; The terminal after a run: colours reset, cursor shown, on a fresh line
; below what the screen shows.
terminal_power_off:
        push    cs
        pop     ds
        mov     si, text_power_off
        call    terminal_string
        mov     es, [bda_segment_word]
        mov     al, [es:BDA_ACTIVE_PAGE]
        call    cursor_of_page
        ; the lowest row that is not blank, or the cursor's if lower
        mov     bx, 24
.row:
        cmp     bl, dh
        jbe     .found
        mov     al, 160
        mul     bl
        mov     si, ax
        add     si, shadow_screen
        mov     cx, 80
.cell:
        lodsw
        cmp     al, ' '
        jne     .found
        loop    .cell
        dec     bx
        jmp     .row
.found:
        mov     dh, bl
        xor     dl, dl
        mov     byte [term_row], 0xFF
        call    terminal_goto
        mov     al, 0x0D
        host_console_byte
        mov     al, 0x0A
        host_console_byte
        ret

text_csi:               db 0x1B, '[', 0
text_sgr_start:         db 0x1B, '[0;', 0
text_erase_screen:      db 0x1B, '[2J', 0
text_reset_region:      db 0x1B, '[r', 0
text_reset_terminal:    db 0x1B, '[r', 0x1B, '[?25h', 0
text_cursor_hide:       db 0x1B, '[?25l', 0
text_cursor_show:       db 0x1B, '[?25h', 0
text_power_off:         db 0x1B, '[0m', 0x1B, '[?25h', 0
