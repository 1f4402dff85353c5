; INT 13h: the floppy image as drive 00h, the hard disk image as drive 80h.
;
; A floppy's geometry comes from its size, which one-byte reads find (a read
; of one byte moves one byte while the image reaches that far); the hard
; disk has 16 heads and 63 sectors a track, with as many cylinders as its
; size (given at power-on in AX:CX) holds, at most 1024. Requests outside
; an image fail with "sector not found" and never extend it.

DISK_OK                 equ 0x00
DISK_BAD_COMMAND        equ 0x01
DISK_WRITE_PROTECTED    equ 0x03
DISK_SECTOR_NOT_FOUND   equ 0x04
DISK_BOUNDARY           equ 0x09
DISK_CONTROLLER_FAILURE equ 0x20
DISK_NOT_READY          equ 0x80

HD_HEADS                equ 16
HD_SECTORS              equ 63
HD_MAX_CYLINDERS        equ 1024
HD_MAX_SECTORS_HI       equ 0x40        ; 2 GiB: beyond, positions fail
CHUNK_SECTORS           equ 64          ; 32 KiB per host transfer

; What INT 13h answers when a host transfer falls short, by the reason the
; host gives in DH: the range runs past the image's end, the image takes no
; writes, the host's read or write failed (DOS: "General failure"), no image.
host_fault_status:
        db      DISK_SECTOR_NOT_FOUND
        db      DISK_WRITE_PROTECTED
        db      DISK_CONTROLLER_FAILURE
        db      DISK_NOT_READY
HOST_FAULTS equ $ - host_fault_status

; Floppy formats by size: sectors, cylinders, heads, sectors per track and
; the drive type that INT 13h 08h reports.
floppy_formats:
        dw  320,  40
        db  1,  8, 1, 0                 ; 160K
        dw  360,  40
        db  1,  9, 1, 0                 ; 180K
        dw  640,  40
        db  2,  8, 1, 0                 ; 320K
        dw  720,  40
        db  2,  9, 1, 0                 ; 360K
        dw 1440,  80
        db  2,  9, 3, 0                 ; 720K
        dw 2400,  80
        db  2, 15, 2, 0                 ; 1.2M
        dw 2880,  80
        db  2, 18, 4, 0                 ; 1.44M
        dw 5760,  80
        db  2, 36, 6, 0                 ; 2.88M
FLOPPY_FORMATS equ ($ - floppy_formats) / 8

; --- power-on ---------------------------------------------------------------

disk_init:
        ; the hard disk: present when its size is plausible (a failed open
        ; gives FFFF:FFFF)
        mov     byte [hd_present], 0
        mov     ax, [hd_size_lo]
        mov     dx, [hd_size_hi]
        cmp     dx, HD_MAX_SECTORS_HI
        jae     .hd_done
        mov     cx, ax
        or      cx, dx
        jz      .hd_done
        mov     byte [hd_present], 1
        mov     cx, HD_HEADS * HD_SECTORS
        div     cx
        cmp     ax, HD_MAX_CYLINDERS
        jbe     .cylinders
        mov     ax, HD_MAX_CYLINDERS
.cylinders:
        or      ax, ax
        jnz     .some
        inc     ax                      ; a disk smaller than one cylinder
.some:
        mov     [hd_cylinders], ax
        mov     [fixed_disk_parameter_table], ax
.hd_done:
        mov     es, [bda_segment_word]
        mov     al, [hd_present]
        mov     [es:BDA_HARD_DISKS], al
        call    floppy_probe
        mov     es, [bda_segment_word]
        mov     al, [floppy_present]
        or      [es:BDA_EQUIPMENT], al  ; bit 0: a diskette drive
        mov     al, [floppy_spt]
        mov     [diskette_parameter_table + 4], al
        ret

