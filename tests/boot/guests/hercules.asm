; Draws a white block of 360x100 pixels at the top left of a Hercules
; graphics page, switches the card to graphics for about three seconds,
; then back to text for about two, and powers off.
%include "guest.inc"

main:
        mov     ax, 0xB000
        mov     es, ax
        xor     bx, bx                  ; row
.row:
        ; row r: bank r mod 4 at 2000h each, 90 bytes per row within it
        mov     ax, bx
        and     ax, 3
        mov     cl, 13
        shl     ax, cl
        mov     di, ax
        mov     ax, bx
        shr     ax, 1
        shr     ax, 1
        mov     dx, 90
        mul     dx
        add     di, ax
        mov     cx, 45                  ; 360 pixels
        mov     al, 0xFF
        rep     stosb
        inc     bx
        cmp     bx, 100
        jb      .row
        mov     dx, 0x03B8
        mov     al, 0x0A                ; graphics, video on, page 0
        out     dx, al
        mov     cx, 54
        call    wait_ticks
        mov     dx, 0x03B8
        mov     al, 0x08                ; text
        out     dx, al
        mov     cx, 36
        call    wait_ticks
        jmp     power_off

; CX = BIOS ticks to wait.
wait_ticks:
        xor     ax, ax
        mov     es, ax
.tick:
        mov     ax, [es:0x046C]
.same:
        cmp     ax, [es:0x046C]
        je      .same
        loop    .tick
        ret

%include "end.inc"
