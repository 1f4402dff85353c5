; A master boot record: moves itself out of the way, loads the first sector
; of the active partition to 0000:7C00 and runs it with DL = the drive and
; DS:SI at the partition's entry, as partition boot sectors expect.
        cpu     8086
        bits    16
        org     0x0600

PARTITION_TABLE equ 0x07BE

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7C00
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, 0x7C00              ; copy to 0000:0600
        mov     di, 0x0600
        mov     cx, 256
        rep     movsw
        jmp     0x0000:relocated
relocated:
        mov     si, PARTITION_TABLE
        mov     cx, 4
.find:
        test    byte [si], 0x80
        jnz     .found
        add     si, 16
        loop    .find
        mov     si, text_no_partition
        jmp     fail
.found:
        mov     [drive], dl
        mov     di, 3                   ; tries
.read:
        mov     dl, [drive]
        mov     dh, [si + 1]            ; head
        mov     cx, [si + 2]            ; sector, cylinder
        mov     bx, 0x7C00
        mov     ax, 0x0201
        push    si
        int     0x13
        pop     si
        jnc     .loaded
        xor     ah, ah
        int     0x13                    ; reset and try again
        dec     di
        jnz     .read
        mov     si, text_read_error
        jmp     fail
.loaded:
        cmp     word [0x7DFE], 0xAA55
        mov     bp, si
        mov     si, text_no_system
        jne     fail
        mov     si, bp
        mov     dl, [drive]
        jmp     0x0000:0x7C00

; SI = message: shown, then the machine waits.
fail:
        lodsb
        or      al, al
        jz      .halt
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        jmp     fail
.halt:
        sti
        hlt
        jmp     .halt

drive:                  db 0x80
text_no_partition:      db 'No active partition', 13, 10, 0
text_read_error:        db 'Error reading the partition', 13, 10, 0
text_no_system:         db 'The partition is not bootable', 13, 10, 0

        times 446 - ($ - $$) db 0       ; the partition table follows
