; HANG.COM: writes HANG.TXT, then never ends.
%include "dos.inc"

        create_file name, text, TEXT_BYTES
        print   started
forever:
        jmp     forever

name            db "HANG.TXT", 0
text            db "written before the hang", 13, 10
TEXT_BYTES      equ $ - text
started         db "HANG: started", 13, 10, "$"
