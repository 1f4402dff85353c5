; The interrupt handlers of the differential test's random programs, loaded
; at HARNESS_SEGMENT:0000. Every vector but 0 points at `plain_return`; the
; divide error (vector 0) returns past the dividing instruction, whose
; address the machine pushes. The handlers use no ALU instruction, no
; conditional jump, no prefix and no flag instruction, so that the tables a
; program rewrites for a while (flag rules, opcode rows, condition terms,
; the prefixes' variants) cannot change them.
        bits    16
        org     0

plain_return:                           ; offset 0
        iret

divide_error:                           ; offset 1
        push    bp
        mov     bp, sp
        push    ax
        push    bx
        push    si
        push    ds
        lds     bx, [bp + 2]            ; the dividing instruction: F6/F7 or D4
        mov     al, [bx + 1]            ; its ModRM byte (AAM's immediate 00 reads as mod 0)
        push    cs
        pop     ds
        mov     bx, length_of_modrm
        xlatb
        cbw
        mov     si, ax
        mov     bx, [bp + 2]
        lea     bx, [bx + si]
        mov     [bp + 2], bx
        pop     ds
        pop     si
        pop     bx
        pop     ax
        pop     bp
        iret

; The length of F6/F7 (and of D4 nn) by the ModRM byte: 2, plus 1 for a
; one-byte displacement, plus 2 for a two-byte one or the direct address.
length_of_modrm:
%assign modrm 0
%rep 256
  %assign mode modrm >> 6
  %if mode == 1
        db      3
  %elif mode == 2 || (mode == 0 && (modrm & 7) == 6)
        db      4
  %else
        db      2
  %endif
  %assign modrm modrm + 1
%endrep
