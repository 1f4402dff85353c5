; The keyboard: the host's key bytes, delivered one at a time by INT 7 (the
; byte at 0000:04A6), are kept in a large ring in F000 as they came, then
; translated into BIOS scan code and character pairs in the keyboard buffer
; of the data area as room allows; INT 16h reads them.
;
; The bytes are what a terminal sends: printable ASCII, control characters,
; UTF-8 for characters beyond ASCII, and escape sequences for the cursor
; and function keys. An Esc with nothing after it for a few timer
; interrupts is the Esc key itself.
;
; Keys that a script pipes in arrive as fast as the timer delivers them;
; when the ring is nearly full, the keyboard's interrupt is masked at the
; interrupt controller, which makes the host hold further keys, until the
; ring has drained to half.

ESC_TIMEOUT             equ 3           ; INT 8s without a key that end an Esc
IDLE_POLLS              equ 128         ; empty polls in a tick: the guest idles
IDLE_POLLS_AGAIN        equ 8           ; and goes on idling

keyboard_init:
        mov     word [raw_head], 0
        mov     word [raw_tail], 0
        ret

; --- INT 7: one key byte from the host --------------------------------------

int07_key:
        push    ax
        push    bx
        push    ds
        xor     ax, ax
        mov     ds, ax
        mov     al, [0x04A6]
        push    cs
        pop     ds
        mov     bx, [raw_head]
        mov     [raw_ring + bx], al
        inc     bx
        and     bx, RAW_RING_MASK
        cmp     bx, [raw_tail]
        je      .full                   ; (only if a guest unmasks the keyboard)
        mov     [raw_head], bx
.full:
        mov     byte [key_delivered], 1
        mov     byte [idle_interrupts], 0
        call    hold_keys_when_full
        pop     ds
        pop     bx
        pop     ax
        iret

; Flow control: when the ring is nearly full, the keyboard's bit in the
; interrupt mask (port 21h) is set, as a PC's firmware would, and the host
; keeps further keys until the ring has drained to half. DS = CS.
hold_keys_when_full:
        cmp     byte [raw_held], 0
        jne     .ret
        call    raw_count
        cmp     ax, RAW_HOLD_OFF
        jb      .ret
        mov     byte [raw_held], 1
        in      al, PIC_MASK_PORT
        or      al, PIC_KEYBOARD_BIT
        out     PIC_MASK_PORT, al
.ret:
        ret

release_held_keys:
        cmp     byte [raw_held], 0
        je      .ret
        push    ax
        call    raw_count
        cmp     ax, RAW_RESUME
        jae     .still_full
        mov     byte [raw_held], 0
        in      al, PIC_MASK_PORT
        and     al, ~PIC_KEYBOARD_BIT & 0xFF
        out     PIC_MASK_PORT, al
.still_full:
        pop     ax
.ret:
        ret

; -> AX = bytes waiting in the ring.
raw_count:
        mov     ax, [raw_head]
        sub     ax, [raw_tail]
        and     ax, RAW_RING_MASK
        ret

; --- translation --------------------------------------------------------------

; Moves complete keys from the ring into the keyboard buffer while it has
; room. DS = CS.
pump_keys:
        push    ax
        push    bx
        push    cx
        push    dx
        push    si
        push    es
        mov     es, [bda_segment_word]
.next:
        mov     ax, [raw_head]
        cmp     ax, [raw_tail]
        je      .done
        call    buffer_has_room
        jc      .done
        call    translate_key           ; CF: incomplete, AX = key or 0
        jc      .done
        or      ax, ax
        jz      .next
        call    buffer_store
        jmp     .next
.done:
        call    release_held_keys
        pop     es
        pop     si
        pop     dx
        pop     cx
        pop     bx
        pop     ax
        ret

; CL = n -> AL = the n-th waiting byte (0 = the oldest); CF = 1 when there
; are not that many.
raw_peek:
        push    bx
        mov     bx, [raw_head]
        sub     bx, [raw_tail]
        and     bx, RAW_RING_MASK
        cmp     bl, cl
        ja      .there
        or      bh, bh
        jnz     .there
        stc
        pop     bx
        ret
