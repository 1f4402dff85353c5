; The plain stream, for bios-plain.img: teletype output as it is written,
; one byte a character, and nothing else.

; --- the renderer's entry points (see video.asm) ---------------------------

render_teletype_char:
render_teletype_control:
        host_console_byte
render_mode_set:
render_page:
render_cursor:
render_cells:
render_before_change:
render_scroll:
render_cell:
render_refresh:
render_text_resumed:
render_power_off:
        ret
