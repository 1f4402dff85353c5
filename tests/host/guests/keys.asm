; Shows how keys and timer interrupts arrive: the key handler (vector 7)
; prints the key byte at 0x4A6 in hex and a space, the timer handler
; (vector 8) a dot. After IDLE_TICKS timer interrupts without a key the run
; ends; IDLE_TICKS 0 runs forever.
%include "guest.inc"

%ifndef IDLE_TICKS
%define IDLE_TICKS 8
%endif
power_on:
        cli
        mov     ax, cs
        mov     ds, ax
        mov     ax, 0x9000
        mov     ss, ax
        mov     sp, 0xFFFE
        xor     ax, ax
        mov     es, ax
        set_vector 8, on_timer
        set_vector 7, on_key
        mov     si, text_ready
        call    put_string
        sti
.idle:  jmp     .idle

on_key:
        push    ax
        mov     al, [es:0x4A6]
        call    put_hex8
        mov     al, ' '
        call    put_char
        mov     byte [key_seen], 1
        pop     ax
        iret

on_timer:
        push    ax
        mov     al, '.'
        call    put_char
        cmp     byte [key_seen], 0
        mov     byte [key_seen], 0
        jne     .done
        inc     word [idle_ticks]
%if IDLE_TICKS
        cmp     word [idle_ticks], IDLE_TICKS
        jne     .done
        jmp     0x0000:0x0000
%endif
.done:  pop     ax
        iret

key_seen:   db 0
idle_ticks: dw 0
text_ready: db "ready", 13, 10, 0
