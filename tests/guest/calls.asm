; Nested calls and returns of every kind, and software interrupts through
; vectors the program installs: frames built and taken apart in order, the
; stack back where it started, flags restored (or changed on purpose) by
; the interrupt return.

ALIAS_SEG equ 0xEFF0          ; F000:x is EFF0:x+0x100, the same bytes

power_on:
%include "guest.inc"

program:
        ; A recursion 200 calls deep: sum of 1..200.
        mov     cx, 200
        mov     dx, sp
        call    sum_to
        expect_equal ax, 20100, "recursive near calls: sum 1..200"
        expect_equal sp, dx, "recursive near calls: stack restored"

        ; RET imm16 drops the caller's arguments.
        mov     ax, 1
        push    ax
        inc     ax
        push    ax
        inc     ax
        push    ax
        call    add_three
        expect_equal ax, 6, "ret 6: arguments read"
        expect_equal sp, dx, "ret 6: arguments dropped"

        ; Far call into another segment value naming the same code, and back
        ; with RETF and RETF imm16.
        call    ALIAS_SEG:far_routine + 0x100
        expect_equal ax, ALIAS_SEG, "far call: callee runs with the new cs"
        mov     bx, cs
        expect_equal bx, 0xF000, "retf: caller's cs back"
        push    ax
        push    ax
        call    ALIAS_SEG:far_routine_drop + 0x100
        expect_equal sp, dx, "retf 4: arguments dropped"

        ; Indirect calls and jumps through registers and memory.
        mov     bx, near_target
        call    bx
        expect_equal ax, 0x1111, "call near through a register"
        call    [near_pointer]
        expect_equal ax, 0x1111, "call near through memory"
        call    far [far_pointer]
        expect_equal ax, ALIAS_SEG, "call far through memory"
        jmp     [jump_pointer]
        leave_machine                   ; skipped by the jump
jumped_here:
        jmp     far [far_jump_pointer]
        leave_machine
far_jumped_here:
        mov     ax, cs                  ; reports need CS = F000: go back first
        jmp     0xF000:back_home
back_home:
        expect_equal ax, ALIAS_SEG, "jmp far through memory"

        ; Interrupt vectors of our own.
        xor     ax, ax
        mov     es, ax
        mov     word [es:0x60 * 4], int60_handler
        mov     [es:0x60 * 4 + 2], cs
        mov     word [es:0x61 * 4], int61_handler
        mov     [es:0x61 * 4 + 2], cs
        mov     word [es:3 * 4], int3_handler
        mov     [es:3 * 4 + 2], cs
        mov     word [es:4 * 4], into_handler
        mov     [es:4 * 4 + 2], cs
        mov     word [es:8 * 4], iret_only      ; interrupts are on around INT 61
        mov     [es:8 * 4 + 2], cs
        mov     word [es:7 * 4], iret_only
        mov     [es:7 * 4 + 2], cs

        ; INT 61 nests INT 60; each handler logs its entry and exit.
        mov     byte [log_length], 0
        stc
        std
        sti
        int     0x61
        cli
        pass_if c, "iret: carry restored"
        pushf
        pop     ax
        cld
        test    ax, 0x0400
        pass_if nz, "iret: direction restored"
        mov     si, log
        mov     cx, 4
        mov     di, expected_log
        push    ds
        pop     es
        repe cmpsb
        pass_if e, "nested int: handlers entered and left in order"
        expect_equal byte [log_length], 4, "nested int: four log entries"
        expect_equal byte [interrupts_off], 1, "int: handler runs with interrupts off"
        expect_equal sp, dx, "nested int: stack restored"

        ; A handler that sets CF in the frame it returns through.
        clc
        mov     ax, 0x60
        int     0x60
        pass_if c, "iret: handler's carry taken from the frame"

        ; INT 3 and INTO.
        mov     word [marker], 0
        int3
        expect_equal word [marker], 3, "int3 reaches vector 3"
        mov     al, 0x7F
        add     al, 1                   ; OF set
        into
        expect_equal word [marker], 4, "into with OF set reaches vector 4"
        mov     word [marker], 0
        xor     al, al                  ; OF clear
        into
        expect_equal word [marker], 0, "into with OF clear falls through"
        expect_equal sp, dx, "int3, into: stack restored"

        ; LOOPNZ and LOOPZ, run again and again from the decode cache, end
        ; on ZF or on CX.
        mov     cx, 10
        xor     bx, bx