; BP = sector (below 65536) -> CF = 1 when the floppy image does not reach
; its first byte.
probe_floppy_sector:
        push    si
        push    es
        push    bx
        push    dx
        xor     si, si
        push    cs
        pop     es
        mov     bx, disk_probe_byte
        mov     dl, SLOT_FLOPPY
        mov     ax, 1
        host_disk_read                  ; CF = 1: the byte is not there
        pop     dx
        pop     bx
        pop     es
        pop     si
        ret

floppy_probe:
        mov     byte [floppy_present], 0
        xor     bp, bp
        call    probe_floppy_sector
        jc      .ret
        mov     byte [floppy_present], 1
        ; the last sector: binary search between one that is there (BX) and
        ; one that is not (DX)
        mov     bp, 0xFFFF
        call    probe_floppy_sector
        mov     ax, 0xFFFF
        jnc     .size
        xor     bx, bx
        mov     dx, 0xFFFF
.search:
        mov     ax, dx
        sub     ax, bx
        cmp     ax, 1
        jbe     .found
        shr     ax, 1
        add     ax, bx
        mov     bp, ax
        call    probe_floppy_sector
        mov     ax, bp
        jc      .missing
        mov     bx, ax
        jmp     .search
.missing:
        mov     dx, ax
        jmp     .search
.found:
        mov     ax, dx                  ; sectors = last one + 1
.size:
        mov     [floppy_sectors], ax
        ; a known size
        mov     si, floppy_formats
        mov     cx, FLOPPY_FORMATS
.format:
        cmp     ax, [si]
        je      .take
        add     si, 8
        loop    .format
        ; else the boot sector's own geometry, when it has a sensible one
        call    floppy_geometry_from_boot_sector
        jnc     .ret
        ; else the smallest format that holds it (the largest at most)
        mov     si, floppy_formats
        mov     cx, FLOPPY_FORMATS
.larger:
        cmp     ax, [si]
        jbe     .take
        add     si, 8
        loop    .larger
        sub     si, 8
.take:
        mov     ax, [si + 2]
        mov     [floppy_cylinders], ax
        mov     al, [si + 4]
        mov     [floppy_heads], al
        mov     al, [si + 5]
        mov     [floppy_spt], al
        mov     al, [si + 6]
        mov     [floppy_type], al
.ret:
        ret

; The BIOS parameter block of the floppy's first sector: sectors per track
; (1-63) and heads (1-2). -> CF = 1 when it has none that fits.
floppy_geometry_from_boot_sector:
        push    ax
        push    cs
        pop     es
        mov     bx, raw_ring            ; scratch: no keys at power-on
        xor     bp, bp
        xor     si, si
        mov     dl, SLOT_FLOPPY
        mov     ax, 32
        host_disk_read
        jc      .none
        mov     ax, [raw_ring + 0x18]   ; sectors per track
        mov     cx, [raw_ring + 0x1A]   ; heads
        or      ax, ax
        jz      .none
        cmp     ax, 63
        ja      .none
        or      cx, cx
        jz      .none
        cmp     cx, 2
        ja      .none
        mov     [floppy_spt], al
        mov     [floppy_heads], cl
        mul     cl                      ; sectors per cylinder
        mov     cx, ax
        mov     ax, [floppy_sectors]
        xor     dx, dx
        add     ax, cx
        adc     dx, 0
        sub     ax, 1
        sbb     dx, 0
        div     cx                      ; cylinders, rounded up
        cmp     ax, 255
        jbe     .cylinders
        mov     ax, 255
.cylinders:
        mov     [floppy_cylinders], ax
        mov     al, 4                   ; type by sectors per track
        cmp     byte [floppy_spt], 18
        jae     .type
        mov     al, 2
        cmp     byte [floppy_spt], 15
        jae     .type
        mov     al, 3
        cmp     word [floppy_cylinders], 40
        ja      .type
        mov     al, 1
.type:
        mov     [floppy_type], al
        pop     ax
        clc
        ret
.none:
        pop     ax
        stc
        ret

