; Reports what it finds on its disks, then ends the run:
;   size=CCCCAAAA  the hard disk's sectors as the machine gave them in CX:AX
;   r=R bytes      floppy sector 0: result and its first four bytes
;   w=R            a write of 512 bytes of 0x5A to floppy sector 1
;   h=R bytes      hard disk sector 0
;   f=R bytes      hard disk sector 0x00800000 (byte 4 GiB)
; A result R is AL, and for a short transfer (CF = 1) "!" and the reason
; in DH.
%include "guest.inc"

power_on:
        mov     bx, cs
        mov     ds, bx
        mov     bx, 0x9000
        mov     ss, bx
        mov     sp, 0xFFFE
        push    ax
        mov     si, text_size
        call    put_string
        mov     ax, cx
        call    put_hex16
        pop     ax
        call    put_hex16

        mov     si, text_read
        mov     dl, 1
        xor     bp, bp
        xor     di, di
        call    read_and_show

        mov     si, text_write
        call    put_string
        mov     ax, 0x2000
        mov     es, ax
        xor     di, di
        mov     cx, 512
.fill:  mov     byte [es:di], 0x5A
        inc     di
        loop    .fill
        xor     bx, bx
        mov     dl, 1
        mov     bp, 1
        xor     si, si
        mov     ax, 512
        host_service 3
        call    put_result

        mov     si, text_hard
        mov     dl, 0
        xor     bp, bp
        xor     di, di
        call    read_and_show

        mov     si, text_far
        mov     dl, 0
        xor     bp, bp
        mov     di, 0x0080
        call    read_and_show

        mov     si, text_end
        call    put_string
        jmp     0x0000:0x0000

; Prints the label at SI, reads 512 bytes of slot DL at sector DI:BP to
; 1000:0000 and prints AL and the first four bytes.
read_and_show:
        call    put_string
        mov     ax, 0x1000
        mov     es, ax
        xor     bx, bx
        mov     word [es:0], 0xEEEE
        mov     word [es:2], 0xEEEE
        mov     si, di
        mov     ax, 512
        host_service 2
        call    put_result
        mov     al, ' '
        call    put_char
        xor     di, di
        mov     cx, 4
        call    put_bytes
        ret

; AL, and when CF is set "!" and DH.
put_result:
        pushf
        call    put_hex8
        popf
        jnc     .done
        mov     al, '!'
        call    put_char
        mov     al, dh
        call    put_hex8
.done:  ret

text_size:  db "size=", 0
text_read:  db " r=", 0
text_write: db " w=", 0
text_hard:  db " h=", 0
text_far:   db " f=", 0
text_end:   db 13, 10, 0