.until_four:
        inc     bx
        cmp     bx, 4
        loopnz  .until_four
        expect_equal bx, 4, "loopnz ends on zf"
        expect_equal cx, 6, "loopnz: cx stepped once a round"
        mov     cx, 5
        xor     bx, bx
.while_equal:
        inc     bx
        cmp     ax, ax
        loopz   .while_equal
        expect_equal bx, 5, "loopz ends on cx"
        expect_equal cx, 0, "loopz: cx 0"

        ; CS changed in the middle of runs of cached instructions, by MOV CS
        ; and by a store into CS's slot in the register file (F000:0012, as
        ; DS = F000): the next instruction is fetched through the new CS,
        ; the alias segment, 0x100 bytes below, where a far jump comes back.
        ; The first round writes CS's own value and goes on after the write,
        ; so that the instructions there are cached too; the three rounds
        ; after it change CS.
        mov     cx, 4
        xor     bx, bx
        xor     di, di
        mov     dx, cs
        jmp     move_to_cs
moved_to_cs:
        dec     cx
        jz      cs_moves_done
        jmp     move_to_cs
cs_moves_done:
        expect_equal bx, 4, "mov cs: four rounds"
        expect_equal di, 1, "mov cs: next fetch through the new cs"
        mov     cx, 4
        xor     bx, bx
        xor     di, di
        mov     dx, cs
        mov     si, 2 * 9               ; CS's slot
        jmp     store_to_cs
stored_to_cs:
        dec     cx
        jz      cs_stores_done
        jmp     store_to_cs
cs_stores_done:
        expect_equal bx, 4, "store into cs's slot: four rounds"
        expect_equal di, 1, "store into cs's slot: next fetch through the new cs"

        leave_machine

; Landings for the CS changes above: each change ends 0x100 bytes past its
; landing, so that IP after it, in the alias segment, names the landing.
cs_move_landing:
        jmp     0xF000:moved_to_cs
        times   0x100 - 5 - ($ - cs_move_landing) db 0xCC
move_to_cs:
        mov     ax, dx
        inc     bx
        mov     cs, ax
        inc     di                      ; CS unchanged: the first round
        mov     dx, ALIAS_SEG
        jmp     moved_to_cs
cs_store_landing:
        jmp     0xF000:stored_to_cs
        times   0x100 - 5 - ($ - cs_store_landing) db 0xCC
store_to_cs:
        mov     ax, dx
        inc     bx
        mov     [si], ax
        inc     di
        mov     dx, ALIAS_SEG
        jmp     stored_to_cs

sum_to:                                 ; AX := 1 + ... + CX
        jcxz    .zero
        push    cx
        dec     cx
        call    sum_to
        pop     cx
        add     ax, cx
        ret
.zero:  xor     ax, ax
        ret

add_three:                              ; the three words above the return address
        push    bp
        mov     bp, sp
        mov     ax, [bp+4]
        add     ax, [bp+6]
        add     ax, [bp+8]
        pop     bp
        ret     6

far_routine:
        mov     ax, cs
        retf

far_routine_drop:
        retf    4

near_target:
        mov     ax, 0x1111
        ret

near_pointer:     dw near_target
far_pointer:      dw far_routine + 0x100, ALIAS_SEG
jump_pointer:     dw jumped_here
far_jump_pointer: dw far_jumped_here + 0x100, ALIAS_SEG

int61_handler:
        push    ax
        mov     al, 0x61
        call    log_entry
        pushf
        pop     ax
        test    ax, 0x0200
        jnz     .on
        mov     byte [interrupts_off], 1
.on:    int     0x60
        mov     al, 0x16
        call    log_entry
        pop     ax
        clc                             ; the return restores both
        cld
        iret

int60_handler:
        cmp     ax, 0x60                ; the carry-setting call
        je      .set_carry
        push    ax
        mov     al, 0x60
        call    log_entry
        mov     al, 0x06
        call    log_entry
        pop     ax
        iret
.set_carry:
        push    bp
        mov     bp, sp
        or      word [bp+6], 1          ; CF of the FLAGS word in the frame
        pop     bp
        iret

int3_handler:
        mov     word [marker], 3
        iret

into_handler:
        mov     word [marker], 4
iret_only:
        iret

log_entry:                              ; appends AL to the log
        push    bx
        mov     bl, [log_length]
        xor     bh, bh
        mov     [log + bx], al
        inc     byte [log_length]
        pop     bx
        ret

expected_log:   db 0x61, 0x60, 0x06, 0x16
log:            times 8 db 0
log_length:     db 0
interrupts_off: db 0
marker:         dw 0