.there:
        mov     bl, cl
        xor     bh, bh
        add     bx, [raw_tail]
        and     bx, RAW_RING_MASK
        mov     al, [raw_ring + bx]
        clc
        pop     bx
        ret

; CL = count of bytes taken from the ring.
raw_consume:
        push    ax
        xor     ch, ch
        mov     ax, [raw_tail]
        add     ax, cx
        and     ax, RAW_RING_MASK
        mov     [raw_tail], ax
        pop     ax
        ret

; Modifiers of a key, as the xterm sequences number them (their parameter
; less one).
MOD_SHIFT               equ 1
MOD_ALT                 equ 2
MOD_CTRL                equ 4

; Translates the key at the start of the ring. -> CF = 1: it is not
; complete yet (nothing taken); else its bytes are taken and AX = scan code
; and character, or 0 for bytes that make no key, with its modifiers in
; key_modifiers (MOD_*).
translate_key:
        mov     byte [key_modifiers], 0
        xor     cl, cl
        call    raw_peek
        mov     dl, [last_raw_cr]
        mov     byte [last_raw_cr], 0
        cmp     al, 0x1B
        je      escape_sequence
        cmp     al, 0x80
        jae     utf8_character
        mov     cl, 1
        call    raw_consume
        cmp     al, 0x0A
        jne     .not_lf
        xor     ax, ax
        or      dl, dl                  ; CR LF is one Enter
        jnz     .ret
        mov     al, 0x0D
        jmp     ascii_key
.not_lf:
        cmp     al, 0x0D
        jne     .not_cr
        mov     byte [last_raw_cr], 1
.not_cr:
        cmp     al, 0x7F
        jne     ascii_key
        mov     al, 0x08                ; Delete as the terminal's Backspace
        jmp     ascii_key
.ret:
        clc
        ret

; AL = an ASCII character -> AX = its key, and the modifiers its key takes
; on a US keyboard: Shift for capitals and the upper signs, Ctrl for the
; control characters but Backspace, Tab, Enter and Esc.
ascii_key:
        call    ascii_modifiers
        mov     bx, ascii_scan_codes
        mov     ah, al
        cs xlatb
        xchg    al, ah
        clc
        ret

; AL = an ASCII character -> key_modifiers as ascii_key says. Keeps AX.
ascii_modifiers:
        push    cx
        push    di
        push    es
        mov     byte [key_modifiers], MOD_CTRL
        cmp     al, ' '
        jae     .printable
        cmp     al, 0x08
        je      .plain
        cmp     al, 0x09
        je      .plain
        cmp     al, 0x0D
        je      .plain
        cmp     al, 0x1B
        jne     .ret
.plain:
        mov     byte [key_modifiers], 0
        jmp     .ret
.printable:
        mov     byte [key_modifiers], MOD_SHIFT
        cmp     al, 'A'
        jb      .sign
        cmp     al, 'Z'
        jbe     .ret
.sign:
        push    cs
        pop     es
        mov     di, shifted_signs
        mov     cx, SHIFTED_SIGNS
        repne   scasb
        je      .ret
        mov     byte [key_modifiers], 0
.ret:
        pop     es
        pop     di
        pop     cx
        ret

; ESC at the start of the ring: a sequence of a cursor or function key, Alt
; with the key that follows at once, or the Esc key itself.
escape_sequence:
        mov     cl, 1
        call    raw_peek
        jc      .alone
        cmp     al, '['
        je      .csi
        cmp     al, 'O'
        je      .ss3
        cmp     al, 0x7F
        ja      .esc_key
        cmp     al, ' '
        jae     .alt
        cmp     al, 0x08
        je      .alt
        cmp     al, 0x09
        je      .alt
        cmp     al, 0x0D
        je      .alt
.esc_key:
        mov     cl, 1
        call    raw_consume
        mov     ax, 0x011B
        clc
        ret
