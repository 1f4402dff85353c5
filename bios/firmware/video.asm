; INT 10h: an 80x25 text screen kept in guest memory as on a colour adapter
; (mode 3 at B800; mode 7 at B000 is accepted too). What the screen shows
; reaches the host through a renderer, the one place where the two images
; differ: terminal.asm paints it on the host terminal, stream.asm writes it
; as a plain character stream. Both keep a shadow of what the host has
; been given, so that only changes are sent, and the timer compares the
; screen with it, so that programs that write video memory directly reach
; the host too.
;
; The renderer's entry points, called here and by the timer:
;   render_mode_set         a mode was set (the screen cleared unless bit 7
;                           of the mode asked to keep it)
;   render_page             another page was made active
;   render_cursor           the cursor moved or changed its shape
;   render_cells            AX = first cell, CX = count: written by 09h/0Ah
;   render_teletype_char    AL = character, CX = its cell, DX = its row and
;                           column, DI = its offset: written by the teletype
;   render_teletype_control AL = CR, LF, BS or BEL, before the teletype acts
;   render_before_change    the firmware is about to move or erase the
;                           screen itself (a scroll, a mode set)
;   render_scroll           after a scroll of the scroll_* window
;   render_cell             DH, DL = row, column, AX = a cell that changed,
;                           BX = what the shadow held (update_cells)
;   render_refresh          the timer's look at video memory
;   render_text_resumed     the Hercules card is back in text
;   render_power_off        the run is about to end

bda_segment_word:       dw BDA_SEGMENT

TEXT_ATTRIBUTE          equ 0x07
BLANK_CELL              equ 0x0720

int10_video:
        ENTER_PRIVATE_STACK
        SAVE_REGISTERS
        push    cs
        pop     ds
        cld
        mov     word [empty_polls], 0   ; a guest that shows something is busy
        mov     si, ax
        mov     al, ah
        xor     ah, ah
        cmp     al, VIDEO_FUNCTIONS
        jae     .done
        shl     ax, 1
        xchg    ax, si
        call    [video_functions + si]
.done:
        RESTORE_REGISTERS
        LEAVE_PRIVATE_STACK
        iret

video_functions:
        dw video_set_mode               ; 00h
        dw video_set_cursor_shape       ; 01h
        dw video_set_cursor             ; 02h
        dw video_get_cursor             ; 03h
        dw video_light_pen              ; 04h
        dw video_select_page            ; 05h
        dw video_scroll_up              ; 06h
        dw video_scroll_down            ; 07h
        dw video_read_cell              ; 08h
        dw video_write_char_attr        ; 09h
        dw video_write_char             ; 0Ah
        dw video_nothing                ; 0Bh palette
        dw video_nothing                ; 0Ch pixel
        dw video_nothing                ; 0Dh pixel
        dw video_teletype               ; 0Eh
        dw video_get_mode               ; 0Fh
        dw video_nothing                ; 10h EGA palette
        dw video_nothing                ; 11h EGA fonts
        dw video_nothing                ; 12h EGA information: BL stays 10h, no EGA
        dw video_write_string           ; 13h
VIDEO_FUNCTIONS equ ($ - video_functions) / 2
; Everything above 13h, the VGA display combination 1Ah included, leaves the
; registers alone: AL stays unequal to 1Ah, which says "no VGA".

video_nothing:
        ret

video_light_pen:
        mov     byte [bp + R_AH], 0     ; not triggered
        ret

; --- mode -----------------------------------------------------------------

; AL = mode; bit 7 keeps the screen's contents. Modes 0-3 are all the
; 80x25 colour text mode 3, mode 7 is the monochrome one; others are not
; offered and change nothing.
video_set_mode:
        push    ax
        call    render_before_change    ; (the screen as it was, page and all)
        pop     ax
        mov     [mode_request], al
        and     al, 0x7F
        cmp     al, 3
        jbe     .colour
        cmp     al, 7
        jne     .ret
        mov     bx, 0xB000
        mov     cx, 0x0B0C              ; cursor lines 11-12
        mov     dx, 0x03B4
        mov     si, 0x0030              ; equipment: monochrome 80x25
        mov     ah, 14                  ; character height
        jmp     .set
