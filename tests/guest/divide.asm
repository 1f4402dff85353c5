; Divide errors enter the program's vector 0 with the address of the
; dividing instruction itself as the return address, so a handler that
; returns must first remove the cause: each case below installs a fix that
; the handler runs, and the division is then executed again and completes.

power_on:
%include "guest.inc"

program:
        xor     ax, ax
        mov     es, ax
        mov     word [es:0], divide_handler
        mov     [es:2], cs

        ; Divisor 0: the handler puts 7 in BL.
        call    start_case
        mov     word [fix], fix_divisor_bl
        mov     ax, 100
        mov     bl, 0
divide_by_zero:
        div     bl
        expect_equal ax, 0x020E, "div bl by 0: redone after the fix (14 rest 2)"
        expect_equal word [errors], 1, "div bl by 0: one divide error"
        expect_equal word [fault_ip], divide_by_zero, "div bl by 0: frame holds the div itself"
        mov     ax, cs
        expect_equal [fault_cs], ax, "div bl by 0: frame holds its cs"

        ; A quotient too large for AL.
        call    start_case
        mov     word [fix], fix_large_quotient
        mov     ax, 0x1000
        mov     bl, 2
        div     bl
        expect_equal ax, 0x0080, "div bl overflow: redone with the larger divisor"
        expect_equal word [errors], 1, "div bl overflow: one divide error"

        ; A word divisor in memory.
        call    start_case
        mov     word [fix], fix_divisor_memory
        mov     word [divisor], 0
        mov     dx, 1
        xor     ax, ax
        div     word [divisor]
        expect_equal ax, 21845, "div word [mem] by 0: quotient after the fix"
        expect_equal dx, 1, "div word [mem] by 0: remainder after the fix"

        ; IDIV of -2^31 by -1 overflows.
        call    start_case
        mov     word [fix], fix_dividend
        mov     dx, 0x8000
        xor     ax, ax
        mov     cx, -1
        idiv    cx
        expect_equal ax, 100, "idiv -2^31 by -1: redone on the fixed dividend"
        expect_equal word [errors], 1, "idiv -2^31 by -1: one divide error"

        ; AAM with base 0: the fix rewrites the immediate of the AAM that
        ; the frame points at.
        call    start_case
        mov     word [fix], fix_aam_base
        mov     ax, 79
aam_site:
        db      0xD4, 0x00              ; aam 0
        expect_equal ax, 0x0709, "aam 0: redone with base 10"
        expect_equal word [fault_ip], aam_site, "aam 0: frame holds the aam itself"

        ; A handler that needs three tries: the division runs again after
        ; every return.
        call    start_case
        mov     word [fix], fix_on_third_error
        mov     ax, 50
        mov     bl, 0
        div     bl
        expect_equal word [errors], 3, "div retried after every return"
        expect_equal al, 10, "div retried: quotient after the third fix"
        expect_equal sp, 0x7000, "divide errors: stack restored"

        leave_machine

start_case:
        mov     word [errors], 0
        ret

divide_handler:
        inc     word [cs:errors]
        push    bp
        mov     bp, sp
        push    ax
        mov     ax, [bp+2]
        mov     [cs:fault_ip], ax
        mov     ax, [bp+4]
        mov     [cs:fault_cs], ax
        pop     ax
        call    [cs:fix]
        pop     bp
        iret

fix_divisor_bl:
        mov     bl, 7
        ret

fix_large_quotient:
        mov     bl, 0x20
        ret

fix_divisor_memory:
        mov     word [cs:divisor], 3
        ret

fix_dividend:
        mov     dx, 0xFFFF
        mov     ax, -100
        ret

fix_aam_base:                           ; BP addresses the frame
        push    bx
        push    es
        mov     bx, [bp+2]
        mov     es, [bp+4]
        mov     byte [es:bx+1], 10
        pop     es
        pop     bx
        ret

fix_on_third_error:
        cmp     word [cs:errors], 3
        jb      .not_yet
        mov     bl, 5
.not_yet:
        ret

fix:      dw 0
errors:   dw 0
fault_ip: dw 0
fault_cs: dw 0
divisor:  dw 0
