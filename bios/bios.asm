; The tabula BIOS image: the decode tables that make the machine an 8086,
; and the firmware that makes it a PC. Loaded at F000:0100; execution starts
; at its first byte, so it begins with a jump over the table directory.
;
; Assembling with -DGUEST_PROGRAM="path.asm" puts that program in place of
; the firmware: test programs then run on the real tables with nothing else
; between them and the machine.
        cpu     8086
        bits    16
        org     0x100

image_start:
        jmp     near power_on           ; three bytes: the directory is at offset 3

%include "tables.asm"

%ifdef GUEST_PROGRAM
%include GUEST_PROGRAM
%else
%include "firmware/firmware.asm"
%endif