.colour:
        mov     al, 3
        mov     bx, 0xB800
        mov     cx, 0x0607
        mov     dx, 0x03D4
        mov     si, 0x0020              ; equipment: colour 80x25
        mov     ah, 8
.set:
        mov     [video_segment], bx
        mov     es, [bda_segment_word]
        mov     [es:BDA_VIDEO_MODE], al
        mov     [es:BDA_CHAR_HEIGHT], ah
        mov     byte [es:BDA_CHAR_HEIGHT + 1], 0
        mov     word [es:BDA_COLUMNS], 80
        mov     word [es:BDA_PAGE_SIZE], 0x1000
        mov     word [es:BDA_PAGE_START], 0
        mov     [es:BDA_CURSOR_SHAPE], cx
        mov     byte [es:BDA_ACTIVE_PAGE], 0
        mov     [es:BDA_CRTC_PORT], dx
        mov     byte [es:BDA_MODE_SELECT], 0x29
        mov     byte [es:BDA_PALETTE], 0x30
        mov     byte [es:BDA_ROWS_MINUS_1], 24
        and     word [es:BDA_EQUIPMENT], 0xFFCF
        or      [es:BDA_EQUIPMENT], si
        mov     di, BDA_CURSOR_POS
        mov     cx, 8
        xor     ax, ax
        rep     stosw
        test    byte [mode_request], 0x80
        jnz     .keep
        mov     es, bx
        xor     di, di
        mov     cx, 0x4000              ; all pages of the colour card
        cmp     bx, 0xB800
        je      .clear
        mov     cx, 0x0800              ; the monochrome card's 4 KiB
.clear:
        mov     ax, BLANK_CELL
        rep     stosw
.keep:
        call    render_mode_set
.ret:
        ret

video_get_mode:
        mov     es, [bda_segment_word]
        mov     al, [es:BDA_VIDEO_MODE]
        mov     ah, 80
        mov     [bp + R_AX], ax
        mov     al, [es:BDA_ACTIVE_PAGE]
        mov     [bp + R_BH], al
        ret

; AL = page: 0-7 on the colour card, 0 on the monochrome one.
video_select_page:
        call    clamp_page
        mov     es, [bda_segment_word]
        mov     [es:BDA_ACTIVE_PAGE], al
        mov     ah, 0x10
        mul     ah
        xchg    al, ah                  ; page * 1000h
        mov     [es:BDA_PAGE_START], ax
        jmp     render_page

; AL = page asked for -> AL = a page that exists.
clamp_page:
        and     al, 7
        cmp     word [video_segment], 0xB800
        je      .ok
        xor     al, al
.ok:
        ret

; AL = page -> BX = offset of the page in video memory.
page_offset:
        call    clamp_page
        xor     bx, bx
        mov     bh, al
        shl     bh, 1
        shl     bh, 1
        shl     bh, 1
        shl     bh, 1                   ; page * 1000h
        ret

; -> AL = the active page, BX = its offset.
active_page:
        push    es
        mov     es, [bda_segment_word]
        mov     al, [es:BDA_ACTIVE_PAGE]
        pop     es
        jmp     page_offset

; --- cursor ---------------------------------------------------------------

; CH = start line (bit 5: hidden), CL = end line.
video_set_cursor_shape:
        mov     es, [bda_segment_word]
        mov     [es:BDA_CURSOR_SHAPE], cx
        jmp     render_cursor

; BH = page, DH = row, DL = column.
video_set_cursor:
        mov     al, bh
        call    clamp_page
        mov     bl, al
        xor     bh, bh
        shl     bx, 1
        mov     es, [bda_segment_word]
        mov     [es:BDA_CURSOR_POS + bx], dx
        jmp     render_cursor

; BH = page -> DH, DL = row, column; CH, CL = cursor shape.
video_get_cursor:
        mov     al, bh
        call    cursor_of_page
        mov     [bp + R_DX], dx
        mov     ax, [es:BDA_CURSOR_SHAPE]
        mov     [bp + R_CX], ax
        ret

