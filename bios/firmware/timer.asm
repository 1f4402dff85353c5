; Time: INT 8 and INT 1Ah, kept in step with the host's wall clock.
;
; The machine ticks every 65536 instructions, far more often than 18.2
; times a second, and a key delivery brings an extra INT 8 with it. So the
; BIOS tick count is not counted up but derived from the host's local time:
; the whole seconds of the day give the count at the start of the second,
; and the ticks seen since then, against how many came in the last whole
; second, give the part of the second that has passed. While the guest
; idles, its ticks come from waits that the host ends on its clock, 18.2 a
; second: each of those is a whole tick. The count never runs
; backwards except at midnight (which sets the midnight flag) or when the
; host clock is set back.
;
; INT 8 also translates waiting key bytes, follows the Hercules card's mode
; port, has the renderer look at video memory, and calls INT 1Ch once for
; each time the tick count moved on.

REFRESH_TICKS           equ 2           ; machine ticks between screen checks
SMALL_BACKWARDS         equ 40          ; ticks a count may seem to go back

int08_timer:
        ENTER_PRIVATE_STACK
        SAVE_REGISTERS
        push    cs
        pop     ds
        cld
        mov     byte [empty_polls], 0   ; keyboard polls count within a tick
        ; A key delivery is followed by another INT 8 that is not a tick.
        mov     al, [key_delivered]
        mov     byte [key_delivered], 0
        mov     ah, [expect_follow_up]
        mov     [expect_follow_up], al
        or      al, al
        jnz     .kind
        cmp     byte [idle_interrupts], 0xFF
        je      .kind
        inc     byte [idle_interrupts]
.kind:
        mov     al, 1
        or      ah, ah
        jz      .tick
        xor     al, al
.tick:
        add     al, [tick_timed]        ; 2: the host's clock timed this one
        mov     byte [tick_timed], 0
        push    ax
        call    clock_update            ; -> AL = 1 when the count moved
        mov     [timer_advanced], al
        call    pump_keys
        pop     ax
        or      al, al
        jz      .end
        call    hercules_check
        dec     byte [refresh_countdown]
        jns     .end
        mov     byte [refresh_countdown], REFRESH_TICKS - 1
        call    render_refresh
.end:
        RESTORE_REGISTERS
        LEAVE_PRIVATE_STACK
        cmp     byte [cs:timer_advanced], 0
        je      .eoi
        int     1Ch
.eoi:
        push    ax
        mov     al, 0x20
        out     0x20, al
        pop     ax
        iret

; --- the clock --------------------------------------------------------------

clock_init:
        mov     word [ticks_per_second], 0
        xor     al, al
        call    clock_update
        mov     es, [bda_segment_word]
        mov     byte [es:BDA_MIDNIGHT], 0
        ret

; The host's local time into time_record.
read_host_clock:
        push    es
        push    bx
        push    cs
        pop     es
        mov     bx, time_record
        host_local_time
        pop     bx
        pop     es
        ret

; AL = 1 for a machine tick, 2 for one that an idle wait ended at its time
; on the host's clock, 0 for a look at the time. Brings the BIOS tick count
; at 0040:006C up to date. -> AL = 1 when it changed. DS = CS.
clock_update:
        push    es
        or      al, al
        jz      .read
        cmp     al, 2
        jne     .counted
        inc     byte [timed_this_second]
.counted:
        inc     word [ticks_this_second]
        jnz     .read
        dec     word [ticks_this_second]
.read:
        call    read_host_clock
        call    seconds_of_day          ; DX:AX
        mov     bx, [time_record + 12]  ; day of the month
        cmp     ax, [last_seconds_lo]
        jne     .new_second
        cmp     dx, [last_seconds_hi]
        jne     .new_second
        cmp     bx, [last_mday]
        je      .same_second
.new_second:
        ; one second on, seen from its start: the ticks it saw are the rate
        cmp     byte [second_seen_whole], 0
        mov     byte [second_seen_whole], 1
        je      .restart
        cmp     bx, [last_mday]
        jne     .restart
        push    ax
        push    dx
        sub     ax, 1
        sbb     dx, 0
        cmp     ax, [last_seconds_lo]
        jne     .not_next
        cmp     dx, [last_seconds_hi]
        jne     .not_next
        mov     cx, [ticks_this_second]
        jcxz    .not_next
        mov     [ticks_per_second], cx
.not_next:
        pop     dx
        pop     ax
.restart:
        mov     [last_seconds_lo], ax
        mov     [last_seconds_hi], dx
        mov     [last_mday], bx
        mov     word [ticks_this_second], 0
        mov     byte [timed_this_second], 0