; --- INT 13h --------------------------------------------------------------------

int13_disk:
        ENTER_PRIVATE_STACK
        SAVE_REGISTERS
        push    cs
        pop     ds
        cld
        mov     byte [result_cf], 0
        mov     word [empty_polls], 0   ; a guest that uses the disk is busy
        cmp     ah, 0x00
        je      disk_reset
        cmp     ah, 0x01
        je      disk_status
        cmp     ah, 0x02
        je      disk_transfer
        cmp     ah, 0x03
        je      disk_transfer
        cmp     ah, 0x04
        je      disk_transfer
        cmp     ah, 0x08
        je      disk_parameters
        cmp     ah, 0x15
        je      disk_type
        cmp     ah, 0x16
        je      disk_change_line
        mov     al, DISK_BAD_COMMAND    ; everything else, 41h included
disk_finish:
        ; AL = status: kept for 01h, returned in AH, CF = 1 unless 0
        mov     es, [bda_segment_word]
        mov     bx, BDA_FLOPPY_STATUS
        test    byte [bp + R_DL], 0x80
        jz      .store
        mov     bx, BDA_DISK_STATUS
.store:
        mov     [es:bx], al
disk_answer:
        mov     [bp + R_AH], al
        or      al, al
        jz      disk_return
        mov     byte [result_cf], 1
disk_return:
        RESTORE_REGISTERS
        LEAVE_PRIVATE_STACK
        jmp     iret_result_cf

disk_reset:
        call    disk_select
        mov     al, DISK_NOT_READY
        jc      disk_finish
        mov     al, DISK_OK
        jmp     disk_finish

disk_status:
        mov     es, [bda_segment_word]
        mov     al, [es:BDA_FLOPPY_STATUS]
        test    dl, 0x80
        jz      disk_answer
        mov     al, [es:BDA_DISK_STATUS]
        jmp     disk_answer

; DL = drive -> the geometry of the request's disk; CF = 1 when there is
; no such drive.
disk_select:
        cmp     dl, 0x00
        je      .floppy
        cmp     dl, 0x80
        je      .hard_disk
.absent:
        stc
        ret
.floppy:
        cmp     byte [floppy_present], 0
        je      .absent
        mov     byte [disk_slot], SLOT_FLOPPY
        mov     al, [floppy_spt]
        mov     [disk_spt], al
        mov     al, [floppy_heads]
        mov     [disk_heads], al
        mov     ax, [floppy_cylinders]
        mov     [disk_cylinders], ax
        mov     ax, [floppy_sectors]
        mov     [disk_total_lo], ax
        mov     word [disk_total_hi], 0
        clc
        ret
.hard_disk:
        cmp     byte [hd_present], 0
        je      .absent
        mov     byte [disk_slot], SLOT_HARD_DISK
        mov     byte [disk_spt], HD_SECTORS
        mov     byte [disk_heads], HD_HEADS
        mov     ax, [hd_cylinders]
        mov     [disk_cylinders], ax
        mov     ax, [hd_size_lo]
        mov     [disk_total_lo], ax
        mov     ax, [hd_size_hi]
        mov     [disk_total_hi], ax
        clc
        ret