; AL = page -> DX = its cursor, SI = the address of that word in the data
; area, ES = data area segment.
cursor_of_page:
        call    clamp_page
        xor     ah, ah
        shl     ax, 1
        add     ax, BDA_CURSOR_POS
        mov     si, ax
        mov     es, [bda_segment_word]
        mov     dx, [es:si]
        ret

; DH, DL = row, column; BX = page offset -> DI = the cell's offset in video
; memory, AX = the cell's index on the screen (0-1999).
cell_address:
        mov     al, 80
        mul     dh
        add     al, dl
        adc     ah, 0
        mov     di, ax
        shl     di, 1
        add     di, bx
        ret

; --- reading and writing characters ---------------------------------------

; BH = page -> AL = character, AH = attribute at its cursor.
video_read_cell:
        mov     al, bh
        call    cursor_of_page
        call    page_offset_of_al_again
        call    cell_address
        mov     es, [video_segment]
        mov     ax, [es:di]
        mov     [bp + R_AX], ax
        ret

; After cursor_of_page: BX = the offset of the page that AL named.
page_offset_of_al_again:
        mov     al, [bp + R_BH]
        jmp     page_offset

; AL = character, BL = attribute, BH = page, CX = count: written from the
; cursor on, without moving it; the count stops at the end of the page.
video_write_char_attr:
        mov     ah, bl
        mov     dx, 0xFFFF              ; mask: replace the attribute too
        jmp     write_chars

; AL = character, BH = page, CX = count; the attributes stay.
video_write_char:
        mov     dx, 0x00FF
write_chars:
        mov     [write_mask], dx
        mov     [write_cell], ax
        mov     al, bh
        call    cursor_of_page
        call    page_offset_of_al_again
        call    cell_address            ; DI = first cell, AX = its index
        mov     [write_first], ax
        mov     dx, 2000
        sub     dx, ax                  ; cells left on the page
        mov     cx, [bp + R_CX]
        cmp     cx, dx
        jbe     .count_ok
        mov     cx, dx
.count_ok:
        mov     [write_count], cx
        jcxz    .ret
        mov     es, [video_segment]
        mov     dx, [write_mask]
        mov     si, [write_cell]
        and     si, dx
        not     dx
.write:
        mov     ax, [es:di]
        and     ax, dx
        or      ax, si
        stosw
        loop    .write
        mov     al, [bp + R_BH]
        call    clamp_page
        mov     es, [bda_segment_word]
        cmp     al, [es:BDA_ACTIVE_PAGE]
        jne     .ret
        mov     ax, [write_first]
        mov     cx, [write_count]
        call    render_cells
.ret:
        ret

; --- teletype -------------------------------------------------------------

; AL = character. Writes at the active page's cursor and moves it; CR, LF,
; backspace and bell act; the screen scrolls at the bottom, the new line
; taking the attribute of the cell at the cursor.
video_teletype:
        mov     byte [tty_use_attr], 0
        call    teletype
        jmp     render_cursor

; AL = character; with tty_use_attr set, tty_attr is written with it.
teletype:
        push    ax
        call    active_page             ; AL = page, BX = offset
        call    cursor_of_page          ; DX = cursor, ES:SI = its word
        pop     ax
        cmp     al, 0x0D
        je      .carriage_return
        cmp     al, 0x0A
        je      .line_feed
        cmp     al, 0x08
        je      .backspace
        cmp     al, 0x07
        je      .bell
        push    ax
        call    cell_address            ; DI = cell, AX = index
        mov     cx, ax
        pop     ax
        push    es
        mov     es, [video_segment]
        cmp     byte [tty_use_attr], 0
        je      .char_only
        mov     ah, [tty_attr]
        mov     [es:di], ax
        jmp     .written
.char_only:
        mov     [es:di], al
.written:
        pop     es
        push    bx
        push    dx
        push    si
        push    es
        call    render_teletype_char
        pop     es
        pop     si
        pop     dx
        pop     bx
        inc     dl
        cmp     dl, 80
        jb      .store
        xor     dl, dl
        jmp     .next_line
.carriage_return:
        call    render_teletype_control
        xor     dl, dl
        jmp     .store
