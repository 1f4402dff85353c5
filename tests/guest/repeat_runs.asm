; Repeated string instructions where a pass does more than move or compare
; one element: operands that overlap, an index that wraps, a run that ends
; on a comparison, a segment prefix before or after the repeat prefix, a
; run whose writes land on its own code or on the registers it steps.

DATA_SEG       equ 0x3000
CODE_SEG       equ 0x2000     ; routines copied to linear 0x20100 and up
CODE_OFFSET    equ 0x0100

power_on:
%include "guest.inc"

program:
        ; Overlapping operands: each pass copies the byte the last one
        ; wrote, so one byte fills the run.
        mov     ax, DATA_SEG
        mov     es, ax
        mov     byte [es:0x0200], 0x77
        push    ds
        mov     ds, ax
        mov     si, 0x0200
        mov     di, 0x0201
        mov     cx, 7
        rep movsb
        pop     ds
        expect_equal byte [es:0x0207], 0x77, "overlapping rep movsb repeats its first byte"
        expect_equal di, 0x0208, "overlapping rep movsb: di past the run"

        ; Downwards with SI wrapping from 0000 to FFFF in the middle of the
        ; run, then with DI doing so: the bytes come from and go to the top
        ; of the segment, not the 16 bytes below it.
        mov     byte [es:0x0002], 0x44
        mov     byte [es:0x0001], 0x11
        mov     byte [es:0x0000], 0x22
        mov     byte [es:0xFFFF], 0x33
        mov     byte [es:0xFFFE], 0x55
        push    es
        mov     bx, DATA_SEG - 1
        mov     es, bx
        mov     byte [es:0x000F], 0xEE  ; the byte below DATA_SEG:0000
        mov     byte [es:0x000E], 0xEE
        pop     es
        push    ds
        mov     ds, ax
        std
        mov     si, 0x0002
        mov     di, 0x8002
        mov     cx, 5
        rep movsb
        cld
        pop     ds
        expect_equal byte [es:0x8000], 0x22, "rep movsb down: byte at offset 0"
        expect_equal byte [es:0x7FFF], 0x33, "rep movsb down: byte after si wrapped"
        expect_equal byte [es:0x7FFE], 0x55, "rep movsb down: last byte"
        expect_equal si, 0xFFFD, "rep movsb down: si wrapped"

        std
        mov     di, 0x0002
        mov     cx, 5
        mov     al, 0x66
        rep stosb
        cld
        expect_equal byte [es:0xFFFF], 0x66, "rep stosb down: byte after di wrapped"
        expect_equal byte [es:0xFFFE], 0x66, "rep stosb down: last byte"
        mov     ax, DATA_SEG - 1
        mov     es, ax
        expect_equal byte [es:0x000F], 0xEE, "rep stosb down: nothing below the segment"

        ; Runs that end on a comparison, and runs that end on CX.
        push    cs
        pop     es
        mov     si, text_one
        mov     di, text_two
        mov     cx, 8
        repe cmpsb                      ; differs at the fifth byte
        pass_if b, "repe cmpsb ends on the differing byte: cf of E - X"
        pass_if s, "repe cmpsb: sf of E - X"
        expect_equal cx, 3, "repe cmpsb: cx left"
        expect_equal di, text_two + 5, "repe cmpsb: di past the differing byte"

        mov     di, text_one
        mov     al, 'G'
        mov     cx, 8
        repne scasb
        pass_if e, "repne scasb finds G"
        expect_equal cx, 1, "repne scasb: cx left"
        expect_equal di, text_one + 7, "repne scasb: di past G"

        mov     di, text_one
        mov     al, 'Z'
        mov     cx, 8
        repne scasb
        pass_if ne, "repne scasb without a match ends on cx"
        expect_equal cx, 0, "repne scasb without a match: cx 0"

        mov     di, equal_words
        mov     ax, 0x5555
        mov     cx, 4
        repe scasw
        pass_if e, "repe scasw over equal words ends on cx"
        expect_equal di, equal_words + 8, "repe scasw: di past the words"

        ; REPNE SCASB going down: the first match below DI, and none.
        std
        mov     di, text_two + 7
        mov     al, 'D'
        mov     cx, 8
        repne scasb
        cld
        pass_if e, "repne scasb down finds D"
        expect_equal cx, 3, "repne scasb down: cx left"
        expect_equal di, text_two + 2, "repne scasb down: di below D"
        std
        mov     di, text_two + 7
        mov     al, 'Z'
        mov     cx, 8
        repne scasb
        cld
        pass_if ne, "repne scasb down without a match ends on cx"
        expect_equal di, text_two - 1, "repne scasb down without a match: di below the text"

        ; A segment prefix on either side of the repeat prefix.
        mov     ax, DATA_SEG
        mov     ds, ax
        mov     es, ax
        mov     si, text_one
        mov     di, 0x0300
        mov     cx, 8
        cs rep movsb
        mov     si, text_one
        mov     di, 0x0310
        mov     cx, 8
        rep cs movsb
        push    cs
        pop     ds
        expect_equal byte [es:0x0307], 'H', "cs rep movsb copies from cs"
        expect_equal byte [es:0x0317], 'H', "rep cs movsb copies from cs"

        ; REP STOSB whose first pass overwrites its own opcode with NOP:
        ; the next pass decodes the NOP, and the run is over.
        mov     ax, CODE_SEG
        mov     es, ax
        mov     si, own_opcode
        mov     di, CODE_OFFSET
        mov     cx, own_opcode_end - own_opcode
        rep movsb
        mov     di, CODE_OFFSET + 1     ; the STOSB byte
        mov     cx, 4
        mov     al, 0x90
        call    CODE_SEG:CODE_OFFSET
        expect_equal cx, 3, "rep stosb over its own opcode: one pass"
        expect_equal di, CODE_OFFSET + 2, "rep stosb over its own opcode: di"

        ; REP MOVSB rewriting an instruction that has run before, with
        ; neither its first nor its last pass writing that instruction's
        ; bytes: only the passes in between do.
        mov     si, patch_after
        mov     di, CODE_OFFSET
        mov     cx, patch_after_end - patch_after
        rep movsb
        xor     cx, cx                  ; a first run that moves nothing
        call    CODE_SEG:CODE_OFFSET
        mov     [first_value], ax
        mov     si, patch_region
        mov     di, CODE_OFFSET + (region - patch_after)
        mov     cx, patch_region_end - patch_region
        call    CODE_SEG:CODE_OFFSET
        expect_equal word [first_value], 1, "instruction after rep movsb as copied"
        expect_equal ax, 0x4242, "instruction after rep movsb rewritten by its middle passes"

        ; REP MOVSW whose destination is the register file: the first pass
        ; writes AX, the second CX (2, then stepped to 1), the last DX.
        cli
        mov     ax, 0xF000
        mov     es, ax
        mov     si, register_words
        xor     di, di                  ; AX's slot
        mov     cx, 4
        xor     dx, dx
        xor     bx, bx
        rep movsw
        push    cs
        pop     es
        expect_equal ax, 0x1111, "rep movsw over the registers: ax"
        expect_equal cx, 0, "rep movsw over cx: ends by the written count"
        expect_equal dx, 0xAAAA, "rep movsw over the registers: dx"
        expect_equal bx, 0, "rep movsw over the registers: no pass after cx ran out"
        expect_equal di, 6, "rep movsw over the registers: di"

        ; Short runs again, each called twice so that the second call runs
        ; from the decode cache: DI wrapping within the run, elements that
        ; land on SI itself, and a REP STOSB over instructions cached after
        ; it (nothing the first time, two NOPs the second).
        mov     bx, 2
.short_rounds:
        mov     ax, DATA_SEG
        mov     es, ax
        call    short_wrap
        expect_equal byte [es:0x0000], 0x77, "short rep stosb: byte after di wrapped"
        expect_equal di, 0x0001, "short rep stosb: di wrapped"
        mov     ax, 0xF000
        mov     es, ax
        call    short_over_si
        expect_equal si, 0x4212, "short rep movsb over si: each pass reads from the si before it"
        push    cs
        pop     es
        xor     dx, dx
        mov     cx, 2
        sub     cx, bx                  ; 0, then 2
        shl     cx, 1
        call    short_patch
        mov     ax, 2
        sub     ax, bx
        shl     ax, 1                   ; the INCs run only the first time
        xor     ax, 2
        expect_equal dx, ax, "short rep stosb over cached code ahead of it"
        dec     bx
        jnz     .short_rounds

        leave_machine

short_wrap:
        mov     byte [es:0x0000], 0
        mov     di, 0xFFFF
        mov     cx, 2
        mov     al, 0x77
        rep stosb
        ret

short_over_si:
        mov     di, 0x000C              ; SI's slot
        mov     si, si_chain
        mov     cx, 2
        rep movsb
        ret

short_patch:
        mov     di, .patched
        mov     al, 0x90
        rep stosb
.patched:
        inc     dx
        inc     dx
        ret

own_opcode:
        rep stosb
        retf
own_opcode_end:

patch_after:
        rep movsb
        jmp     short region_run
        times 12 nop
region: times 8 nop                     ; rewritten from patch_region
region_run:
        mov     ax, 1
        retf
        times 8 nop
patch_after_end:
patch_region:
        times 8 nop
        mov     ax, 0x4242
        retf
        times 8 nop
patch_region_end:

text_one:       db "ABCDEFGH"
text_two:       db "ABCDXFGH"
equal_words:    dw 0x5555, 0x5555, 0x5555, 0x5555
register_words: dw 0x1111, 0x0002, 0xAAAA, 0xBBBB
first_value:    dw 0

; The first byte, copied into SI's low byte, names the second's offset less
; one; the second goes into SI's high byte.
        align   256
si_chain:       db 0x10
        times 0x10 db 0
                db 0x42