; 02h read, 03h write, 04h verify: AL sectors from CH = cylinder (bits 8-9
; in CL bits 6-7), CL = sector (1-based), DH = head, buffer ES:BX.
; -> AL = sectors done. A request that runs past the end of the image does
; the sectors that are there and fails with "sector not found".
disk_transfer:
        mov     [disk_function], ah
        mov     [disk_count], al
        mov     word [disk_done], 0
        mov     word [disk_todo], 0
        call    disk_select
        mov     ah, DISK_NOT_READY
        jc      .fail
        mov     ah, DISK_BAD_COMMAND
        cmp     byte [disk_count], 0
        je      .fail
        ; the sector number from cylinder, head and sector
        mov     ah, DISK_SECTOR_NOT_FOUND
        mov     bl, cl
        and     bl, 0x3F                ; sector
        jz      .fail
        cmp     bl, [disk_spt]
        ja      .fail
        cmp     dh, [disk_heads]
        jae     .fail
        mov     al, cl
        and     ax, 0x00C0
        shl     ax, 1
        shl     ax, 1
        mov     al, ch
        mov     di, ax                  ; cylinder
        mov     ah, DISK_SECTOR_NOT_FOUND
        cmp     di, [disk_cylinders]
        jae     .fail
        mov     al, [disk_heads]
        xor     ah, ah
        mul     di                      ; cylinder * heads
        add     al, [bp + R_DH]
        adc     ah, 0
        mov     cl, [disk_spt]
        xor     ch, ch
        mul     cx                      ; * sectors per track
        dec     bl
        add     al, bl                  ; + sector - 1
        adc     ah, 0
        adc     dx, 0
        mov     [disk_lba_lo], ax
        mov     [disk_lba_hi], dx
        ; how many of the sectors the image holds
        mov     bx, [disk_total_lo]
        mov     si, [disk_total_hi]
        sub     bx, ax
        sbb     si, dx                  ; SI:BX = sectors from there on
        mov     ah, DISK_SECTOR_NOT_FOUND
        jc      .fail
        mov     cx, bx
        or      cx, si
        jz      .fail
        mov     cl, [disk_count]
        xor     ch, ch
        or      si, si
        jnz     .all
        cmp     bx, cx
        jae     .all
        mov     cx, bx
.all:
        mov     [disk_todo], cx
        cmp     byte [disk_function], 0x04
        jne     .move
        mov     [disk_done], cx         ; verify: the sectors are there
        jmp     .result
.move:
        call    buffer_linear           ; DX:AX
        mov     [disk_linear_lo], ax
        mov     [disk_linear_hi], dx
        cmp     byte [disk_function], 0x02
        jne     .chunk
        ; a read never lands in segment F000: it holds the register file
        ; and the firmware (ROM on a PC)
        mov     cx, [disk_todo]
        call    overlaps_firmware
        mov     ah, DISK_BOUNDARY
        jc      .fail
.chunk:
        mov     cx, [disk_todo]
        sub     cx, [disk_done]
        jz      .result
        cmp     cx, CHUNK_SECTORS
        jbe     .size
        mov     cx, CHUNK_SECTORS
.size:
        call    chunk_address           ; ES:BX, CX = sectors that fit
        mov     ah, DISK_BOUNDARY
        jcxz    .fail
        mov     ax, cx
        push    cx
        mov     cl, 9
        shl     ax, cl                  ; bytes
        pop     cx
        mov     dl, [disk_slot]
        mov     si, [disk_lba_lo]
        mov     di, [disk_lba_hi]
        add     si, [disk_done]
        adc     di, 0
        push    bp
        mov     bp, si
        mov     si, di
        cmp     byte [disk_function], 0x03
        je      .write
        host_disk_read
        jmp     .moved
.write:
        host_disk_write
.moved:
        pop     bp
        jnc     .chunk_done             ; every byte moved
        ; short: AX bytes moved, of which the whole sectors are done; DH
        ; says why the rest did not
        mov     cl, 9
        shr     ax, cl
        add     [disk_done], ax
        mov     bl, dh
        dec     bl
        cmp     bl, HOST_FAULTS
        mov     ah, DISK_CONTROLLER_FAILURE
        jae     .fail
        xor     bh, bh
        mov     ah, [host_fault_status + bx]
        jmp     .fail
.chunk_done:
        add     [disk_done], cx
        jmp     .chunk
.result:
        mov     ax, [disk_done]
        mov     [bp + R_AL], al
        mov     cl, [disk_count]
        xor     ch, ch
        cmp     ax, cx
        mov     al, DISK_OK
        je      disk_finish
        mov     al, DISK_SECTOR_NOT_FOUND
        jmp     disk_finish