.backspace:
        call    render_teletype_control
        or      dl, dl
        jz      .store
        dec     dl
        jmp     .store
.bell:
        jmp     render_teletype_control
.line_feed:
        call    render_teletype_control
.next_line:
        cmp     dh, 24
        jae     .scroll
        inc     dh
.store:
        mov     [es:si], dx
        ret
.scroll:
        mov     dh, 24
        mov     [es:si], dx
        ; the attribute of the cell at the cursor fills the new line
        call    cell_address
        push    es
        mov     es, [video_segment]
        mov     ah, [es:di + 1]
        pop     es
        mov     [scroll_attr], ah
        mov     word [scroll_top_left], 0x0000
        mov     word [scroll_bottom_right], 0x184F
        mov     byte [scroll_lines], 1
        mov     byte [scroll_down], 0
        jmp     scroll_window

; AL = mode (bit 0: move the cursor, bit 1: character and attribute pairs),
; BL = attribute, BH = page (the active one is used), CX = length,
; DH, DL = position, ES:BP = the string.
video_write_string:
        call    active_page
        call    cursor_of_page          ; DX = cursor, ES:SI = its word
        push    dx                      ; the cursor to restore
        push    si
        mov     dx, [bp + R_DX]
        mov     [es:si], dx
        mov     si, [bp + R_BP]
        mov     cx, [bp + R_CX]
        jcxz    .end
.next:
        push    cx
        push    si
        mov     es, [bp + R_ES]
        mov     al, [es:si]
        mov     ah, [bp + R_BL]
        test    byte [bp + R_AL], 2
        jz      .attr
        mov     ah, [es:si + 1]
.attr:
        mov     [tty_attr], ah
        mov     byte [tty_use_attr], 1
        call    teletype
        pop     si
        pop     cx
        inc     si
        test    byte [bp + R_AL], 2
        jz      .step
        inc     si
.step:
        loop    .next
.end:
        pop     si
        pop     dx
        test    byte [bp + R_AL], 1
        jnz     .moved
        mov     es, [bda_segment_word]
        mov     [es:si], dx
.moved:
        jmp     render_cursor

; --- scrolling ------------------------------------------------------------

; AL = lines (0: clear), BH = attribute of the new lines, CH, CL = top left,
; DH, DL = bottom right; on the active page.
video_scroll_up:
        mov     byte [scroll_down], 0
        jmp     scroll_request
video_scroll_down:
        mov     byte [scroll_down], 1
scroll_request:
        mov     [scroll_attr], bh
        mov     [scroll_lines], al
        cmp     dh, 24
        jbe     .bottom_ok
        mov     dh, 24
.bottom_ok:
        cmp     dl, 79
        jbe     .right_ok
        mov     dl, 79
.right_ok:
        cmp     ch, dh
        ja      .ret
        cmp     cl, dl
        ja      .ret
        mov     [scroll_top_left], cx
        mov     [scroll_bottom_right], dx
        jmp     scroll_window
.ret:
        ret

; Scrolls the window that the scroll_* variables describe on the active
; page, in video memory and on the terminal.
scroll_window:
        ; normalise the count: 0 or more than the height clears the window
        mov     al, [scroll_bottom_right + 1]
        sub     al, [scroll_top_left + 1]
        inc     al
        mov     [scroll_height], al
        mov     ah, [scroll_lines]
        or      ah, ah
        jz      .clear
        cmp     ah, al
        jbe     .count_ok
.clear:
        mov     [scroll_lines], al
.count_ok:
        call    render_before_change
        call    active_page
        mov     es, [video_segment]
        mov     di, bx
        call    scroll_area
        jmp     render_scroll

; Moves the window of the scroll_* variables in the 80x25 cell array at
; ES:DI and blanks the lines it leaves.
scroll_area:
        push    ds
        push    bp
        mov     al, [scroll_bottom_right]
        sub     al, [scroll_top_left]
        inc     al
        xor     ah, ah
        mov     dx, ax                  ; DX = width in cells
        mov     bx, 160                 ; row step
        mov     al, [scroll_top_left + 1]
        cmp     byte [scroll_down], 0
        je      .start
        mov     al, [scroll_bottom_right + 1]
        neg     bx