.same_second:
        call    ticks_at_second         ; DX:AX = count at the second's start
        ; the part of the second that has passed, in ticks (0-17); until a
        ; whole second has been seen, half of it
        mov     bx, 9
        mov     cx, [ticks_per_second]
        jcxz    .add_fraction
        mov     bx, 17
        cmp     [ticks_this_second], cx
        jae     .add_fraction
        push    ax
        push    dx
        mov     ax, [ticks_this_second]
        mov     bx, 18
        mul     bx
        div     cx                      ; < 18: no overflow
        mov     bx, ax
        pop     dx
        pop     ax
        cmp     bx, 17
        jbe     .add_fraction
        mov     bx, 17
.add_fraction:
        ; an idle guest sees ticks timed by the host: each is a whole tick
        ; gone, whatever rate the last second had
        cmp     bl, [timed_this_second]
        jae     .fraction_known
        mov     bl, [timed_this_second]
        cmp     bl, 17
        jbe     .fraction_known
        mov     bl, 17
.fraction_known:
        add     ax, bx
        adc     dx, 0
        mov     [raw_ticks_lo], ax
        mov     [raw_ticks_hi], dx
        ; the offset that INT 1Ah 01h set, within one day
        add     ax, [tick_offset_lo]
        adc     dx, [tick_offset_hi]
        call    within_day
        ; compare with the count as it stands
        mov     es, [bda_segment_word]
        mov     bx, [es:BDA_TICKS]
        mov     cx, [es:BDA_TICKS + 2]
        cmp     dx, cx
        jne     .differs
        cmp     ax, bx
        je      .unchanged
.differs:
        ja      .store                  ; (flags of the deciding compare)
        ; the new count is lower: by how much?
        push    bx
        push    cx
        sub     bx, ax
        sbb     cx, dx                  ; CX:BX = old - new
        cmp     cx, (TICKS_PER_DAY / 2) >> 16
        ja      .midnight
        jb      .below_half
        cmp     bx, (TICKS_PER_DAY / 2) & 0xFFFF
        jae     .midnight
.below_half:
        or      cx, cx
        jnz     .set_back
        cmp     bx, SMALL_BACKWARDS
        ja      .set_back
        pop     cx
        pop     bx
        jmp     .unchanged              ; an estimate that overshot a little
.midnight:
        mov     byte [es:BDA_MIDNIGHT], 1
.set_back:
        pop     cx
        pop     bx
.store:
        mov     [es:BDA_TICKS], ax
        mov     [es:BDA_TICKS + 2], dx
        mov     al, 1
        pop     es
        ret
.unchanged:
        xor     al, al
        pop     es
        ret

; DX:AX = a count below two days -> DX:AX = the same within one day.
within_day:
        cmp     dx, TICKS_PER_DAY >> 16
        jb      .ret
        ja      .reduce
        cmp     ax, TICKS_PER_DAY & 0xFFFF
        jb      .ret
.reduce:
        sub     ax, TICKS_PER_DAY & 0xFFFF
        sbb     dx, TICKS_PER_DAY >> 16
.ret:
        ret

; time_record -> DX:AX = seconds since midnight (fields clamped to their
; ranges, in case the host gave none).
seconds_of_day:
        mov     ax, [time_record + 8]   ; hours
        cmp     ax, 23
        jbe     .hours
        xor     ax, ax
.hours:
        mov     cx, 3600
        mul     cx
        mov     bx, ax
        mov     cx, dx
        mov     ax, [time_record + 4]   ; minutes
        cmp     ax, 59
        jbe     .minutes
        xor     ax, ax
.minutes:
        mov     dx, 60
        mul     dx
        add     bx, ax
        adc     cx, 0
        mov     ax, [time_record + 0]   ; seconds (60: a leap second)
        cmp     ax, 59
        jbe     .seconds
        mov     ax, 59
.seconds:
        add     ax, bx
        adc     cx, 0
        mov     dx, cx
        ret

; DX:AX = seconds since midnight (below 86400) -> DX:AX = the tick count at
; its start: seconds * 1193180 / 65536, that is seconds * 18 plus the high
; word of seconds * 13532.
ticks_at_second:
        push    bx
        push    cx
        push    si
        mov     si, dx                  ; 0 or 1
        mov     bx, ax
        mov     cx, 18
        mul     cx                      ; DX:AX = low word * 18
        or      si, si
        jz      .no_high
        add     dx, 18
.no_high:
        push    ax
        push    dx
        mov     ax, bx
        mov     cx, 13532
        mul     cx                      ; DX = (low word * 13532) >> 16
        mov     bx, dx
        or      si, si
        jz      .no_high_part
        add     bx, 13532
