; POWEROFF.COM: ends the tabula run from DOS, with an exit status.
;
;   POWEROFF [status]       status 0-255, 0 when none is given
;
; The status becomes the emulator's exit status (host service 5), so that a
; batch file can hand back its program's: POWEROFF %ERRORLEVEL%. DOS's disk
; buffers are written first (INT 21h 0Dh); then the firmware is asked to
; power off (AX = 5307h, BX = 0001h, CX = 0003h, as an APM BIOS names it),
; which leaves the host terminal tidy; should that return, it jumps to
; 0000:0000, where the machine stops. A status that is not a number from 0
; to 255 powers nothing off: it says so and ends with ERRORLEVEL 1.
        cpu     8086
        bits    16
        org     0x100

%include "firmware/host_service.inc"

COMMAND_TAIL_LENGTH     equ 0x80
COMMAND_TAIL            equ 0x81

start:
        cld
        mov     si, COMMAND_TAIL
        mov     cl, [COMMAND_TAIL_LENGTH]
        xor     ch, ch
        call    skip_blanks
        xor     bx, bx                  ; the status
        jcxz    power_off
        cmp     byte [si], '/'
        je      help
        xor     di, di                  ; digits seen
.digit:
        mov     al, [si]
        sub     al, '0'
        cmp     al, 9
        ja      .end_of_number
        xor     ah, ah
        xchg    ax, bx                  ; AX = the status so far, BX = digit
        mov     dx, 10
        mul     dx
        add     bx, ax
        cmp     bx, 255
        ja      bad_status
        inc     di
        inc     si
        loop    .digit
.end_of_number:
        or      di, di
        jz      bad_status
        call    skip_blanks
        jcxz    power_off
bad_status:
        mov     dx, text_bad_status
        mov     ah, 0x09
        int     0x21
        mov     ax, 0x4C01
        int     0x21

help:
        mov     dx, text_help
        mov     ah, 0x09
        int     0x21
        mov     ax, 0x4C00
        int     0x21

; BL = the exit status.
power_off:
        mov     ah, 0x0D                ; DOS writes what it holds
        int     0x21
        mov     al, bl
        host_set_exit_status
        mov     ax, 0x5307
        mov     bx, 0x0001
        mov     cx, 0x0003
        int     0x15
        cli
        jmp     0x0000:0x0000

; SI, CX = the rest of the command tail -> past its blanks.
skip_blanks:
        jcxz    .ret
        cmp     byte [si], ' '
        je      .skip
        cmp     byte [si], 9
        jne     .ret
.skip:
        inc     si
        loop    skip_blanks
.ret:
        ret

text_bad_status:        db 'POWEROFF: the status must be a number from 0 to 255', 13, 10, '$'
text_help:              db 'POWEROFF [status]: ends the tabula run, its exit status the number given', 13, 10
                        db "(0-255, 0 without one); POWEROFF %ERRORLEVEL% hands on the last program's", 13, 10, '$'