.start:
        mov     ah, 80
        mul     ah
        add     al, [scroll_top_left]
        adc     ah, 0
        shl     ax, 1
        add     di, ax                  ; DI = first destination row
        mov     al, [scroll_lines]
        xor     ah, ah
        mov     cx, ax
        mov     bp, ax                  ; BP = rows to blank
        push    dx
        imul    bx                      ; lines * step
        pop     dx
        mov     si, di
        add     si, ax                  ; SI = first source row
        mov     al, [scroll_height]
        xor     ah, ah
        sub     ax, bp
        mov     cx, ax                  ; CX = rows to move
        mov     ah, [scroll_attr]
        mov     al, ' '
        push    ax
        push    es
        pop     ds
        jcxz    .blank
.move:
        push    cx
        push    si
        push    di
        mov     cx, dx
        rep     movsw
        pop     di
        pop     si
        pop     cx
        add     si, bx
        add     di, bx
        loop    .move
.blank:
        pop     ax
        mov     cx, bp
.blank_row:
        push    cx
        push    di
        mov     cx, dx
        rep     stosw
        pop     di
        pop     cx
        add     di, bx
        loop    .blank_row
        pop     bp
        pop     ds
        ret

; AX = first cell index, CX = count (within the page): each cell of the
; active page that differs from the shadow is copied to it and handed to
; the host's renderer (render_cell: DH, DL = row, column, AX = the cell,
; BX = what the shadow held).
update_cells:
        cmp     byte [text_suspended], 0
        jne     .ret
        jcxz    .ret
        push    bp
        mov     si, ax
        shl     si, 1
        push    si
        call    active_page             ; BX = page offset
        pop     si
        mov     di, si
        add     di, bx
        add     si, shadow_screen
        mov     es, [video_segment]
.compare:
        repe    cmpsw                   ; DS:SI shadow, ES:DI screen
        je      .done
        mov     bx, [si - 2]
        mov     ax, [es:di - 2]
        mov     [si - 2], ax
        push    cx
        push    si
        push    di
        push    es
        push    ax
        lea     ax, [si - 2 - shadow_screen]
        shr     ax, 1
        mov     dl, 80
        div     dl
        mov     dh, al                  ; row
        mov     dl, ah                  ; column
        pop     ax
        call    render_cell
        pop     es
        pop     di
        pop     si
        pop     cx
        or      cx, cx
        jnz     .compare
.done:
        pop     bp
.ret:
        ret

; The shadow filled with shadow_fill.
shadow_fill_all:
        push    cs
        pop     es
        mov     di, shadow_screen
        mov     cx, 80 * 25
        mov     ax, [shadow_fill]
        rep     stosw
        ret

; AL = a code page 437 character: the host is sent the UTF-8 of what the
; PC's font shows for it. Keeps the registers but AX.
send_utf8:
        push    bx
        xor     ah, ah
        mov     bx, ax
        shl     bx, 1
        mov     ax, [cp437_unicode + bx]
        cmp     ax, 0x80
        jb      .one
        mov     bx, ax
        cmp     ax, 0x800
        jb      .two
        mov     al, ah
        shr     al, 1
        shr     al, 1
        shr     al, 1
        shr     al, 1
        or      al, 0xE0
        host_console_byte
        mov     ax, bx
        shl     ax, 1
        shl     ax, 1                   ; bits 6-11 to AH
        mov     al, ah
        and     al, 0x3F
        or      al, 0x80
        host_console_byte
        jmp     .last
.two:
        shl     ax, 1
        shl     ax, 1
        mov     al, ah
        or      al, 0xC0
        host_console_byte
.last:
        mov     al, bl
        and     al, 0x3F
        or      al, 0x80
.one:
        host_console_byte
        pop     bx
        ret

%include "firmware/cp437.inc"             ; (the keyboard reads it too)

; At power-on: mode 3, the screen cleared (on the terminal too).
video_init:
        mov     word [video_segment], 0xB800
        mov     ax, 0x0003
        int     10h
        ret