.fail:
        mov     al, [disk_done]
        mov     [bp + R_AL], al
        mov     al, ah
        jmp     disk_finish

; -> DX:AX = the linear address of the caller's ES:BX.
buffer_linear:
        mov     ax, [bp + R_ES]
        mov     dx, ax
        mov     cl, 4
        shl     ax, cl
        mov     cl, 12
        shr     dx, cl
        add     ax, [bp + R_BX]
        adc     dx, 0
        ret

; DX:AX = linear start, CX = sectors -> CF = 1 when the range touches
; F0000-FFFFF.
overlaps_firmware:
        push    ax
        push    bx
        push    cx
        push    dx
        push    si
        mov     bx, ax
        mov     si, dx                  ; SI:BX = start
        mov     ax, 512
        mul     cx
        add     ax, bx
        adc     dx, si                  ; DX:AX = end (exclusive)
        cmp     si, 0x10                ; start at or above 1 MiB
        jae     .clear
        cmp     dx, 0x0F                ; end at or below F0000h
        ja      .touch
        jb      .clear
        or      ax, ax
        jz      .clear
.touch:
        stc
        jmp     .ret
.clear:
        clc
.ret:
        pop     si
        pop     dx
        pop     cx
        pop     bx
        pop     ax
        ret

; CX = sectors wanted -> ES:BX = where sector disk_done of the request
; goes, CX = how many of them fit below the end of what a segment can
; address (0: not even one).
chunk_address:
        mov     ax, 512
        mul     word [disk_done]
        add     ax, [disk_linear_lo]
        adc     dx, [disk_linear_hi]    ; DX:AX = linear
        cmp     dx, 0x10
        jae     .high
        mov     bx, ax                  ; below 1 MiB: offset 0-15
        and     bx, 0x000F
        push    cx
        mov     cl, 4
        shr     ax, cl
        mov     cl, 12
        shl     dx, cl
        or      ax, dx
        pop     cx
        mov     es, ax
        ret
.high:
        ; from FFFF:0010 on the segment is FFFFh
        sub     ax, 0xFFF0
        sbb     dx, 0x000F
        jnz     .none
        mov     bx, ax
        mov     ax, 0xFFFF
        mov     es, ax
        mov     ax, bx
        neg     ax                      ; bytes left below FFFF:FFFF + 1
        push    cx
        mov     cl, 9
        shr     ax, cl
        pop     cx
        cmp     cx, ax
        jbe     .ret
        mov     cx, ax
.ret:
        ret
.none:
        xor     cx, cx
        ret

; 08h: the drive's geometry (and for the floppy its parameter table).
disk_parameters:
        cmp     dl, 0x80
        je      .hard_disk
        or      dl, dl
        jnz     .absent
        cmp     byte [floppy_present], 0
        je      .absent
        mov     ax, [floppy_cylinders]
        mov     cl, [floppy_spt]
        mov     dh, [floppy_heads]
        mov     bl, [floppy_type]
        mov     [bp + R_BL], bl
        mov     [bp + R_ES], cs
        mov     word [bp + R_DI], diskette_parameter_table
        jmp     .geometry
.hard_disk:
        cmp     byte [hd_present], 0
        je      .absent
        mov     ax, [hd_cylinders]
        mov     cl, HD_SECTORS
        mov     dh, HD_HEADS
.geometry:
        dec     ax                      ; the last cylinder
        mov     [bp + R_CH], al
        shl     ah, 1
        shl     ah, 1
        shl     ah, 1
        shl     ah, 1
        shl     ah, 1
        shl     ah, 1
        or      cl, ah
        mov     [bp + R_CL], cl
        dec     dh
        mov     [bp + R_DH], dh
        mov     byte [bp + R_DL], 1     ; one drive of its kind
        mov     byte [bp + R_AL], 0
        mov     al, DISK_OK
        jmp     disk_finish
