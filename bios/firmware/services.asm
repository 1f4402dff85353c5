; The small services, the bootstrap and the messages.

; Returns from a service with the carry flag of the interrupted code set
; to result_cf (which is cleared); the other flags stay as they were.
iret_result_cf:
        push    bp
        mov     bp, sp                  ; [bp+2] IP, [bp+4] CS, [bp+6] flags
        shr     byte [cs:result_cf], 1
        jc      .set
        and     byte [bp + 6], ~FLAGS_CF_BIT & 0xFF
        pop     bp
        iret
.set:
        or      byte [bp + 6], FLAGS_CF_BIT
        pop     bp
        iret

int11_equipment:
        push    ds
        mov     ds, [cs:bda_segment_word]
        mov     ax, [BDA_EQUIPMENT]
        pop     ds
        iret

int12_memory_size:
        push    ds
        mov     ds, [cs:bda_segment_word]
        mov     ax, [BDA_MEMORY_KIB]
        pop     ds
        iret

; No serial port: every function times out.
int14_serial:
        cmp     ah, 0x01
        je      .send
        mov     ax, 0x8000              ; line status: time-out
        iret
.send:
        mov     ah, 0x80
        iret

; No printer: time-out and I/O error.
int17_printer:
        mov     ah, 0x09
        iret

; 88h: no memory above 1 MiB (AX = 0). AX = 5307h, BX = 0001h, CX = 0003h
; (power off, as an APM BIOS names it): the terminal is tidied and the run
; ends. Everything else: CF = 1, AH = 86h.
int15_system:
        cmp     ah, 0x88
        je      .extended_memory
        cmp     ax, 0x5307
        jne     .unsupported
        cmp     bx, 0x0001
        jne     .unsupported
        cmp     cx, 0x0003
        jne     .unsupported
        jmp     power_off
.extended_memory:
        xor     ax, ax
        mov     byte [cs:result_cf], 0
        jmp     iret_result_cf
.unsupported:
        mov     ah, 0x86
        mov     byte [cs:result_cf], 1
        jmp     iret_result_cf

; Ends the run: the machine stops when it reaches 0000:0000.
power_off:
        cli
        push    cs
        pop     ds
        call    render_power_off
        jmp     0x0000:0x0000

; No ROM BASIC: say so, wait for a key, start again.
int18_no_basic:
        mov     si, text_no_basic
        jmp     halt_with_message

; The firmware's own divide-error handler, until a system installs its own:
; the dividing instruction would only be run again, so the machine stops.
int00_divide_error:
        mov     si, text_divide_error
halt_with_message:
        push    cs
        pop     ds
        call    print_string
        mov     si, text_press_key_restart
        call    print_string
        xor     ah, ah
        int     16h
        jmp     warm_restart

; SI = zero-terminated string in this segment, through the teletype.
print_string:
        push    ax
        push    bx
.next:
        cs lodsb
        or      al, al
        jz      .end
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     10h
        jmp     .next
.end:
        pop     bx
        pop     ax
        ret

; --- INT 19h: the bootstrap ---------------------------------------------------

; The floppy when there is one and its first sector ends in 55AA, else the
; hard disk; the sector goes to 0000:7C00 and runs with DL = its drive.
int19_bootstrap:
        push    cs
        pop     ds
        mov     ax, cs
        mov     ss, ax
        mov     sp, post_stack_top
.retry:
        cmp     byte [floppy_present], 0
        je      .hard_disk
        xor     dl, dl
        call    load_boot_sector
        jnc     .boot
.hard_disk:
        cmp     byte [hd_present], 0
        je      .nothing
        mov     dl, 0x80
        call    load_boot_sector
        jnc     .boot
.nothing:
        mov     si, text_no_boot
        call    print_string
        xor     ah, ah
        int     16h
        jmp     .retry
.boot:
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, 0x7C00
        sti
        jmp     0x0000:0x7C00

; DL = drive -> its first sector at 0000:7C00, CF = 1 when it could not be
; read or does not end in 55AA.
load_boot_sector:
        push    dx
        xor     ax, ax
        mov     es, ax
        mov     bx, 0x7C00
        mov     ax, 0x0201
        mov     cx, 0x0001
        xor     dh, dh
        int     13h
        pop     dx
        jc      .ret
        cmp     word [es:0x7DFE], 0xAA55
        je      .ret
        stc
.ret:
        ret

; A restart that keeps what the emulator told at power-on.
warm_restart:
        cli
        cld
        mov     ax, cs
        mov     ds, ax
        mov     ss, ax
        mov     sp, post_stack_top
        jmp     power_on_common

text_no_boot:           db 'No bootable disk. Press a key to retry.', 13, 10, 0
text_no_basic:          db 'No ROM BASIC.', 13, 10, 0
text_divide_error:      db 13, 10, 'Divide error.', 13, 10, 0
text_press_key_restart: db 'Press a key to restart.', 13, 10, 0
