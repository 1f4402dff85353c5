; Clean mixed loop: ordinary 8086 code whose code, data and stack lie on
; separate 4 KiB pages, so that no emulator sees a store into a page it runs
; code from. Memory operands in several addressing modes, near calls with BP
; frames and a nested call, a far call through memory and RETF, LES and LDS,
; segment loads, MUL, IMUL, DIV and IDIV, CBW and CWD, XLAT, single LODS and
; STOS, the F6/F7 group (TEST, NOT, NEG) and TEST of the accumulator. No
; branch depends on data, so every outer pass runs the same instructions.
%include "platform.inc"

INNER equ 500

; The stack gets a page of its own, above the data.
STACK_TOP equ WORK + 0x2000

program_start:
        cli
        cld
        mov     ax, cs
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, STACK_TOP
        mov     si, initial_data        ; the words the loop reads and writes
        mov     di, data_block
        mov     cx, DATA_WORDS
        rep movsw
        mov     di, xlat_table          ; a 256-byte translation table
        xor     ax, ax
        mov     cx, 256
.table:
        stosb
        add     al, 0x4B
        loop    .table
        mov     word [far_routine_ptr], far_step
        mov     [far_routine_ptr+2], cs
        mov     word [source_ptr], string_block
        mov     [source_ptr+2], ds
        mov     word [dest_ptr], string_block + 16
        mov     [dest_ptr+2], ds
        mov     word [outer_count], LOOPS
        xor     bp, bp
outer:
        mov     cx, INNER
inner:
        push    cx
        mov     ax, [acc0]              ; direct address
        add     ax, cx
        push    ax                      ; two arguments
        push    word [acc1]
        call    frame_step              ; a BP frame, RET 4
        mov     [acc0], ax
        call    far [far_routine_ptr]   ; far call through memory, RETF
        les     di, [dest_ptr]          ; far pointers
        lds     si, [source_ptr]
        lodsb                           ; single string instructions
        mov     bx, xlat_table
        xlat
        stosb
        lodsw
        cbw
        cwd
        mov     bx, 97
        idiv    bx                      ; |AX| < 128: the quotient fits
        add     [acc2], dx
        mov     ax, [acc0]
        mul     word [multiplier]       ; DX:AX = AX * 0x0123
        xor     dx, dx
        div     word [divisor]          ; DX = 0: the quotient fits
        add     [bx+si-97+acc3-string_block-3], ax  ; based indexed, displacement
        imul    byte [small_factor]
        xor     [acc1], ax
        push    ds                      ; segment loads
        pop     es
        mov     ax, ds
        mov     es, ax
        mov     si, acc0
        test    byte [si+4], 1          ; F6 TEST with an immediate
        not     word [si+6]
        neg     word [si+6]
        mov     al, [si+2]
        test    al, 0x40                ; A8
        sbb     [si+2], al
        inc     bp
        pop     cx
        loop    inner
        dec     word [outer_count]
        jnz     outer
        mov     ax, [acc0]
        add     ax, [acc2]
        mov     dx, [acc1]
        add     dx, [acc3]
        add     dx, bp
        jmp     report_and_finish

; AX := rol(arg1 xor arg2, 1) + (arg1 xor arg2) + mix_leaf.
frame_step:
        push    bp
        mov     bp, sp
        sub     sp, 2                   ; one local
        mov     ax, [bp+4]
        xor     ax, [bp+6]
        mov     [bp-2], ax
        rol     ax, 1
        add     ax, [bp-2]
        call    mix_leaf
        mov     sp, bp
        pop     bp
        ret     4

mix_leaf:
        mov     dx, ax
        shr     dx, 1
        adc     ax, dx
        ret

far_step:
        push    ds
        push    ax
        mov     ax, [acc3]
        xchg    ax, [acc2]
        add     [acc3], ax
        pop     ax
        pop     ds
        retf

initial_data:
        dw      0x1357, 0x2468, 0x0F0F, 0x7531   ; acc0-acc3
        dw      0x0123, 0x0007                   ; multiplier, divisor
        db      0x05, 0x00                       ; small factor, pad
        dw      0xA1B2, 0xC3D4, 0xE5F6, 0x0718   ; the string LODS reads
        dw      0x293A, 0x4B5C, 0x6D7E, 0x8F90
program_end:

DATA_WORDS equ (program_end - initial_data) / 2

outer_count     equ WORK
far_routine_ptr equ WORK + 2
source_ptr      equ WORK + 6
dest_ptr        equ WORK + 10
data_block      equ WORK + 16
acc0            equ data_block
acc1            equ data_block + 2
acc2            equ data_block + 4
acc3            equ data_block + 6
multiplier      equ data_block + 8
divisor         equ data_block + 10
small_factor    equ data_block + 12
string_block    equ data_block + 14
xlat_table      equ WORK + 0x100

%ifdef FORM_BOOT
PROGRAM_SECTORS equ (program_end - boot_start - 1) / 512
%endif
