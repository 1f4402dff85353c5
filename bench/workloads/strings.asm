; String-heavy loop: long REP MOVSW, REP STOSB and REPNE SCASB runs. Every
; count is fixed, so each outer pass executes the same instructions.
%include "platform.inc"

WORDS equ 1024          ; words moved per pass
FILL  equ 2048          ; bytes stored per pass

program_start:
        cli
        cld
        mov     ax, cs
        mov     ds, ax
        mov     es, ax
        mov     word [outer_count], LOOPS
        xor     dx, dx
        xor     bp, bp
outer:
        mov     si, source_block
        mov     di, target_block
        mov     cx, WORDS
        rep movsw                       ; 1 + WORDS
        mov     al, [outer_count]
        mov     di, fill_block
        mov     cx, FILL
        rep stosb                       ; 1 + FILL
        mov     byte [fill_block+FILL-1], 0x5A
        mov     al, 0x5A
        mov     di, fill_block
        mov     cx, FILL
        repne scasb                     ; 1 + FILL: the match is the last byte
        add     dx, cx
        sub     di, fill_block                  ; an offset, the same in both forms
        add     dx, di
        add     bp, [target_block+WORDS]
        std
        mov     si, target_block+2*WORDS-2
        mov     di, source_block+2*WORDS-2
        mov     cx, WORDS/4
        rep movsw                       ; 1 + WORDS/4, downwards
        cld
        add     bp, [source_block+2*WORDS-2]
        dec     word [outer_count]
        jnz     outer
        mov     ax, bp
        jmp     report_and_finish

outer_count: dw 0
source_block:
%assign i 0
%rep WORDS
        dw      (i * 0x9E37 + 0x79B9) & 0xFFFF
%assign i i+1
%endrep
program_end:

; Buffers past the loaded program; they need no space in the image.
target_block equ program_end
fill_block   equ target_block + 2*WORDS

%ifdef FORM_BOOT
PROGRAM_SECTORS equ (program_end - boot_start - 1) / 512
%endif