.alone:
        cmp     byte [idle_interrupts], ESC_TIMEOUT
        jae     .esc_key
        stc                             ; wait: more may follow
        ret
.alt:
        ; Alt and the key of the character: no character, the scan code as
        ; the PC gives it with Alt (the digit row moves to 78h-83h, Tab is
        ; A5h); Alt with Space keeps its space
        mov     cl, 2
        call    raw_consume
        call    ascii_modifiers
        or      byte [key_modifiers], MOD_ALT
        and     byte [key_modifiers], ~MOD_CTRL & 0xFF
        mov     bx, ascii_scan_codes
        mov     ah, al
        cs xlatb
        xchg    al, ah
        cmp     al, ' '
        je      .ret
        xor     al, al
        cmp     ah, 0x02
        jb      .ret
        cmp     ah, 0x0D
        ja      .not_digit_row
        add     ah, 0x76
        jmp     .ret
.not_digit_row:
        cmp     ah, 0x0F
        jne     .ret
        mov     ah, 0xA5
        jmp     .ret
.ss3:
        ; ESC O, a digit for the modifiers (as some terminals send), a final
        mov     cl, 2
        call    raw_peek
        jc      .alone
        xor     dx, dx
        mov     si, ss3_keys
        cmp     al, '1'
        jb      .lookup_final
        cmp     al, '9'
        ja      .lookup_final
        sub     al, '0'
        mov     dh, al
        mov     cl, 3
        call    raw_peek
        jc      .alone
        jmp     .lookup_final
