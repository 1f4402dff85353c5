; A small .COM program's kind of loop: its variables lie right after its
; code, in the same 256 bytes, and it stores into them every pass; segment
; override prefixes on memory operands, a near call and return, a rotate.
; Every instruction has a fused form, and no branch depends on data, so
; the dynamic instruction count is fixed by LOOPS.
%include "platform.inc"

INNER equ 1000

program_start:
        cli
        cld
        mov     ax, cs
        mov     ds, ax
        mov     es, ax
        mov     word [outer_count], LOOPS
        mov     word [total], 0
        mov     word [mix], 0x1234
outer:
        mov     cx, INNER
        xor     si, si
inner:
        mov     ax, [total]
        add     ax, cx
        mov     [total], ax             ; a store beside the code
        es mov  bl, [table + si]        ; an override on a load
        xor     bh, bh
        add     [mix], bx
        inc     si
        and     si, 7
        call    step
        loop    inner
        dec     word [outer_count]
        jnz     outer
        mov     ax, [total]
        mov     dx, [mix]
        jmp     report_and_finish

step:
        mov     ax, [mix]
        cs xor  ax, [total]             ; and on an operand of an ALU operation
        ror     ax, 1
        mov     [mix], ax
        ret

outer_count: dw 0
total:       dw 0
mix:         dw 0
table:       db 3, 1, 4, 1, 5, 9, 2, 6
program_end:

%ifdef FORM_BOOT
PROGRAM_SECTORS equ (program_end - boot_start - 1) / 512
%endif
