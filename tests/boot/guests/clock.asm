; INT 1Ah as a program sees it:
;   R cf cx dx    02h: the time in BCD
;   D cf cx dx    04h: the date in BCD
;   B             36 ticks after the start: the host's timing begins
;   W cx dx       00h: the tick count 36 ticks (2 s) later
;   S cx dx       00h right after 01h set it to 1000h
%include "guest.inc"

main:
        mov     ah, 0x02
        int     0x1A
        mov     bl, 'R'
        call    report
        mov     ah, 0x04
        int     0x1A
        mov     bl, 'D'
        call    report
        call    wait_36_ticks           ; once the clock has settled,
        mov     al, 'B'                 ; the host times the next 36
        call    print_char
        call    newline
        call    wait_36_ticks
        mov     al, 'W'
        call    print_char
        mov     al, ' '
        call    print_char
        mov     ax, cx
        call    print_hex16
        mov     ax, dx
        call    print_hex16
        call    newline
        mov     ah, 0x01
        xor     cx, cx
        mov     dx, 0x1000
        int     0x1A
        mov     ah, 0x00
        int     0x1A
        mov     al, 'S'
        call    print_char
        mov     al, ' '
        call    print_char
        mov     ax, cx
        call    print_hex16
        mov     ax, dx
        call    print_hex16
        call    newline
        jmp     power_off

; -> CX:DX = the tick count, 36 ticks after the call.
wait_36_ticks:
        mov     ah, 0x00
        int     0x1A
        add     dx, 36
        adc     cx, 0
        mov     [until_lo], dx
        mov     [until_hi], cx
.wait:
        mov     ah, 0x00
        int     0x1A
        cmp     cx, [until_hi]
        jb      .wait
        cmp     dx, [until_lo]
        jb      .wait
        ret

; BL = letter; CF, CX and DX as INT 1Ah left them: "R cf cx dx".
report:
        mov     al, bl
        call    print_char
        mov     al, ' '
        call    print_char
        mov     al, '0'
        adc     al, 0
        call    print_char
        mov     al, ' '
        call    print_char
        mov     ax, cx
        call    print_hex16
        mov     ax, dx
        call    print_hex16
        jmp     newline

until_lo:       dw 0
until_hi:       dw 0

%include "end.inc"