.csi:
        ; ESC [ [ A..E: the Linux console's F1-F5
        mov     cl, 2
        call    raw_peek
        jc      .alone
        cmp     al, '['
        jne     .parameters
        mov     cl, 3
        call    raw_peek
        jc      .alone
        xor     dx, dx
        mov     si, linux_function_keys
        jmp     .lookup_final
.parameters:
        ; parameter bytes 30h-3Fh, then intermediates 20h-2Fh, then the final
        ; byte 40h-7Eh. DL = the first number (which key ends in '~'), DH
        ; = the second (the modifiers plus one); BL counts the parameters,
        ; BH is set by bytes that make the sequence no key of ours.
        xor     dx, dx
        xor     bx, bx
        mov     cl, 2
.byte:
        call    raw_peek
        jc      .alone
        cmp     al, '$'                 ; rxvt's final for Shift with a '~' key
        je      .final
        cmp     al, 0x40
        jae     .final
        cmp     al, 0x20
        jb      .esc_key                ; not a sequence after all
        cmp     cl, 16
        jae     .esc_key
        inc     cl
        cmp     al, ';'
        je      .next_parameter
        sub     al, '0'
        cmp     al, 9
        ja      .odd_byte
        cmp     bl, 1
        ja      .byte
        mov     ch, al                  ; the digit
        mov     al, dl
        jb      .number
        mov     al, dh
.number:
        cmp     al, 24                  ; as large as no key's number: stays so
        ja      .byte
        mov     ah, 10
        mul     ah
        add     al, ch
        or      bl, bl
        jnz     .second
        mov     dl, al
        jmp     .byte
.second:
        mov     dh, al
        jmp     .byte
.next_parameter:
        inc     bl
        jmp     .byte
.odd_byte:
        mov     bh, 1
        jmp     .byte
.final:
        cmp     al, 0x7E
        ja      .esc_key
        inc     cl
        or      bh, bh
        jnz     .no_key
        mov     si, tilde_finals
.tilde_final:
        ; '~' and rxvt's '$', '^' and '@': the first number names the key
        cmp     byte [si], 0
        je      .letter
        cmp     al, [si]
        je      .tilde
        add     si, 2
        jmp     .tilde_final
.tilde:
        call    raw_consume
        mov     al, [si + 1]
        mov     [key_modifiers], al
        xor     ax, ax
        cmp     dl, TILDE_KEYS
        jae     .ret
        mov     bl, dl
        xor     bh, bh
        mov     al, [tilde_keys + bx]
        jmp     named_key
.letter:
        mov     si, csi_letter_keys
        dec     cl
.lookup_final:
        ; SI = table of (final byte, key, modifiers) rows; AL = the final
        ; byte at position CL; DH = the modifiers plus one, or 0
        inc     cl
        call    raw_consume
        mov     bl, al
.search:
        cmp     byte [si], 0
        je      .unknown
        cmp     bl, [si]
        je      .found
        add     si, 3
        jmp     .search
.found:
        mov     al, [si + 2]
        mov     [key_modifiers], al
        mov     al, [si + 1]
        jmp     named_key
.no_key:
        call    raw_consume
.unknown:
        xor     ax, ax
.ret:
        clc
        ret

; AL = a key of key_codes, DH = the modifiers of an xterm sequence plus one
; (0 or 1: none), more to those in key_modifiers -> AX = the key's code
; with the first of Alt, Ctrl and Shift that is held, as on a PC.
named_key:
        cmp     al, NO_KEY
        je      .none
        cmp     dh, 2
        jb      .modifiers_known
        dec     dh
        test    dh, 8                   ; Meta, as Alt
        jz      .no_meta
        or      dh, MOD_ALT
.no_meta:
        and     dh, MOD_SHIFT | MOD_ALT | MOD_CTRL
        or      [key_modifiers], dh
.modifiers_known:
        xor     ah, ah
        shl     ax, 1
        shl     ax, 1
        mov     bx, ax                  ; BX = the key's row
        mov     al, [key_modifiers]
        test    al, MOD_ALT
        jnz     .alt
        test    al, MOD_CTRL
        jnz     .ctrl
        test    al, MOD_SHIFT
        jz      .code
        inc     bx
        jmp     .code
.alt:
        inc     bx
.ctrl:
        inc     bx
        inc     bx
.code:
        mov     ah, [key_codes + bx]
        xor     al, al
        cmp     ah, 0x1C                ; keypad Enter keeps its CR
        jne     .ret
        mov     al, 0x0D
.ret:
        clc
        ret
.none:
        xor     ax, ax
        clc
        ret

; AL = a byte of 80h or more at the start of the ring: UTF-8 for a
; character that code page 437 has becomes that character; a byte that
; starts no UTF-8 sequence is taken as a code page 437 character itself.
utf8_character:
        mov     ah, 1                   ; continuation bytes that follow
        cmp     al, 0xC2
        jb      .raw
        cmp     al, 0xE0
        jb      .lead
        inc     ah
        cmp     al, 0xF0
        jb      .lead
        inc     ah
        cmp     al, 0xF5
        jae     .raw
.lead:
        mov     dl, al                  ; DL = lead, DH = continuations
        mov     dh, ah
        mov     cl, 1
.continuation:
        call    raw_peek
        jc      .incomplete
        mov     ch, al
        and     ch, 0xC0
        cmp     ch, 0x80
        jne     .raw_lead
        inc     cl
        cmp     cl, dh
        jbe     .continuation
        ; complete: decode (only 2- and 3-byte forms can be in the table)
        cmp     dh, 3
        je      .drop
        mov     bx, 1
        mov     al, dl
        and     ax, 0x1F
        cmp     dh, 2
        jne     .add
        and     al, 0x0F
        call    .shift_in
.add:
        call    .shift_in
        push    cx
        mov     cx, 128
        mov     si, cp437_unicode + 0x80 * 2
.find:
        cmp     ax, [si]
        je      .found
        add     si, 2
        loop    .find
        pop     cx
.drop:
        inc     dh
        mov     cl, dh
        call    raw_consume
        xor     ax, ax
        clc
        ret
.found:
        pop     cx
        inc     dh
        mov     cl, dh
        call    raw_consume
        sub     si, cp437_unicode
        shr     si, 1
        mov     ax, si                  ; character, scan code 0
        xor     ah, ah
        clc
        ret
.incomplete:
        cmp     byte [idle_interrupts], ESC_TIMEOUT
        jae     .raw_lead
        stc
        ret
.raw_lead:
        mov     al, dl
.raw:
        mov     cl, 1
        call    raw_consume
        xor     ah, ah
        clc
        ret
; AX = code point so far, BX = index of the next continuation byte:
; appends its six bits.
.shift_in:
        push    cx
        mov     cl, 6
        shl     ax, cl
        pop     cx
        push    ax
        push    cx
        mov     cl, bl
        call    raw_peek
        pop     cx
        and     al, 0x3F
        mov     ch, al
        pop     ax
        or      al, ch
        inc     bx
        ret

; --- the keyboard buffer in the data area (ES = 0040h) ----------------------

; -> CF = 1 when the buffer is full.
buffer_has_room:
        push    bx
        call    buffer_next_tail
        cmp     bx, [es:BDA_KEY_HEAD]
        stc
        je      .ret
        clc
.ret:
        pop     bx
        ret

; -> BX = where the tail goes after one more key.
buffer_next_tail:
        mov     bx, [es:BDA_KEY_TAIL]
        inc     bx
        inc     bx
        cmp     bx, [es:BDA_KEY_END]
        jb      .ret
        mov     bx, [es:BDA_KEY_START]
.ret:
        ret

; AX = key, stored at the tail with its key_modifiers. -> CF = 1 when the
; buffer was full.
buffer_store:
        push    bx
        push    si
        call    buffer_next_tail
        cmp     bx, [es:BDA_KEY_HEAD]
        stc
        je      .ret
        mov     si, [es:BDA_KEY_TAIL]
        mov     [es:si], ax
        mov     [es:BDA_KEY_TAIL], bx
        call    modifiers_slot
        push    ax
        mov     al, [key_modifiers]
        mov     [buffer_modifiers + si], al
        pop     ax
        clc
.ret:
        pop     si
        pop     bx
        ret

; SI = a key's place in the buffer -> SI = the place of its modifiers in
; buffer_modifiers (the buffer may lie anywhere in segment 0040h).
modifiers_slot:
        shr     si, 1
        and     si, BUFFER_MODIFIERS - 1
        ret

; The shift state in the data area follows the modifiers of the key at the
; head of the buffer, which a program is about to read: a terminal tells
; no more about the keys held down.
show_key_modifiers:
        push    ax
        push    si
        mov     si, [es:BDA_KEY_HEAD]
        call    modifiers_slot
        mov     ah, [buffer_modifiers + si]
        mov     al, [es:BDA_SHIFT_FLAGS]
        and     al, 0xF0
        test    ah, MOD_SHIFT
        jz      .no_shift
        or      al, SHIFT_FLAG_LEFT_SHIFT
.no_shift:
        test    ah, MOD_CTRL
        jz      .no_ctrl
        or      al, SHIFT_FLAG_CTRL
.no_ctrl:
        test    ah, MOD_ALT
        jz      .no_alt
        or      al, SHIFT_FLAG_ALT
.no_alt:
        mov     [es:BDA_SHIFT_FLAGS], al
        ; the left Ctrl and Alt keys, in the second byte
        mov     al, [es:BDA_SHIFT_FLAGS2]
        and     al, 0xFC
        test    ah, MOD_CTRL
        jz      .no_left_ctrl
        or      al, 0x01
.no_left_ctrl:
        test    ah, MOD_ALT
        jz      .no_left_alt
        or      al, 0x02
.no_left_alt:
        mov     [es:BDA_SHIFT_FLAGS2], al
        pop     si
        pop     ax
        ret

; -> ZF = 1 when empty, else AX = the key at the head.
buffer_peek:
        push    bx
        mov     bx, [es:BDA_KEY_HEAD]
        cmp     bx, [es:BDA_KEY_TAIL]
        je      .ret
        mov     ax, [es:bx]
.ret:
        pop     bx
        ret

; Drops the key at the head.
buffer_remove:
        push    bx
        mov     bx, [es:BDA_KEY_HEAD]
        inc     bx
        inc     bx
        cmp     bx, [es:BDA_KEY_END]
        jb      .store
        mov     bx, [es:BDA_KEY_START]
.store:
        mov     [es:BDA_KEY_HEAD], bx
        pop     bx
        ret

; --- INT 16h --------------------------------------------------------------------

; 00h/10h read a key (waits), 01h/11h look at the next key (ZF = 1: none),
; 02h/12h shift flags, 05h store a key (CX; AL = 1 when full). The 00h/01h
; forms skip the keys that only the enhanced keyboard has (F11, F12).
int16_keyboard:
        push    bp
        mov     bp, sp                  ; [bp+2] IP, [bp+4] CS, [bp+6] flags
        push    bx
        push    ds
        push    es
        push    cs
        pop     ds
        mov     es, [bda_segment_word]
        mov     bl, ah
        and     bl, 0xEF                ; 10h-12h as 00h-02h
        cmp     bl, 0x00
        je      .read
        cmp     bl, 0x01
        je      .peek
        cmp     bl, 0x02
        je      .shift_flags
        cmp     ah, 0x05
        je      .store
        jmp     .return
.read:
        mov     bh, ah
.wait:
        cli
        call    pump_keys
        call    buffer_peek
        jnz     .got
        call    wait_for_key
        sti                             ; the timer and keys come in here
        jmp     .wait
.got:
        call    filter_key
        jc      .wait
        call    show_key_modifiers
        call    buffer_remove
        mov     word [empty_polls], 0
        jmp     .return
.peek:
        mov     bh, ah
.peek_again:
        call    pump_keys
        call    buffer_peek
        jz      .none
        call    filter_key
        jc      .peek_again
        call    show_key_modifiers
        mov     word [empty_polls], 0
        and     byte [bp + 6], ~FLAGS_ZF_BIT & 0xFF
        jmp     .return
.none:
        call    empty_poll
        or      byte [bp + 6], FLAGS_ZF_BIT
        jmp     .return
.shift_flags:
        mov     al, [es:BDA_SHIFT_FLAGS]
        cmp     ah, 0x12
        jne     .return
        ; the left keys and the locks held from the second byte (SysRq to
        ; bit 7), the right Ctrl and Alt from 0040:0096
        mov     ah, [es:BDA_SHIFT_FLAGS2]
        and     ah, 0x73
        test    byte [es:BDA_SHIFT_FLAGS2], 0x04
        jz      .no_sysreq
        or      ah, 0x80
.no_sysreq:
        mov     bl, [es:BDA_KEY_FLAGS3]
        and     bl, 0x0C
        or      ah, bl
        jmp     .return
.store:
        mov     byte [key_modifiers], 0
        mov     ax, cx
        call    buffer_store
        mov     al, 0
        adc     al, 0
.return:
        pop     es
        pop     ds
        pop     bx
        pop     bp
        iret

; --- waiting while idle ------------------------------------------------------

; The guest has nothing to do until a key comes: the host sleeps until a key
; arrives or the next timer tick is due by its clock, which then comes at
; once. Not while the ring holds the start of a key: whether an Esc is the
; Esc key is decided by the next few ticks, which must come quickly. (The
; host ends the run here when its input is over.) DS = CS; keeps AX.
wait_for_key:
        push    ax
        call    raw_count
        or      ax, ax
        jnz     .ret
        host_wait_while_idle            ; AL = 1: the tick's time came
        mov     [tick_timed], al
.ret:
        pop     ax
        ret

; A poll that found no key (INT 16h 01h/11h, INT 28h). A guest polling
; IDLE_POLLS times in a row, with no timer tick, key, video or disk service
; between the polls, does nothing but poll: it waits. Once it has waited, a
; few polls a tick will do until a key or such a service comes. A program
; that polls now and then while it computes or shows something keeps its
; speed. DS = CS.
empty_poll:
        push    ax
        inc     byte [empty_polls]
        mov     al, IDLE_POLLS
        cmp     byte [polls_idle], 0
        je      .limit
        mov     al, IDLE_POLLS_AGAIN
.limit:
        cmp     [empty_polls], al
        jb      .ret
        mov     byte [empty_polls], 0
        mov     byte [polls_idle], 1
        call    wait_for_key
.ret:
        pop     ax
        ret

; INT 28h, the DOS idle call (a DOS keeps its own, but one that chains to
; the firmware's, or a guest without DOS, ends up here): an empty poll
; unless a key is waiting.
int28_dos_idle:
        push    ds
        push    cs
        pop     ds
        call    key_in_buffer
        jnz     .ret
        call    empty_poll
.ret:
        pop     ds
        iret

; INT 2Fh: AX = 1680h (release the time slice, as a multitasker offers it)
; waits for a key unless one is waiting, and says it is supported (AL = 0).
; Nothing else is offered: every other function returns as it came.
int2f_multiplex:
        cmp     ax, 0x1680
        jne     .ret
        push    ds
        push    cs
        pop     ds
        call    key_in_buffer
        jnz     .key
        call    wait_for_key
.key:
        pop     ds
        xor     al, al
.ret:
        iret

; -> ZF = 0 when a key waits in the buffer. DS = CS; keeps the registers.
key_in_buffer:
        push    ax
        push    es
        mov     es, [bda_segment_word]
        call    buffer_peek
        pop     es
        pop     ax
        ret

; AX = key at the head, BH = the function asked. -> for the 00h/01h forms,
; keys beyond the original keyboard are dropped (CF = 1) and gray-key
; characters E0h read as 00h.
filter_key:
        test    bh, 0x10
        jnz     .ok
        cmp     ah, 0x84
        jbe     .plain
        call    buffer_remove
        stc
        ret
.plain:
        cmp     al, 0xE0
        jne     .ok
        or      ah, ah
        jz      .ok
        xor     al, al
.ok:
        clc
        ret

; Scan codes of the ASCII characters as typed on a US keyboard; control
; characters are their Ctrl-letter keys, Backspace, Tab, Enter and Esc.
ascii_scan_codes:
        db 0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x0E, 0x0F, 0x1C, 0x25, 0x26, 0x1C, 0x31, 0x18  ; 00-0F ................
        db 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x01, 0x2B, 0x1B, 0x07, 0x0C  ; 10-1F ................
        db 0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35  ; 20-2F  !"#$%&'()*+,-./
        db 0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35  ; 30-3F 0123456789:;<=>?
        db 0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18  ; 40-4F @ABCDEFGHIJKLMNO
        db 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C  ; 50-5F PQRSTUVWXYZ[\]^_
        db 0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18  ; 60-6F `abcdefghijklmno
        db 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29, 0x0E  ; 70-7F pqrstuvwxyz{|}~.

; The keys that escape sequences name, with their scan codes alone, with
; Shift, with Ctrl and with Alt, as a PC's BIOS gives them (character 00h).
%assign KEYS_NAMED 0
%macro named 5
KEY_%1 equ KEYS_NAMED
        db      %2, %3, %4, %5
%assign KEYS_NAMED KEYS_NAMED + 1
%endmacro
NO_KEY  equ 0xFF

key_codes:
;               key      alone Shift  Ctrl   Alt
        named   UP,      0x48, 0x48, 0x8D, 0x98
        named   DOWN,    0x50, 0x50, 0x91, 0xA0
        named   RIGHT,   0x4D, 0x4D, 0x74, 0x9D
        named   LEFT,    0x4B, 0x4B, 0x73, 0x9B
        named   HOME,    0x47, 0x47, 0x77, 0x97
        named   END,     0x4F, 0x4F, 0x75, 0x9F
        named   PGUP,    0x49, 0x49, 0x84, 0x99
        named   PGDN,    0x51, 0x51, 0x76, 0xA1
        named   INS,     0x52, 0x52, 0x92, 0xA2
        named   DEL,     0x53, 0x53, 0x93, 0xA3
        named   F1,      0x3B, 0x54, 0x5E, 0x68
        named   F2,      0x3C, 0x55, 0x5F, 0x69
        named   F3,      0x3D, 0x56, 0x60, 0x6A
        named   F4,      0x3E, 0x57, 0x61, 0x6B
        named   F5,      0x3F, 0x58, 0x62, 0x6C
        named   F6,      0x40, 0x59, 0x63, 0x6D
        named   F7,      0x41, 0x5A, 0x64, 0x6E
        named   F8,      0x42, 0x5B, 0x65, 0x6F
        named   F9,      0x43, 0x5C, 0x66, 0x70
        named   F10,     0x44, 0x5D, 0x67, 0x71
        named   F11,     0x85, 0x87, 0x89, 0x8B
        named   F12,     0x86, 0x88, 0x8A, 0x8C
        named   TAB,     0x0F, 0x0F, 0x94, 0xA5  ; (from sequences: Shift-Tab)
        named   ENTER,   0x1C, 0x1C, 0x1C, 0xA6  ; the keypad's

; Final bytes of ESC [ ... and ESC O ..., with their key and the modifiers
; that the final byte itself says; each list ends with a zero.
csi_letter_keys:
        db 'A', KEY_UP, 0
        db 'B', KEY_DOWN, 0
        db 'C', KEY_RIGHT, 0
        db 'D', KEY_LEFT, 0
        db 'H', KEY_HOME, 0
        db 'F', KEY_END, 0
        db 'P', KEY_F1, 0               ; F1-F4 with a modifier
        db 'Q', KEY_F2, 0
        db 'R', KEY_F3, 0
        db 'S', KEY_F4, 0
        db 'Z', KEY_TAB, MOD_SHIFT
        db 'a', KEY_UP, MOD_SHIFT       ; rxvt: Shift with the cursor keys
        db 'b', KEY_DOWN, MOD_SHIFT
        db 'c', KEY_RIGHT, MOD_SHIFT
        db 'd', KEY_LEFT, MOD_SHIFT
        db 0
ss3_keys:
        db 'A', KEY_UP, 0
        db 'B', KEY_DOWN, 0
        db 'C', KEY_RIGHT, 0
        db 'D', KEY_LEFT, 0
        db 'H', KEY_HOME, 0
        db 'F', KEY_END, 0
        db 'P', KEY_F1, 0
        db 'Q', KEY_F2, 0
        db 'R', KEY_F3, 0
        db 'S', KEY_F4, 0
        db 'M', KEY_ENTER, 0
        db 'a', KEY_UP, MOD_CTRL        ; rxvt: Ctrl with the cursor keys
        db 'b', KEY_DOWN, MOD_CTRL
        db 'c', KEY_RIGHT, MOD_CTRL
        db 'd', KEY_LEFT, MOD_CTRL
        db 0
linux_function_keys:
        db 'A', KEY_F1, 0
        db 'B', KEY_F2, 0
        db 'C', KEY_F3, 0
        db 'D', KEY_F4, 0
        db 'E', KEY_F5, 0
        db 0

; ESC [ n ~ names a key by n; rxvt ends it in '$', '^' or '@' for Shift,
; Ctrl or both.
tilde_finals:
        db '~', 0
        db '$', MOD_SHIFT
        db '^', MOD_CTRL
        db '@', MOD_CTRL | MOD_SHIFT
        db 0
tilde_keys:
        db NO_KEY,  KEY_HOME, KEY_INS, KEY_DEL, KEY_END, KEY_PGUP, KEY_PGDN, KEY_HOME  ; 0-7
        db KEY_END, NO_KEY,   NO_KEY,  KEY_F1,  KEY_F2,  KEY_F3,   KEY_F4,   KEY_F5    ; 8-15
        db NO_KEY,  KEY_F6,   KEY_F7,  KEY_F8,  KEY_F9,  KEY_F10,  NO_KEY,   KEY_F11   ; 16-23
        db KEY_F12                                                                      ; 24
TILDE_KEYS equ $ - tilde_keys

; The signs typed with Shift on a US keyboard.
shifted_signs:          db '~!@#$%^&*()_+{}|:"<>?'
SHIFTED_SIGNS equ $ - shifted_signs