.no_high_part:
        pop     dx
        pop     ax
        add     ax, bx
        adc     dx, 0
        pop     si
        pop     cx
        pop     bx
        ret

; --- INT 1Ah --------------------------------------------------------------------

; 00h tick count (CX:DX, AL = midnight flag, cleared), 01h set it, 02h time
; and 04h date from the host in BCD; 03h and 05h leave the host's clock
; alone. Anything else: CF = 1.
int1a_time:
        ENTER_PRIVATE_STACK
        SAVE_REGISTERS
        push    cs
        pop     ds
        cld
        mov     byte [result_cf], 0
        cmp     ah, 0x00
        je      .get_ticks
        cmp     ah, 0x01
        je      .set_ticks
        cmp     ah, 0x02
        je      .get_time
        cmp     ah, 0x04
        je      .get_date
        cmp     ah, 0x03
        je      .done
        cmp     ah, 0x05
        je      .done
        mov     byte [result_cf], 1
        jmp     .done
.get_ticks:
        xor     al, al
        call    clock_update
        mov     es, [bda_segment_word]
        mov     ax, [es:BDA_TICKS]
        mov     [bp + R_DX], ax
        mov     ax, [es:BDA_TICKS + 2]
        mov     [bp + R_CX], ax
        xor     al, al
        xchg    al, [es:BDA_MIDNIGHT]
        mov     [bp + R_AL], al
        jmp     .done
.set_ticks:
        cmp     cx, TICKS_PER_DAY >> 16
        jb      .in_day
        ja      .done
        cmp     dx, TICKS_PER_DAY & 0xFFFF
        jae     .done
.in_day:
        push    cx
        push    dx
        xor     al, al
        call    clock_update
        pop     ax
        pop     dx                      ; DX:AX = the count asked for
        mov     es, [bda_segment_word]
        mov     [es:BDA_TICKS], ax
        mov     [es:BDA_TICKS + 2], dx
        mov     byte [es:BDA_MIDNIGHT], 0
        sub     ax, [raw_ticks_lo]
        sbb     dx, [raw_ticks_hi]
        jnc     .offset
        add     ax, TICKS_PER_DAY & 0xFFFF
        adc     dx, TICKS_PER_DAY >> 16
.offset:
        mov     [tick_offset_lo], ax
        mov     [tick_offset_hi], dx
        jmp     .done
.get_time:
        call    read_host_clock
        mov     al, [time_record + 8]
        call    to_bcd
        mov     [bp + R_CH], al
        mov     al, [time_record + 4]
        call    to_bcd
        mov     [bp + R_CL], al
        mov     al, [time_record + 0]
        call    to_bcd
        mov     [bp + R_DH], al
        xor     al, al
        cmp     word [time_record + 32 + 2], 0
        jl      .dst
        cmp     word [time_record + 32], 0
        je      .dst
        inc     al                      ; daylight saving time in force
.dst:
        mov     [bp + R_DL], al
        jmp     .done
.get_date:
        call    read_host_clock
        mov     ax, [time_record + 20]  ; years since 1900
        mov     cl, 0x19
.century:
        cmp     ax, 100
        jb      .year
        sub     ax, 100
        inc     cl                      ; 0x20 for 2000-2099 (BCD)
        jmp     .century
.year:
        mov     [bp + R_CH], cl
        call    to_bcd
        mov     [bp + R_CL], al
        mov     al, [time_record + 16]  ; month 0-11
        inc     al
        call    to_bcd
        mov     [bp + R_DH], al
        mov     al, [time_record + 12]
        call    to_bcd
        mov     [bp + R_DL], al
.done:
        RESTORE_REGISTERS
        LEAVE_PRIVATE_STACK
        jmp     iret_result_cf

; AL = 0-99 -> AL in BCD.
to_bcd:
        aam
        push    cx
        mov     cl, 4
        shl     ah, cl
        pop     cx
        or      al, ah
        ret

; --- the Hercules card ------------------------------------------------------------

; When a program switches the card's graphics bit (bit 1 of port 3B8h),
; the display window follows: port 0 opens or closes it at the next tick.
; Only a change of the bit acts, so a program that drives port 0 itself is
; left alone. While graphics are on, the text screen is not sent.
hercules_check:
        mov     dx, 0x03B8
        in      al, dx
        and     al, 0x02
        cmp     al, [hercules_graphics]
        je      .ret
        mov     [hercules_graphics], al
        shr     al, 1
        out     0x00, al
        mov     [text_suspended], al
        or      al, al
        jnz     .ret
        call    render_text_resumed
.ret:
        ret
