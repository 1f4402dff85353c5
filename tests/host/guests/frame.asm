; Draws a test picture on both pages of the 720x348 frame and turns the
; display on. Keys (vector 7) drive it: 'p' flips the page bit, 'c' turns
; the display off, 'o' on again, 'q' ends the run. Three timer ticks after
; the start and after each key it prints "ok N" (N counts the keys), so the
; window has been drawn by then.
%include "guest.inc"

%define PAGE_0  0x0000                  ; offsets in segment B000
%define PAGE_1  0x8000
%define ROW(r)  (0x2000 * ((r) % 4) + 90 * ((r) / 4))

power_on:
        cli
        mov     ax, cs
        mov     ds, ax
        mov     ax, 0x9000
        mov     ss, ax
        mov     sp, 0xFFFE
        mov     ax, 0xB000
        mov     es, ax
        mov     byte [es:PAGE_0 + ROW(0)], 0x80         ; pixel (0, 0)
        mov     byte [es:PAGE_0 + ROW(1)], 0x01         ; pixel (1, 7)
        mov     byte [es:PAGE_0 + ROW(4)], 0xFF         ; row 4, pixels 0-7
        mov     byte [es:PAGE_0 + ROW(347) + 89], 0x01  ; pixel (347, 719)
        mov     di, PAGE_0 + ROW(100)                   ; row 100, every pixel
        mov     al, 0xFF
        call    fill_row
        mov     byte [es:PAGE_1 + ROW(0)], 0xC0         ; pixels (0, 0) and (0, 1)
        mov     byte [es:PAGE_1 + ROW(347) + 89], 0x03  ; pixels (347, 718) and (347, 719)
        mov     di, PAGE_1 + ROW(201)                   ; row 201, every other pixel
        mov     al, 0xAA
        call    fill_row

        xor     ax, ax
        mov     es, ax
        set_vector 8, on_timer
        set_vector 7, on_key
        mov     dx, 0x03B8
        mov     al, 0
        out     dx, al
        mov     al, 1
        out     0x00, al
        sti
.idle:  jmp     .idle

; 90 bytes of AL at ES:DI.
fill_row:
        mov     cx, 90
.next:  mov     [es:di], al
        inc     di
        loop    .next
        ret

on_key:
        push    ax
        push    dx
        mov     al, [es:0x4A6]
        cmp     al, 'q'
        jne     .not_quit
        jmp     0x0000:0x0000
.not_quit:
        cmp     al, 'p'
        jne     .not_page
        xor     byte [page_bits], 0x80
        mov     al, [page_bits]
        mov     dx, 0x03B8
        out     dx, al
.not_page:
        cmp     al, 'c'
        jne     .not_close
        mov     al, 0
        out     0x00, al
.not_close:
        cmp     al, 'o'
        jne     .not_open
        mov     al, 1
        out     0x00, al
.not_open:
        inc     byte [changes]
        mov     byte [ticks_since_change], 0
        pop     dx
        pop     ax
        iret

on_timer:
        push    ax
        push    si
        inc     byte [ticks_since_change]
        cmp     byte [ticks_since_change], 3
        jne     .done
        mov     si, text_ok
        call    put_string
        mov     al, [changes]
        call    put_hex8
        mov     al, 13
        call    put_char
        mov     al, 10
        call    put_char
.done:  pop     si
        pop     ax
        iret

page_bits:          db 0
changes:            db 0
ticks_since_change: db 0
text_ok:            db "ok ", 0
