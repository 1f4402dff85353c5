; The PC firmware of the tabula machine: power-on set-up, the BIOS services
; a DOS needs (video, disk, keyboard, time and the small ones), and the
; bootstrap. It follows the decode tables in the image and runs in segment
; F000; its working storage lives in the same segment, above the code,
; so that nothing below 640 KiB but the interrupt vectors, the BIOS data area
; and the video memory is ever touched on its own account.
;
; The host is reached through the two-byte host service instruction only
; (host_service.inc): 0F 00 console byte, 0F 01 local time, 0F 02 disk
; read, 0F 03 disk write, 0F 04 wait while idle, 0F 05 exit status.

%include "firmware/layout.inc"
%include "firmware/service_frame.inc"

; ---------------------------------------------------------------------------
; Power-on: vectors, data area, devices, then the bootstrap.
; ---------------------------------------------------------------------------
power_on:
        cli
        cld
        ; AX:CX hold the hard disk's size in sectors: keep it before anything
        ; else uses the registers.
        mov     bx, cs
        mov     ds, bx
        mov     [hd_size_lo], ax
        mov     [hd_size_hi], cx
        mov     ss, bx
        mov     sp, post_stack_top
power_on_common:
        call    clear_working_storage
        call    install_vectors
        call    init_data_area
        call    disk_init
        call    keyboard_init
        call    clock_init
        call    video_init
        int     19h                     ; never returns

; Zeroes the firmware's working storage (a warm restart finds it used).
clear_working_storage:
        push    cs
        pop     es
        mov     di, WORK_START
        mov     cx, (WORK_END - WORK_START) / 2
        xor     ax, ax
        rep     stosw
        ret

; Every vector first points at an IRET, then the services get theirs. The
; handlers' segment is F000; the data pointers (1Dh, 1Eh, 1Fh, 41h) name
; tables in this image.
install_vectors:
        xor     ax, ax
        mov     es, ax
        xor     di, di
        mov     cx, 256
.fill:
        mov     ax, iret_stub
        stosw
        mov     ax, cs
        stosw
        loop    .fill
        mov     si, vector_list
.next:
        cs lodsb
        cmp     al, 0xFF
        je      .done
        xor     ah, ah
        shl     ax, 1
        shl     ax, 1
        mov     di, ax
        cs lodsw
        stosw
        mov     ax, cs
        stosw
        jmp     .next
.done:
        ret

vector_list:
        db 0x00
        dw int00_divide_error
        db 0x05
        dw iret_stub                    ; print screen: nothing to print on
        db 0x07
        dw int07_key
        db 0x08
        dw int08_timer
        db 0x09
        dw int09_keyboard_irq
        db 0x0E
        dw int0e_diskette_irq
        db 0x10
        dw int10_video
        db 0x11
        dw int11_equipment
        db 0x12
        dw int12_memory_size
        db 0x13
        dw int13_disk
        db 0x14
        dw int14_serial
        db 0x15
        dw int15_system
        db 0x16
        dw int16_keyboard
        db 0x17
        dw int17_printer
        db 0x18
        dw int18_no_basic
        db 0x19
        dw int19_bootstrap
        db 0x1A
        dw int1a_time
        db 0x1D
        dw video_parameter_table
        db 0x1E
        dw diskette_parameter_table
        db 0x28
        dw int28_dos_idle
        db 0x2F
        dw int2f_multiplex
        db 0x41
        dw fixed_disk_parameter_table
        db 0xFF

; The BIOS data area at 0040:0000.
init_data_area:
        mov     ax, BDA_SEGMENT
        mov     es, ax
        xor     di, di
        mov     cx, 0x100 / 2
        xor     ax, ax
        rep     stosw
        mov     word [es:BDA_MEMORY_KIB], 640
        mov     word [es:BDA_KEY_HEAD], BDA_KEY_BUFFER
        mov     word [es:BDA_KEY_TAIL], BDA_KEY_BUFFER
        mov     word [es:BDA_KEY_START], BDA_KEY_BUFFER
        mov     word [es:BDA_KEY_END], BDA_KEY_BUFFER_END
        mov     byte [es:BDA_KEY_FLAGS3], 0x10  ; a 101/102-key keyboard
        ret

; Interrupts without a service of their own, and the hardware interrupts
; that have nothing to do here. FreeDOS chains to 08h, 09h and 0Eh with far
; calls through its own stubs, so each ends with IRET.
int09_keyboard_irq:
int0e_diskette_irq:
        push    ax
        mov     al, 0x20                ; end of interrupt, as on a PC
        out     0x20, al
        pop     ax
iret_stub:
        iret

%include "firmware/video.asm"
%ifdef PLAIN_CONSOLE
%include "firmware/stream.asm"          ; the one difference of the two images
%else
%include "firmware/terminal.asm"
%endif
%include "firmware/keyboard.asm"
%include "firmware/disk.asm"
%include "firmware/timer.asm"
%include "firmware/services.asm"

; ---------------------------------------------------------------------------
; The top of the segment: reset vector, date and model byte. Everything
; between the code and here is the working storage described in layout.inc.
; ---------------------------------------------------------------------------
        ; (a negative count here means the code has grown into the storage)
        times (WORK_START - 0x100) - ($ - $$) db 0
        times (0xFFF0 - 0x100) - ($ - $$) db 0
reset_vector:
        jmp     0xF000:power_on
        db      '01/01/25'              ; F000:FFF5, release date
        db      0
        db      0xFE                    ; F000:FFFE, model byte: PC/XT
        db      0
