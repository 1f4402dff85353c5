; A segment-override prefix takes its register from the decode tables (the
; variant of the prefix's row), and a program may point it at any word of
; the register file: here at CX, SI and DI, which every pass of a repeated
; string instruction steps. Each pass then reads its source in the segment
; that register holds at that pass, as the passes one by one do, whether
; the instruction is met for the first time or runs from the decode cache.
;
; Source memory: every word of linear 0x6000-0x6FFF holds its own linear
; address. Four passes of ES: REP MOVSW with ES's prefix naming
;   CX, SI = 0x6000:       CX*16 + SI = 0x6040, 0x6032, 0x6024, 0x6016
;   SI, SI = 0x0600:       SI*16 + SI = 0x6600, 0x6622, 0x6644, 0x6666
;   DI, SI = 0, DI = 0x600: DI*16 + SI = 0x6000, 0x6022, 0x6044, 0x6066
; and ES: REPE CMPSW with the prefix naming SI, over destination words
; 0x6600, 0x6622, 0x6624, 0x6626, 0: the third pass reads 0x6644 and ends
; it, with CX at 8 - 3 = 5 (read in one segment, the words would go on
; matching up to the zero).

ES_OPCODE      equ 0x26
NAMES_CX       equ 1
NAMES_SI       equ 6
NAMES_DI       equ 7
NAMES_ES       equ 8
DEST_SEG       equ 0x3000

power_on:
%include "guest.inc"

; move_case VARIANT, SI, DI, EXPECTED, "name": ES: REP MOVSW of four words
; with ES's prefix naming register VARIANT, checked against the four words
; at EXPECTED.
%macro move_case 5
        mov     al, %1
        call    set_es_prefix
        mov     si, %2
        mov     di, %3
        call    move_four
        mov     si, %4
        call    same_as_result
        pass_if e, %5
%endmacro

program:
        ; The source words.
        xor     ax, ax
        mov     es, ax
        mov     di, 0x6000
        mov     ax, di
        mov     cx, 0x800
.fill:  stosw
        add     ax, 2
        loop    .fill

        ; The variant byte of ES's row, as a far pointer in `variant_at`.
        mov     bl, ES_OPCODE
        call    variant_of_opcode
        mov     [variant_at], di
        mov     [variant_at + 2], es

        ; Every case twice from the same code: decoded afresh, then from
        ; the cache. From here on no instruction but the cases' own carries
        ; the ES prefix.
        mov     byte [pass], 0
.cases: move_case NAMES_CX, 0x6000, 0, from_cx, "es prefix naming cx: each pass in its own segment"
        move_case NAMES_SI, 0x0600, 0, from_si, "es prefix naming si: each pass in its own segment"
        move_case NAMES_DI, 0, 0x0600, from_di, "es prefix naming di: each pass in its own segment"
        mov     al, NAMES_SI
        call    set_es_prefix
        call    compare_eight
        expect_equal cx, 5, "es prefix naming si: repe cmpsw ends where the passes' sources stop matching"
        inc     byte [pass]
        cmp     byte [pass], 2
        jb      .cases

        mov     al, NAMES_ES
        call    set_es_prefix
        leave_machine

; ES's prefix names register AL from now on.
set_es_prefix:
        push    ds
        push    di
        lds     di, [variant_at]
        mov     [di], al
        pop     di
        pop     ds
        ret

; ES: REP MOVSW of four words into DEST_SEG:DI, copied back to `result`.
move_four:
        mov     ax, DEST_SEG
        mov     es, ax
        push    di
        mov     cx, 4
        cld
        es rep movsw
        pop     si
        push    ds
        push    es
        pop     ds
        push    cs
        pop     es
        mov     di, result
        mov     cx, 4
        rep movsw
        pop     ds
        ret

; ZF set when the four words at SI are those in `result`.
same_as_result:
        push    cs
        pop     es
        mov     di, result
        mov     cx, 4
        repe cmpsw
        ret

; ES: REPE CMPSW of eight words from SI = 0x0600 against DEST_SEG:0.
compare_eight:
        push    ds
        mov     ax, DEST_SEG
        mov     ds, ax
        mov     es, ax
        mov     word [0], 0x6600
        mov     word [2], 0x6622
        mov     word [4], 0x6624
        mov     word [6], 0x6626
        mov     word [8], 0
        pop     ds
        mov     si, 0x0600
        xor     di, di
        mov     cx, 8
        cld
        es repe cmpsw
        ret

; What each pass reads, pass by pass.
from_cx:    dw 0x6040, 0x6032, 0x6024, 0x6016
from_si:    dw 0x6600, 0x6622, 0x6644, 0x6666
from_di:    dw 0x6000, 0x6022, 0x6044, 0x6066
variant_at: dd 0
pass:       db 0
result:     times 4 dw 0
