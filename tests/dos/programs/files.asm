; FILES.COM: reads IN.TXT, writes its text in upper case to OUT.TXT and a
; note to SUB\NOTE.TXT (making SUB), prints how many bytes it read and ends
; with ERRORLEVEL 3. ERRORLEVEL 1 and a message if a file call fails.
%include "dos.inc"

        mov     dx, in_name
        mov     ax, 0x3D00              ; open for reading
        int     0x21
        jc      failed
        mov     bx, ax
        mov     cx, BUFFER_BYTES
        mov     dx, buffer
        mov     ah, 0x3F                ; read
        int     0x21
        jc      failed
        mov     [count], ax
        mov     ah, 0x3E                ; close
        int     0x21

        mov     cx, [count]
        mov     si, buffer
.upper: jcxz    .written
        lodsb
        cmp     al, 'a'
        jb      .next
        cmp     al, 'z'
        ja      .next
        sub     byte [si - 1], 'a' - 'A'
.next:  loop    .upper
.written:
        mov     dx, out_name
        mov     si, buffer
        mov     cx, [count]
        call    write_file
        mov     ah, 0x39                ; make SUB; it may be there already
        mov     dx, sub_name
        int     0x21
        mov     dx, note_name
        mov     si, note
        mov     cx, NOTE_BYTES
        call    write_file

        print   read_text
        mov     ax, [count]
        call    print_number
        print   bytes_text
        exit    3

; creates the file named at DS:DX with CX bytes from DS:SI
write_file:
        push    cx
        xor     cx, cx
        mov     ah, 0x3C                ; create
        int     0x21
        pop     cx
        jc      failed
        mov     bx, ax
        mov     dx, si
        mov     ah, 0x40                ; write
        int     0x21
        jc      failed
        mov     ah, 0x3E
        int     0x21
        ret

; AX in decimal
print_number:
        mov     bx, 10
        xor     cx, cx
.digit: xor     dx, dx
        div     bx
        push    dx
        inc     cx
        test    ax, ax
        jnz     .digit
.out:   pop     dx
        add     dl, '0'
        mov     ah, 0x02
        int     0x21
        loop    .out
        ret

failed: print   failed_text
        exit    1

in_name         db "IN.TXT", 0
out_name        db "OUT.TXT", 0
sub_name        db "SUB", 0
note_name       db "SUB\NOTE.TXT", 0
note            db "written by FILES.COM", 13, 10
NOTE_BYTES      equ $ - note
read_text       db "FILES: read $"
bytes_text      db " bytes from IN.TXT", 13, 10, "$"
failed_text     db "FILES: a file call failed", 13, 10, "$"
count           dw 0
BUFFER_BYTES    equ 4096
buffer:
