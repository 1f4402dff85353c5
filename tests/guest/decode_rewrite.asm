; The decode tables are guest memory, read afresh at every instruction: a
; program that rewrites a byte of table 51 (opcode to attribute row), or
; points the directory entry of table 51 at a copy of its own, changes how
; the next execution of that opcode is decoded; a rewritten flag term of
; table 24 changes the next test of a conditional jump.

DIRECTORY      equ 0x0103     ; F000:0103, image offset 3
OPCODE_ROWS    equ 51         ; table 51: attribute row of each opcode
FIRST_TERMS    equ 24         ; table 24: first flag term of each jump condition pair
JZ_PAIR        equ 2          ; 74/75 test pair 2, ZF
JB_PAIR        equ 1          ; 72/73 test pair 1, CF
COPY_SEG       equ 0x5000     ; the program's own table 51 lies at linear 0x5xxxx
TERMS_COPY     equ 0x8000     ; and its own table 24 at 5000:8000
CS_SLOT        equ 18         ; CS's byte offset in the register file
LES_OPCODE     equ 0xC4
CLC_OPCODE     equ 0xF8
STC_OPCODE     equ 0xF9

power_on:
%include "guest.inc"

program:
        ; ES:DI := table 51, from its 32-bit linear address.
        mov     ax, [DIRECTORY + 4 * OPCODE_ROWS]
        mov     dx, [DIRECTORY + 4 * OPCODE_ROWS + 2]
        mov     [table_low], ax
        call    pointer_from_linear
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
        mov     bx, [table_low]
        mov     cx, 256
        call    copy_into_copy_seg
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

        ; JZ with ZF set and CF clear, run twice with table 24 as loaded
        ; (the second time from what the first left cached), then with its
        ; first term naming JB's flag, then with the term put back. The
        ; table is a copy of its own here, made current through the
        ; directory, so that its bytes are those of no other table. While
        ; the term is rewritten, JE and JNE test CF too, so nothing runs
        ; them but the site.
        mov     ax, [DIRECTORY + 4 * FIRST_TERMS]
        mov     dx, [DIRECTORY + 4 * FIRST_TERMS + 2]
        mov     [saved_terms], ax
        mov     [saved_terms + 2], dx
        call    pointer_from_linear
        mov     bx, TERMS_COPY
        mov     cx, 8
        call    copy_into_copy_seg
        mov     word [DIRECTORY + 4 * FIRST_TERMS], TERMS_COPY
        mov     word [DIRECTORY + 4 * FIRST_TERMS + 2], COPY_SEG >> 12
        mov     di, TERMS_COPY
        mov     al, [es:di + JZ_PAIR]
        mov     [jz_term], al
        mov     cx, 2
        xor     si, si
.as_loaded:
        call    jump_site
        mov     [taken_after + si], bl
        inc     si
        loop    .as_loaded
        mov     al, [es:di + JB_PAIR]
        mov     [es:di + JZ_PAIR], al
        call    jump_site
        mov     [taken_after + 2], bl
        mov     al, [jz_term]
        mov     [es:di + JZ_PAIR], al
        call    jump_site
        mov     [taken_after + 3], bl
        mov     ax, [saved_terms]
        mov     [DIRECTORY + 4 * FIRST_TERMS], ax
        mov     ax, [saved_terms + 2]
        mov     [DIRECTORY + 4 * FIRST_TERMS + 2], ax
        expect_equal byte [taken_after], 0, "table 24 as loaded: jz jumps on zf"
        expect_equal byte [taken_after + 1], 0, "table 24 as loaded, jz run again: jumps on zf"
        expect_equal byte [taken_after + 2], 1, "table 24 term rewritten: jz tests cf"
        expect_equal byte [taken_after + 3], 0, "table 24 term restored: jz jumps on zf again"

        ; LES with its row's variant (table 14) naming CS as the segment it
        ; loads, in a loop hot enough to run as translated blocks. While the
        ; pointer's segment is CS, every round goes on as the first did;
        ; in the last 20 rounds it is CS + 1, and the instruction after the
        ; LES is then the one 16 bytes further on, in a block as in the
        ; stages.
        mov     bl, LES_OPCODE
        call    variant_of_opcode
        mov     [les_variant_at], di
        mov     [les_variant_at + 2], es
        mov     al, [es:di]
        mov     [les_variant], al
        mov     byte [es:di], CS_SLOT
        mov     [les_back + 2], cs
        mov     cx, 300
les_round:
        mov     ax, cx
        cmp     ax, 21
        sbb     ax, ax
        neg     ax                      ; 1 in the last 20 rounds
        mov     dx, cs
        add     ax, dx
        mov     [les_pointer + 2], ax
        les     di, [les_pointer]       ; loads CS
les_next:
        inc     word [les_as_first]
        jmp     short les_join
        times 16 - ($ - les_next) nop
les_moved:                              ; CS + 1 : les_next
        inc     word [les_moved_on]
        jmp     far [les_back]
les_join:
        add     [les_sum], di
        cbw
        cwd
        loop    les_round
        mov     di, [les_variant_at]
        mov     es, [les_variant_at + 2]
        mov     al, [les_variant]
        mov     [es:di], al
        expect_equal word [les_as_first], 280, "table 14 names cs for les: same segment goes on in its block"
        expect_equal word [les_moved_on], 20, "table 14 names cs for les: segment + 1 moves the next instruction"

        leave_machine

; BL := 0 when JZ jumps with ZF set and CF clear, 1 when it does not.
jump_site:
        xor     bx, bx
        jz      .taken
        mov     bl, 1
.taken:
        ret

; Copies CX bytes from ES:DI to COPY_SEG:BX; leaves ES = COPY_SEG.
copy_into_copy_seg:
        push    ds
        push    es
        pop     ds
        mov     si, di
        mov     ax, COPY_SEG
        mov     es, ax
        mov     di, bx
        rep movsb
        pop     ds
        ret

jz_term:     db 0
saved_terms: dd 0
taken_after: times 4 db 0
clc_row:     db 0
pass:        db 0
carry_after: times 3 db 0
saved_high:  dw 0
table_low:   dw 0
les_variant_at: dd 0
les_variant: db 0
les_pointer: dd 0
les_back:    dw les_join, 0
les_as_first: dw 0
les_moved_on: dw 0
les_sum:     dw 0
