; Disk transfers at and beyond the ends of the images, for a floppy image of
; 2880 sectors and no hard disk. Prints, for each request of the table,
; AX as four hexadecimal digits and, when CF says the transfer fell short,
; "!" and the reason in DH; then ends the run.
%include "guest.inc"

FLOPPY_SECTORS equ 2880

power_on:
        mov     ax, cs
        mov     ds, ax
        mov     ax, 0x9000
        mov     ss, ax
        mov     sp, 0xFFFE
        ; what the writes take: 0x5A bytes
        mov     ax, 0x2000
        mov     es, ax
        xor     di, di
        mov     cx, 1024
        mov     al, 0x5A
        rep     stosb
        mov     di, requests
.next:
        cmp     di, requests_end
        je      .done
        mov     dl, [di + 1]
        mov     si, [di + 2]
        mov     bp, [di + 4]
        mov     ax, [di + 6]
        mov     bx, 0x2000
        mov     es, bx
        xor     bx, bx
        cmp     byte [di], 3
        je      .write
        mov     bx, 0x3000
        mov     es, bx
        xor     bx, bx
        host_service 2
        jmp     .show
.write:
        host_service 3
.show:
        pushf
        call    put_hex16
        popf
        jnc     .whole
        mov     al, '!'
        call    put_char
        mov     al, dh
        call    put_hex8
.whole:
        mov     al, ' '
        call    put_char
        add     di, 8
        jmp     .next
.done:
        mov     al, 13
        call    put_char
        mov     al, 10
        call    put_char
        jmp     0x0000:0x0000

; function, slot, sector high, sector low, bytes
%macro request 5
        db      %1, %2
        dw      %3, %4, %5
%endmacro
requests:
        request 3, 1, 0, 100, 512                       ; a write well inside the image
        request 3, 1, 0xFFFF, 0xFFFF, 512               ; write at the last sector a position can name
        request 3, 1, 0, FLOPPY_SECTORS - 1, 1024       ; write across the end
        request 2, 1, 0, FLOPPY_SECTORS - 1, 1024       ; read across the end
        request 2, 1, 0, FLOPPY_SECTORS, 512            ; read just past the end
        request 3, 1, 0, FLOPPY_SECTORS, 0              ; a write of nothing past the end
        request 2, 2, 0, 0, 512                         ; the BIOS image reads like a disk
        request 3, 2, 0, 0, 512                         ; but takes no writes
        request 2, 0, 0, 0, 512                         ; no hard disk
        request 2, 3, 0, 0, 512                         ; no such slot
requests_end:
