; The accumulator's moves to and from memory (A0-A3), XCHG of a register
; with memory and PUSH of a memory operand, in a loop hot enough to be
; translated: on data, and on the immediates of the loop's own next
; instructions, which each pass must run as rewritten. Stores into code go
; through the write check; stores into the data, in RAM, are plain.

PASSES equ 250                          ; below 256, so each count fits a byte
COUNT_SUM equ PASSES * (PASSES + 1) / 2
DATA_SEG equ 0x2000

; The data, at DS = DATA_SEG.
exchanged_back equ 0
plain_word     equ 2
plain_sum      equ 4
pushed_sum     equ 6
loaded_bytes   equ 8
loaded_words   equ 10
DATA_WORDS     equ 6

power_on:
%include "guest.inc"

program:
        mov     ax, DATA_SEG
        mov     ds, ax
        mov     es, ax
        xor     di, di
        xor     ax, ax
        mov     cx, DATA_WORDS
        rep stosw
        mov     cx, PASSES
        xor     bx, bx
        xor     si, si
        xor     di, di
        xor     bp, bp
.pass:
        mov     al, cl
        mov     [cs:.byte_site + 1], al ; the byte store, on the next instruction
.byte_site:
        mov     bl, 0
        add     si, bx
        mov     ax, cx
        mov     [cs:.word_site + 1], ax ; the word store, likewise
.word_site:
        mov     dx, 0
        add     di, dx
        mov     dl, cl
        xchg    [cs:.exchange_site + 1], dl ; the last pass's count comes back
.exchange_site:
        mov     dh, 0                   ; and this pass's runs
        add     [exchanged_back], dl
        adc     byte [exchanged_back + 1], 0
        mov     dl, dh
        xor     dh, dh
        add     bp, dx
        loop    .pass
        jmp     data_loop

        ; On a page of its own, which the stores above into code leave be:
        ; its decodings and blocks stay while it runs.
        align   256, nop
data_loop:
        mov     cx, PASSES
.pass:
        cbw                             ; no fused forms: a run of forms stops
        cwd                             ; here, and a block starts, which is
        lahf                            ; worth making for the loop
        mov     ax, cx
        xchg    [plain_word], ax        ; with data: the last pass's count back
        add     [plain_sum], ax
        push    word [plain_word]       ; and pushed from there
        pop     dx
        add     [pushed_sum], dx
        mov     al, [plain_word]        ; loads into the accumulator
        add     [loaded_bytes], al
        adc     byte [loaded_bytes + 1], 0
        mov     ax, [plain_word]
        add     [loaded_words], ax
        loop    .pass

        expect_equal si, COUNT_SUM, "byte store into the next instruction"
        expect_equal di, COUNT_SUM, "word store into the next instruction"
        expect_equal bp, COUNT_SUM, "exchange into the next instruction"
        expect_equal word [exchanged_back], COUNT_SUM - 1, "exchange with code gives back the last pass's count"
        expect_equal word [plain_sum], COUNT_SUM - 1, "exchange with data"
        expect_equal word [plain_word], 1, "exchange leaves the count in data"
        expect_equal word [pushed_sum], COUNT_SUM, "push of a memory operand"
        expect_equal word [loaded_bytes], COUNT_SUM, "byte loads into AL"
        expect_equal word [loaded_words], COUNT_SUM, "word loads into AX"
        leave_machine

