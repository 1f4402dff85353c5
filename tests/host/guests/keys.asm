; Shows how keys and timer interrupts arrive: the key handler (vector 7)
; prints the key byte at 0x4A6 in hex and a space, the timer handler
; (vector 8) a dot. After IDLE_TICKS timer interrupts without a key the run
; ends; IDLE_TICKS 0 runs forever. With MASKED_TICKS, the keyboard is
; masked at the interrupt controller (bit 1 of port 21h) for that many timer
; interrupts first, which do not count as idle.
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
%ifdef MASKED_TICKS
        mov     al, 0xFF
        out     0x21, al
%endif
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
%ifdef MASKED_TICKS
        cmp     word [masked_ticks], MASKED_TICKS
        je      .unmasked
        inc     word [masked_ticks]
        cmp     word [masked_ticks], MASKED_TICKS
        jne     .done
        mov     al, 0xFD                ; everything but the keyboard stays masked
        out     0x21, al
        jmp     .done
.unmasked:
%endif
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

masked_ticks: dw 0
key_seen:   db 0
idle_ticks: dw 0
text_ready: db "ready", 13, 10, 0
