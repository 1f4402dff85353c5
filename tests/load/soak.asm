; A long run under load: mixed integer work with the timer interrupt at every
; tick and keys arriving as fast as the host delivers them. The key handler
; checks that the keys come in order (each one the previous plus 1, modulo
; 256) and counts them; at the end the program prints the key count and the
; number of keys out of order, and stops the machine.
;
; OUTER_LOOPS * INNER_LOOPS iterations of an 8-instruction body, plus the
; interrupt handlers' own instructions.
%ifndef OUTER_LOOPS
%define OUTER_LOOPS 1250
%endif
%ifndef KEY_TOTAL
%define KEY_TOTAL 0
%endif
INNER_LOOPS equ 50000

power_on:
        cli
        xor     ax, ax
        mov     ds, ax
        mov     ss, ax
        mov     sp, 0x7000
        mov     word [8*4], timer_handler
        mov     word [8*4+2], cs
        mov     word [7*4], key_handler
        mov     word [7*4+2], cs
        mov     word [cs:key_count], 0
        mov     word [cs:key_count+2], 0
        mov     word [cs:out_of_order], 0
        mov     byte [cs:expected_key], 0
        mov     word [cs:ticks], 0
        mov     word [cs:outer], OUTER_LOOPS
        sti
work:
        mov     cx, INNER_LOOPS
.inner:
        add     ax, cx                  ; 8 instructions per iteration
        xor     bx, ax
        mov     [0x600], bx
        add     dx, [0x600]
        rol     dx, 1
        inc     si
        dec     di
        loop    .inner
        dec     word [cs:outer]
        jnz     work
        ; The work is done; keys may still be on their way from a slow
        ; writer. Wait for the rest (the test's timeout bounds the wait).
.wait_for_keys:
        cmp     word [cs:key_count+2], KEY_TOTAL >> 16
        jb      .wait_for_keys
        cmp     word [cs:key_count], KEY_TOTAL & 0xFFFF
        jb      .wait_for_keys
        cli
        mov     ax, [cs:key_count+2]
        call    print_hex
        mov     ax, [cs:key_count]
        call    print_hex
        mov     al, ' '
        db      0x0F, 0x00
        mov     ax, [cs:out_of_order]
        call    print_hex
        mov     al, ' '
        db      0x0F, 0x00
        mov     ax, [cs:ticks]
        call    print_hex
        mov     al, 10
        db      0x0F, 0x00
        jmp     0x0000:0x0000

timer_handler:
        inc     word [cs:ticks]
        iret

key_handler:
        push    ax
        mov     al, [0x4A6]
        cmp     al, [cs:expected_key]
        je      .in_order
        inc     word [cs:out_of_order]
.in_order:
        inc     al
        mov     [cs:expected_key], al
        add     word [cs:key_count], 1
        adc     word [cs:key_count+2], 0
        pop     ax
        iret

print_hex:
        mov     cx, 4
.digit:
        push    cx
        mov     cl, 4
        rol     ax, cl
        pop     cx
        push    ax
        and     al, 0x0F
        add     al, '0'
        cmp     al, '9'
        jbe     .out
        add     al, 7
.out:
        db      0x0F, 0x00
        pop     ax
        loop    .digit
        ret

key_count:    dd 0
out_of_order: dw 0
expected_key: db 0
ticks:        dw 0
outer:        dw 0