.absent:
        mov     word [bp + R_CX], 0
        mov     byte [bp + R_DH], 0
        mov     al, [hd_present]
        test    dl, 0x80
        jnz     .count
        mov     al, [floppy_present]
.count:
        mov     [bp + R_DL], al
        mov     al, DISK_BAD_COMMAND
        jmp     disk_finish

; 15h: AH = 01h a diskette without change line, 03h a hard disk (CX:DX
; sectors), 00h no such drive; CF = 0.
disk_type:
        call    disk_select
        mov     al, 0x00
        jc      .answer
        mov     al, 0x01
        cmp     byte [disk_slot], SLOT_FLOPPY
        je      .answer
        mov     ax, [hd_cylinders]
        mov     dx, HD_HEADS * HD_SECTORS
        mul     dx
        mov     [bp + R_CX], dx
        mov     [bp + R_DX], ax
        mov     al, 0x03
.answer:
        mov     [bp + R_AH], al
        jmp     disk_return

; 16h: the floppy image cannot change under the machine: "not changed".
disk_change_line:
        call    disk_select
        mov     al, DISK_NOT_READY
        jc      disk_finish
        mov     al, DISK_BAD_COMMAND
        cmp     byte [disk_slot], SLOT_FLOPPY
        jne     disk_finish
        mov     al, DISK_OK
        jmp     disk_finish

; --- tables -----------------------------------------------------------------------

; INT 1Eh: the diskette parameter table (DOS copies it and patches the
; sectors per track at offset 4, which power-on sets for the image).
diskette_parameter_table:
        db 0xDF, 0x02                   ; step rate, head unload; DMA
        db 0x25                         ; motor off delay
        db 0x02                         ; 512-byte sectors
        db 18                           ; sectors per track
        db 0x1B                         ; gap length
        db 0xFF                         ; data length
        db 0x6C                         ; format gap
        db 0xF6                         ; format fill byte
        db 0x0F                         ; head settle time
        db 0x08                         ; motor start time
        db 79                           ; last cylinder
        db 0x00                         ; data rate
        db 0x04                         ; drive type

; INT 41h: the fixed disk parameter table of drive 80h.
fixed_disk_parameter_table:
        dw 0                            ; cylinders (set at power-on)
        db HD_HEADS
        dw 0, 0xFFFF                    ; reduced write current, precompensation
        db 0                            ; ECC burst length
        db 0x08                         ; control byte: more than 8 heads
        db 0, 0, 0                      ; time-outs
        dw 0                            ; landing zone
        db HD_SECTORS
        db 0

; INT 1Dh: the 6845 parameters of a colour/monochrome adapter.
video_parameter_table:
        db 0x38, 0x28, 0x2D, 0x0A, 0x1F, 0x06, 0x19, 0x1C, 0x02, 0x07, 0x06, 0x07, 0, 0, 0, 0  ; 40x25
        db 0x71, 0x50, 0x5A, 0x0A, 0x1F, 0x06, 0x19, 0x1C, 0x02, 0x07, 0x06, 0x07, 0, 0, 0, 0  ; 80x25
        db 0x38, 0x28, 0x2D, 0x0A, 0x7F, 0x06, 0x64, 0x70, 0x02, 0x01, 0x06, 0x07, 0, 0, 0, 0  ; graphics
        db 0x61, 0x50, 0x52, 0x0F, 0x19, 0x06, 0x19, 0x19, 0x02, 0x0D, 0x0B, 0x0C, 0, 0, 0, 0  ; mono
        dw 0x0800, 0x1000, 0x4000, 0x4000                  ; page sizes
        db 40, 40, 80, 80, 40, 40, 80, 80                  ; columns per mode
        db 0x2C, 0x28, 0x2D, 0x29, 0x2A, 0x2E, 0x1E, 0x29  ; mode select per mode
