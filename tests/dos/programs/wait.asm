; WAIT.COM: says it is ready, waits for a key, then writes OUT.TXT; so that
; a test can change the host folder while DOS runs.
%include "dos.inc"

        print   ready
        mov     ah, 0x08                ; a key, without echo
        int     0x21
        create_file name, text, TEXT_BYTES
        print   done
        exit    0

name            db "OUT.TXT", 0
text            db "written by WAIT.COM", 13, 10
TEXT_BYTES      equ $ - text
ready           db "WAIT: ready", 13, 10, "$"
done            db "WAIT: done", 13, 10, "$"
