; Instructions without a fused form, run hot enough to become blocks. Most
; have no ModRM operand, yet decoding reads the byte after the opcode as
; one: each is followed here by an instruction whose first byte names
; memory through SI, DI or BP that way, and those registers change with
; every pass. Beside them, LES, LDS, NEG, NOT and TEST of a memory operand
; that those registers do address, a word further on every pass (these have
; forms of their own). Every pass must leave the same signature, whether it
; ran through the stages (the first passes) or in a block (the later).

PASSES equ 1000

power_on:
%include "guest.inc"

program:
        mov     [pointer + 2], cs
        mov     [far_pointer + 2], cs
        xor     bx, bx
        call    one_pass
        mov     [first], ax
        mov     cx, PASSES
.pass:
        mov     bx, cx
        call    one_pass
        cmp     ax, [first]
        je      .same
        inc     word [differing]
.same:
        loop    .pass
        expect_equal word [differing], 0, "instructions without a form, in blocks: every pass as the first"
        leave_machine

; AX := the signature of a pass; SI, DI and BP start from BX. Changes DX,
; SI, DI, BP.
one_pass:
        mov     si, bx
        mov     di, bx
        mov     bp, bx
        mov     word [signature], 0
        mov     word [scratch], 0x1234
        mov     ax, 0x80F3
        cbw                             ; next byte 01h: [bx+di]
        add     [signature], ax
        cwd
        add     [signature], dx
        push    bx
        mov     bx, table
        mov     al, 5
        xlat                            ; next byte 01h
        pop     bx
        add     [signature], ax
        test    al, 0x40                ; next byte 9Fh: [bx+disp16]
        lahf
        add     [signature], ax
        push    es
        les     di, [pointer]           ; next byte 8Ch: [si+disp16]
        mov     ax, es
        pop     es
        add     [signature], ax
        add     [signature], di
        push    ds
        lds     ax, [pointer]
        mov     dx, ds
        pop     ds
        add     [signature], ax
        add     [signature], dx
        mov     ax, 0x0037
        aam                             ; next byte 01h
        add     [signature], ax
        aad
        add     [signature], ax
        daa
        add     [signature], ax
        pushf                           ; next byte 58h: [bx+si+disp8]
        pop     ax
        add     [signature], ax
        push    ax
        push    ax
        call    near_drop_four
        add     [signature], sp
        call    far [far_pointer]
        add     [signature], ax
        mov     word [si + area], 0x1234
        neg     word [si + area]
        not     word [si + area]
        test    byte [si + area], 0x0C
        mov     ax, [si + area]
        lahf
        add     ax, [signature]
        ret

near_drop_four:
        ret     4                       ; next byte 04h: [si]

far_return:
        mov     ax, 0x5A5A
        retf
        add     [signature], ax

pointer:   dw scratch, 0
far_pointer: dw far_return, 0
signature: dw 0
scratch:   dw 0
first:     dw 0
differing: dw 0                 ; passes that differ from the first
table:     db 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87
area:      times PASSES + 2 db 0
