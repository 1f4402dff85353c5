; INT 13h as the booted program sees its own disk, one line per question:
;   P cf ax bx cx dx   08h parameters
;   T cf ax cx dx      15h type
;   L cf ax lo hi      read of the last sector the parameters name (its marker)
;   S cf ax            read of sector (last + 1) on that track
;   C cf ax            read of the cylinder after the last
; and on a hard disk:
;   M cf ax m2 m63 m64 m126   127 sectors from sector 1 (markers of four)
;   F cf ax            a read into segment F000
;   W cf ax marker     sector 5 written and read back
;   E cf ax            3 sectors from 2 before the end of what CHS reaches
;   X cf ax            a write of the last sector CHS reaches
; Every sector of the disk image holds its number at offsets 0 and 508.
%include "guest.inc"

BUFFER_SEGMENT  equ 0x1000
LONG_SEGMENT    equ 0x2000

main:
        mov     dl, [boot_drive]
        mov     ah, 0x08
        int     0x13
        mov     [max_cx], cx
        mov     [max_dh], dh
        mov     si, 'P'
        call    report_all
        mov     dl, [boot_drive]
        mov     ah, 0x15
        int     0x13
        mov     [capacity_lo], dx
        mov     [capacity_hi], cx
        mov     dl, 'T'
        call    label
        call    print_carry
        call    print_hex16
        mov     ax, [capacity_hi]
        call    print_hex16
        mov     ax, [capacity_lo]
        call    print_hex16
        call    newline
        ; the last sector
        mov     cx, [max_cx]
        mov     dh, [max_dh]
        call    read_one
        mov     dl, 'L'
        call    report_read_marker
        ; one past the track's end
        mov     cx, [max_cx]
        mov     al, cl
        and     al, 0x3F
        cmp     al, 63
        je      .past_cylinder
        inc     cx
        mov     dh, [max_dh]
        call    read_one
        mov     dl, 'S'
        call    report_status
.past_cylinder:
        mov     cx, [max_cx]
        mov     al, cl
        and     ax, 0x00C0
        shl     ax, 1
        shl     ax, 1
        mov     al, ch                  ; the last cylinder
        inc     ax
        call    cylinder_to_cx
        or      cl, 1
        xor     dh, dh
        call    read_one
        mov     dl, 'C'
        call    report_status
        test    byte [boot_drive], 0x80
        jz      .done
        call    hard_disk_checks
.done:
        jmp     power_off

hard_disk_checks:
        ; a long read across the firmware's transfer chunks
        mov     ax, LONG_SEGMENT
        mov     es, ax
        xor     bx, bx
        mov     ax, 0x0200 + 127
        mov     cx, 0x0002
        xor     dh, dh
        mov     dl, [boot_drive]
        int     0x13
        mov     dl, 'M'
        call    label
        call    print_carry
        call    print_hex16
        mov     cx, 4
        mov     si, long_samples
.sample:
        lodsw
        push    si
        mov     bx, ax
        push    cx
        mov     cl, 5
        shl     bx, cl                  ; sector index * 32 paragraphs
        pop     cx
        add     bx, LONG_SEGMENT
        mov     es, bx
        mov     ax, [es:0]
        call    print_hex16
        pop     si
        loop    .sample
        call    newline
        ; into the firmware's segment
        mov     ax, 0xF000
        mov     es, ax
        mov     bx, 0x8000
        mov     ax, 0x0201
        mov     cx, 0x0001
        xor     dh, dh
        mov     dl, [boot_drive]
        int     0x13
        mov     dl, 'F'
        call    report_status
        ; a write, read back
        mov     ax, BUFFER_SEGMENT
        mov     es, ax
        mov     word [es:0], 0xBEEF
        mov     word [es:508], 0xBEEF
        xor     bx, bx
        mov     ax, 0x0301
        mov     cx, 0x0006
        xor     dh, dh
        mov     dl, [boot_drive]
        int     0x13
        push    ax
        pushf
        mov     word [es:0], 0
        mov     cx, 0x0006
        call    read_one
        popf
        pop     ax
        mov     dl, 'W'
        call    report_read_marker_word
        ; over the end of what CHS reaches
        mov     ax, [capacity_lo]
        mov     dx, [capacity_hi]
        sub     ax, 2
        sbb     dx, 0
        call    lba_to_chs
        mov     ax, 0x0203
        call    transfer
        mov     dl, 'E'
        call    report_status
        mov     ax, [capacity_lo]
        mov     dx, [capacity_hi]
        sub     ax, 1
        sbb     dx, 0
        call    lba_to_chs
        mov     ax, 0x0301
        call    transfer
        mov     dl, 'X'
        call    report_status
        ret

; DX:AX = sector -> CX, DH for 16 heads and 63 sectors.
lba_to_chs:
        mov     cx, 16 * 63
        div     cx                      ; AX = cylinder, DX = rest
        push    ax
        mov     ax, dx
        mov     cl, 63
        div     cl                      ; AL = head, AH = sector - 1
        mov     dh, al
        mov     bl, ah
        pop     ax
        call    cylinder_to_cx
        inc     bl
        or      cl, bl
        ret

; AX = cylinder -> CH = low 8 bits, CL bits 6-7 = bits 8-9, sector 1.
cylinder_to_cx:
        mov     ch, al
        mov     cl, ah
        ror     cl, 1
        ror     cl, 1
        and     cl, 0xC0
        ret

; AX = function and count, CX, DH: on the boot drive with the buffer.
transfer:
        push    ax
        mov     ax, BUFFER_SEGMENT
        mov     es, ax
        pop     ax
        xor     bx, bx
        mov     dl, [boot_drive]
        int     0x13
        ret

; CX, DH: one sector read into the buffer.
read_one:
        mov     ax, 0x0201
        jmp     transfer

; DL = label; CF and AX of a transfer: "L cf ax".
report_status:
        call    label
        call    print_carry
        call    print_hex16
        jmp     newline

; DL = label: a read's status and the marker it found.
report_read_marker:
        call    label
        call    print_carry
        call    print_hex16
        mov     ax, BUFFER_SEGMENT
        mov     es, ax
        mov     ax, [es:0]
        call    print_hex16
        mov     ax, [es:2]
        call    print_hex16
        jmp     newline

report_read_marker_word:
        call    label
        call    print_carry
        call    print_hex16
        mov     ax, BUFFER_SEGMENT
        mov     es, ax
        mov     ax, [es:0]
        call    print_hex16
        jmp     newline

; SI = label: "P cf ax bx cx dx" of the registers as they are.
report_all:
        pushf
        push    dx
        push    cx
        push    bx
        push    ax
        mov     dx, si
        call    label
        pop     ax
        pop     bx
        pop     cx
        pop     dx
        popf
        call    print_carry
        call    print_hex16
        mov     ax, bx
        call    print_hex16
        mov     ax, cx
        call    print_hex16
        mov     ax, dx
        call    print_hex16
        jmp     newline

; DL = label letter, then a space.
label:
        push    ax
        mov     al, dl
        call    print_char
        mov     al, ' '
        call    print_char
        pop     ax
        ret

; CF as "0 " or "1 ", flags kept.
print_carry:
        pushf
        push    ax
        mov     al, '0'
        adc     al, 0
        call    print_char
        mov     al, ' '
        call    print_char
        pop     ax
        popf
        ret

long_samples:   dw 2, 63, 64, 126
max_cx:         dw 0
max_dh:         db 0
capacity_lo:    dw 0
capacity_hi:    dw 0

%include "end.inc"
