; Mixed integer loop: ALU on registers and memory in several addressing
; modes, MUL and DIV, CALL/RET, LOOP, PUSH/POP and short REP bursts.
; No branch depends on data, so the dynamic instruction count is
;   SETUP + LOOPS * (OUTER_STEPS + INNER * BODY) + REPORT
; with the constants checked by the harness against a counted run.
%include "platform.inc"

INNER equ 1000

program_start:
        cli
        cld
        mov     ax, cs
        mov     ds, ax
        mov     es, ax
        mov     si, initial_data        ; the data the loop writes, into the work area
        mov     di, data_block
        mov     cx, 8
        rep movsw
        xor     ax, ax                  ; checksum accumulators
        mov     bx, 0x1234
        mov     dx, 0x0101
        mov     bp, data_block
        mov     word [outer_count], LOOPS
outer:
        mov     cx, INNER
inner:
        add     ax, bx                  ; register ALU
        adc     bx, [bp+2]              ; based memory operand
        xor     dx, [data_block+6]      ; direct address
        mov     di, 4
        add     [bp+di], ax             ; based indexed memory operand
        sub     word [bp+di+8], 7       ; with displacement, immediate
        push    ax
        push    dx
        mul     word [multiplier]       ; DX:AX = AX * 0x0123
        xor     dx, dx
        mov     si, 97
        div     si                      ; remainder < 97, quotient fits
        add     bx, dx
        pop     dx
        pop     ax
        call    mix_step
        push    cx
        mov     cx, 6
        mov     si, data_block
        mov     di, copy_block
        rep movsb                       ; 1 prefix + 6 passes
        pop     cx
        inc     ax
        loop    inner
        dec     word [outer_count]
        jnz     outer
        add     ax, [data_block+4]
        add     dx, [copy_block+2]
        add     dx, bx
        jmp     report_and_finish

mix_step:
        rol     ax, 1
        xor     bx, ax
        shr     bx, 1
        and     dx, 0x7FFF
        or      dl, 1
        ret

multiplier:   dw 0x0123
initial_data: dw 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888
program_end:

outer_count equ WORK
data_block  equ WORK + 2
copy_block  equ WORK + 18

%ifdef FORM_BOOT
PROGRAM_SECTORS equ (program_end - boot_start - 1) / 512
%endif
