; Code that runs often enough to be translated into blocks, rewriting
; itself and the decode tables as it runs. Every pass of each loop below is
; one block once the loop is hot, so each store lands in a block already
; made: a store into the very next instruction, a store into an instruction
; further on in the same block, and a rewrite of table 51 that the next
; instruction of the block must be decoded by; and a word store whose low
; byte is data and whose high byte is the opcode a block starts with. Each
; must show at once, as it does when every instruction is decoded afresh.

DIRECTORY      equ 0x0103     ; F000:0103, image offset 3
OPCODE_ROWS    equ 51         ; table 51: attribute row of each opcode
CLC_OPCODE     equ 0xF8
STC_OPCODE     equ 0xF9
PASSES         equ 3000   ; enough for the loops to be hot, as blocks are made late
TABLE_PASS     equ 2900
STRADDLE_PASSES equ 300
REWRITTEN_AT   equ 101        ; CX in the pass that rewrites the opcode

power_on:
%include "guest.inc"

program:
        ; A store into the next instruction: pass i runs MOV AL, 41h + i / 256.
        ; The passes that store what is there already are recorded into a
        ; block, and the passes after run the block, whose store drops it.
        mov     cx, PASSES
        xor     bx, bx
.next_pass:
        call    value_of_pass
        lahf                            ; no fused form: the loop is worth a block
        mov     [.next_site + 1], dl
.next_site:
        mov     al, 0x41
        mov     [values + bx], al
        inc     bx
        loop    .next_pass
        call    check_values
        pass_if e, "store into the next instruction of a block"

        ; A store into an instruction three further on in the same block.
        mov     cx, PASSES
        xor     bx, bx
.later_pass:
        call    value_of_pass
        lahf                            ; no fused form: the loop is worth a block
        mov     [.later_site + 1], dl
        inc     dx
        dec     dx
        nop
.later_site:
        mov     al, 0x41
        mov     [values + bx], al
        inc     bx
        loop    .later_pass
        call    check_values
        pass_if e, "store into the rest of its own block"

        ; A store inside the block into table 51's byte for CLC from pass
        ; TABLE_PASS on (before, into a byte of no table, so that the block
        ; is recorded): the CLC right after it decodes by STC's row at once.
        mov     ax, [DIRECTORY + 4 * OPCODE_ROWS]
        mov     dx, [DIRECTORY + 4 * OPCODE_ROWS + 2]
        call    pointer_from_linear
        mov     al, [es:di + CLC_OPCODE]
        mov     [rows], al
        mov     al, [es:di + STC_OPCODE]
        mov     [rows + 1], al
        add     di, CLC_OPCODE
        mov     [targets + 4], di
        mov     [targets + 6], es
        mov     [targets + 2], ds
        mov     cx, PASSES
        xor     bx, bx
.table_pass:
        xor     si, si
        cmp     bx, TABLE_PASS
        cmc                             ; CF := BX >= TABLE_PASS
        adc     si, si
        mov     al, [rows + si]         ; CLC's row, then STC's
        shl     si, 1
        shl     si, 1
        les     di, [targets + si]      ; a scratch byte, then table 51's
        mov     [es:di], al
        stc
        clc
        sbb     al, al                  ; 0 for CLC, FFh for STC
        mov     [values + bx], al
        inc     bx
        loop    .table_pass
        les     di, [targets + 4]
        mov     al, [rows]
        mov     [es:di], al
        cmp     byte [values + TABLE_PASS - 1], 0
        pass_if e, "table 51 as loaded inside a block"
        cmp     byte [values + TABLE_PASS], 0xFF
        pass_if e, "table 51 rewritten inside a block: clc decodes as stc at once"
        cmp     byte [values + PASSES - 1], 0xFF
        pass_if e, "table 51 rewritten: every later pass"
        stc
        clc
        sbb     al, al
        cmp     al, 0
        pass_if e, "table 51 restored"

        mov     cx, STRADDLE_PASSES
        xor     ax, ax
        jmp     short straddled
        ; Past what the JMP's decoding reads, and never run: the last of
        ; these bytes is data right before the loop's first opcode.
        times 8 db 0
straddled:
        add     ax, strict word 1       ; 05 01 00, until its opcode becomes SUB's
        cmp     cx, REWRITTEN_AT
        jne     .next
        mov     word [straddled - 1], 0x2D00
.next:
        loop    straddled
        expect_equal ax, (STRADDLE_PASSES - REWRITTEN_AT + 1) - (REWRITTEN_AT - 1), \
                "a word store from the data before a block onto its opcode"

        leave_machine

; DL := the value pass BX stores: 41h + BX / 256.
value_of_pass:
        mov     dl, bh
        add     dl, 0x41
        ret

; ZF set when values[i] = 41h + i / 256 for every pass.
check_values:
        xor     bx, bx
.each:
        call    value_of_pass
        cmp     [values + bx], dl
        jne     .done
        inc     bx
        cmp     bx, PASSES
        jne     .each
.done:
        ret

rows:    db 0, 0
scratch: db 0
targets: dw scratch, 0, 0, 0    ; far pointers: the scratch byte, table 51's byte for CLC
values:  times PASSES db 0
