; The decode tables are guest memory, read afresh at every instruction: a
; program that rewrites a byte of table 51 (opcode to attribute row), or
; points the directory entry of table 51 at a copy of its own, changes how
; the next execution of that opcode is decoded.

DIRECTORY      equ 0x0103     ; F000:0103, image offset 3
OPCODE_ROWS    equ 51         ; table 51: attribute row of each opcode
COPY_SEG       equ 0x5000     ; the program's own table 51 lies at linear 0x5xxxx
CLC_OPCODE     equ 0xF8
STC_OPCODE     equ 0xF9

power_on:
%include "guest.inc"

program:
        ; ES:DI := table 51, from its 32-bit linear address.
        mov     ax, [DIRECTORY + 4 * OPCODE_ROWS]
        mov     dx, [DIRECTORY + 4 * OPCODE_ROWS + 2]
        mov     [table_low], ax
        mov     di, ax
        and     di, 15
        mov     cl, 4
        shr     ax, cl
        mov     cl, 12
        shl     dx, cl
        or      ax, dx
        mov     es, ax
        mov     al, [es:di + CLC_OPCODE]
        mov     [clc_row], al

        ; The same CLC executed three times: as decoded at first, after its
        ; table 51 byte names the row of STC, and after the byte is back.
        mov     byte [pass], 0
run_site:
        stc
        clc                             ; the opcode whose row changes
        sbb     al, al                  ; AL := 0 - CF
        mov     bl, [pass]
        xor     bh, bh
        mov     [carry_after + bx], al
        inc     byte [pass]
        cmp     byte [pass], 1
        jne     .second
        mov     al, [es:di + STC_OPCODE]
        mov     [es:di + CLC_OPCODE], al
        jmp     run_site
.second:
        cmp     byte [pass], 2
        jne     .done
        mov     al, [clc_row]
        mov     [es:di + CLC_OPCODE], al
        jmp     run_site
.done:
        expect_equal byte [carry_after], 0, "table 51 as loaded: clc clears cf"
        expect_equal byte [carry_after + 1], 0xFF, "table 51 byte rewritten: clc decodes as stc"
        expect_equal byte [carry_after + 2], 0, "table 51 byte restored: clc clears cf again"

        ; A copy of table 51 with CLC mapped to STC's row, made current by
        ; rewriting the directory entry, then the entry put back. The copy
        ; keeps the low word of the table's address, so that one word write
        ; switches the entry between two whole tables.
        push    ds
        push    es
        pop     ds
        mov     si, di
        mov     ax, COPY_SEG
        mov     es, ax
        mov     di, [cs:table_low]
        mov     cx, 256
        rep movsb
        pop     ds
        mov     di, [table_low]
        mov     al, [es:di + STC_OPCODE]
        mov     [es:di + CLC_OPCODE], al
        mov     ax, [DIRECTORY + 4 * OPCODE_ROWS + 2]
        mov     [saved_high], ax
        mov     word [DIRECTORY + 4 * OPCODE_ROWS + 2], COPY_SEG >> 12
        stc
        clc
        sbb     al, al
        mov     [carry_after], al
        mov     ax, [saved_high]
        mov     [DIRECTORY + 4 * OPCODE_ROWS + 2], ax
        stc
        clc
        sbb     al, al
        mov     [carry_after + 1], al
        expect_equal byte [carry_after], 0xFF, "directory entry pointed at a copy: clc decodes as stc"
        expect_equal byte [carry_after + 1], 0, "directory entry restored: clc clears cf"

        leave_machine

clc_row:     db 0
pass:        db 0
carry_after: times 3 db 0
saved_high:  dw 0
table_low:   dw 0
