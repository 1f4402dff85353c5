; Code that rewrites itself. The machine decodes every instruction from the
; bytes in memory at the moment it runs (there is no prefetch queue), so
; each rewrite below shows at the very next execution of the rewritten
; instruction, although that instruction has run before from the same
; address. Every write path is used once: a word store, a byte store through
; another segment:offset of the same byte, a repeated string move, a push,
; and a store into the second page of an instruction that spans two pages.

RAM_SEG        equ 0x2000     ; routines copied to linear 0x20000 and up
SPAN_OFFSET    equ 0x00FE     ; B8 at 0x200FE, its immediate crosses 0x20100

power_on:
%include "guest.inc"

program:
        ; Word store over the immediate of MOV AX, imm16.
        call    word_site
        mov     [first_value], ax
        mov     word [word_site + 1], 0x5678
        call    word_site
        expect_equal word [first_value], 0x1234, "immediate as assembled"
        expect_equal ax, 0x5678, "immediate rewritten by a word store"

        ; Byte store through DS = CS + 1 (offset 16 lower): INC AX becomes
        ; DEC AX.
        xor     ax, ax
        call    opcode_site
        mov     [first_value], ax
        push    ds
        mov     bx, cs
        inc     bx
        mov     ds, bx
        mov     byte [opcode_site - 16], 0x48   ; DEC AX
        pop     ds
        xor     ax, ax
        call    opcode_site
        expect_equal word [first_value], 1, "opcode as assembled"
        expect_equal ax, 0xFFFF, "opcode rewritten through another segment"

        ; The displacement of a memory operand rewritten: [BX+0] becomes
        ; [BX+2].
        mov     bx, operand_words
        call    displacement_site
        mov     [first_value], ax
        mov     byte [displacement_site + 2], 2
        call    displacement_site
        expect_equal word [first_value], 0xAAAA, "displacement as assembled"
        expect_equal ax, 0xBBBB, "displacement rewritten"

        ; The instruction after a store is the one the store rewrote: both
        ; passes run the same MOV AL, imm8 with the value just stored.
        mov     cx, 2
        mov     dl, 0x41
next_pass:
        mov     [next_site + 1], dl
next_site:
        mov     al, 0
        mov     [first_value], al
        inc     dl
        loop    next_pass
        expect_equal al, 0x42, "store into the next instruction"

        ; A routine copied to RAM, run, then overwritten with another by REP
        ; MOVSB and run again.
        mov     ax, RAM_SEG
        mov     es, ax
        mov     si, routine_one
        mov     di, 0
        mov     cx, routine_one_end - routine_one
        rep movsb
        call    RAM_SEG:0
        mov     [first_value], ax
        mov     si, routine_two
        mov     di, 0
        mov     cx, routine_two_end - routine_two
        rep movsb
        call    RAM_SEG:0
        expect_equal word [first_value], 1, "routine copied by rep movsb"
        expect_equal ax, 2, "routine replaced by rep movsb"

        ; A routine whose immediate a push overwrites: SS:SP points just past
        ; it, so the pushed word lands on the immediate.
        call    RAM_SEG:0
        mov     [first_value], ax
        cli
        mov     dx, ss
        mov     bp, sp
        mov     ax, RAM_SEG
        mov     ss, ax
        mov     sp, 3                   ; B8 lo hi: the word at 1-2
        mov     ax, 0x0707
        push    ax
        mov     ss, dx
        mov     sp, bp
        call    RAM_SEG:0
        expect_equal word [first_value], 2, "routine before the push"
        expect_equal ax, 0x0707, "immediate overwritten by a push"

        ; MOV AX, imm16 whose last byte lies in the next 256-byte page.
        mov     si, routine_one
        mov     di, SPAN_OFFSET
        mov     cx, routine_one_end - routine_one
        rep movsb
        call    RAM_SEG:SPAN_OFFSET
        mov     [first_value], ax
        mov     byte [es:SPAN_OFFSET + 2], 0x33 ; linear 0x20100
        call    RAM_SEG:SPAN_OFFSET
        expect_equal word [first_value], 1, "instruction across a page boundary"
        expect_equal ax, 0x3301, "its byte in the next page rewritten"

        leave_machine

word_site:
        mov     ax, 0x1234
        ret

opcode_site:
        inc     ax
        ret

displacement_site:
        mov     ax, [byte bx + 0]
        nop
        ret

routine_one:
        mov     ax, 1
        retf
routine_one_end:

routine_two:
        mov     ax, 2
        retf
routine_two_end:

operand_words:  dw 0xAAAA, 0xBBBB
first_value:    dw 0
