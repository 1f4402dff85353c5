; Branchy interpreter loop: a small bytecode machine (accumulator, a stack,
; conditional branches) dispatching through a jump table, running a fixed
; bytecode program. The program's path does not depend on the loop count,
; so every outer pass executes the same instructions.
%include "platform.inc"

; Bytecodes
OP_HALT  equ 0          ; end of the bytecode program
OP_PUSHI equ 1          ; push the 16-bit immediate
OP_ADD   equ 2          ; pop b, pop a, push a+b
OP_XOR   equ 3
OP_DUP   equ 4
OP_DEC   equ 5          ; top := top - 1
OP_JNZ   equ 6          ; pop; jump by signed byte when nonzero
OP_SWAP  equ 7
OP_SHL   equ 8          ; top := top << 1
OP_DROP  equ 9
OP_ACC   equ 10         ; checksum := rotate(checksum) + top

program_start:
        cli
        cld
        mov     ax, cs
        mov     ds, ax
        mov     es, ax
        mov     word [outer_count], LOOPS
        xor     dx, dx                  ; checksum
outer:
        mov     si, bytecode
        mov     bp, vm_stack_top        ; the VM stack grows down through BP
dispatch:
        lodsb
        xor     ah, ah
        mov     bx, ax
        shl     bx, 1
        jmp     [handlers+bx]

op_halt:
        dec     word [outer_count]
        jnz     outer
        mov     ax, [vm_stack_top-2]
        jmp     report_and_finish
op_pushi:
        lodsw
        sub     bp, 2
        mov     [bp], ax
        jmp     dispatch
op_add:
        mov     ax, [bp]
        add     bp, 2
        add     [bp], ax
        jmp     dispatch
op_xor:
        mov     ax, [bp]
        add     bp, 2
        xor     [bp], ax
        jmp     dispatch
op_dup:
        mov     ax, [bp]
        sub     bp, 2
        mov     [bp], ax
        jmp     dispatch
op_dec:
        dec     word [bp]
        jmp     dispatch
op_jnz:
        lodsb
        mov     bx, [bp]
        add     bp, 2
        test    bx, bx
        jz      dispatch
        cbw
        add     si, ax
        jmp     dispatch
op_swap:
        mov     ax, [bp]
        xchg    ax, [bp+2]
        mov     [bp], ax
        jmp     dispatch
op_shl:
        shl     word [bp], 1
        jmp     dispatch
op_drop:
        add     bp, 2
        jmp     dispatch
op_acc:
        mov     cl, 3
        rol     dx, cl
        add     dx, [bp]
        jmp     dispatch

handlers:
        dw      op_halt, op_pushi, op_add, op_xor, op_dup, op_dec, op_jnz, op_swap, op_shl, op_drop, op_acc

; value := 1; counter := 200
; do { value := ((value << 1) + 0x1234); acc(value xor 0xFF); acc(value) } while (--counter)
bytecode:
        db      OP_PUSHI
        dw      0x0001                  ; value
        db      OP_PUSHI
        dw      200                     ; counter, on top
.loop:
        db      OP_SWAP                 ; counter value
        db      OP_SHL
        db      OP_PUSHI
        dw      0x1234
        db      OP_ADD                  ; counter value'
        db      OP_DUP
        db      OP_PUSHI
        dw      0x00FF
        db      OP_XOR                  ; counter value' value'^FF
        db      OP_ACC
        db      OP_DROP
        db      OP_ACC
        db      OP_SWAP                 ; value' counter
        db      OP_DEC
        db      OP_DUP
        db      OP_JNZ, .loop - ($ + 2)   ; relative to the byte after the offset
        db      OP_DROP
        db      OP_HALT
program_end:

outer_count  equ WORK
vm_stack_top equ WORK + 2 + 128

%ifdef FORM_BOOT
PROGRAM_SECTORS equ (program_end - boot_start - 1) / 512
%endif
