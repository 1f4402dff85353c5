"""The firmware's services as small booted programs of ours see them (the
sources are in guests/): disk geometry and transfers, key translation, the
screen's characters and colours, the clock, and the Hercules window.

usage: firmware_tests.py TABULA BUILD_DIR SOURCE_DIR TEST
"""
import datetime
import os
import select
import shutil
import subprocess
import sys
import time

from tabula_boot import Paths, Screen, cpu_seconds, new_scratch_directory, run_piped, run_pty

GUESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guests")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def finish():
    if failures:
        sys.stderr.write("\n".join(failures) + "\n")
        sys.exit(1)


def assemble(name, scratch):
    output = os.path.join(scratch, name + ".bin")
    subprocess.run(["nasm", "-f", "bin", "-I", GUESTS + "/", "-o", output, os.path.join(GUESTS, name + ".asm")],
                   check=True)
    with open(output, "rb") as f:
        return f.read()


def marked_disk(path, program, size, marked=None):
    """A disk image of `size` bytes holding `program` at its start and, in
    every other sector (or those in `marked`), the sector's number at
    offsets 0 and 508."""
    with open(path, "wb") as f:
        f.truncate(size)
        sectors = (size + 511) // 512
        first = (len(program) + 511) // 512
        numbers = range(first, sectors) if marked is None else [s for s in marked if first <= s < sectors]
        for n in numbers:
            mark = n.to_bytes(4, "little")
            f.seek(n * 512)
            f.write((mark + bytes(504) + mark)[:max(0, min(512, size - n * 512))])
        f.seek(0)
        f.write(program)


def report(output):
    """The program's lines "X v v v" as {X: [values]}."""
    lines = {}
    for line in output.decode("ascii", "replace").splitlines():
        fields = line.split()
        if len(fields) >= 2 and len(fields[0]) == 1:
            lines[fields[0]] = [int(v, 16) for v in fields[1:]]
    return lines


# --- disks ---------------------------------------------------------------------

#              bytes,       cylinders, heads, sectors, drive type
FLOPPIES = [(163840, 40, 1, 8, 1),
            (184320, 40, 1, 9, 1),
            (327680, 40, 2, 8, 1),
            (368640, 40, 2, 9, 1),
            (737280, 80, 2, 9, 3),
            (1228800, 80, 2, 15, 2),
            (1474560, 80, 2, 18, 4),
            (2949120, 80, 2, 36, 6),
            (1000000, 80, 2, 15, 2)]    # no known size: the smallest that holds it

#                 sectors,     cylinders as reported
HARD_DISKS = [(20 * 1008, 20),
              (20 * 1008 + 100, 20),    # the rest of a cylinder is not reachable
              (1100 * 1008, 1024),      # at most 1024 cylinders
              (600, 1)]                 # less than one cylinder


def disk(paths):
    """INT 13h 08h/15h answers and reads at the edges, for every floppy size
    and a few hard disks; long reads, reads into F000, writes, and requests
    past the end that fail without touching the image."""
    with new_scratch_directory() as scratch:
        program = assemble("disk", scratch)
        image = os.path.join(scratch, "disk.img")
        for size, cylinders, heads, sectors, kind in FLOPPIES:
            marked_disk(image, program, size)
            status, out, err, _ = run_piped(paths.tabula, [paths.bios_plain, image], b"", 30)
            r = report(out)
            name = "floppy of %d bytes" % size
            total = (size + 511) // 512
            last = (cylinders * heads - 1) * sectors + sectors - 1
            expected_cx = ((cylinders - 1) & 0xFF) << 8 | sectors | ((cylinders - 1) >> 8) << 6
            check(status == 0, "%s: exit status %s" % (name, status))
            check(r.get("P", [None])[:2] == [0, 0] and r["P"][2] & 0xFF == kind and r["P"][3:] == [
                expected_cx, (heads - 1) << 8 | 1], "%s: parameters %s" % (name, r.get("P")))
            check(r.get("T", [1, 0])[0] == 0 and r["T"][1] >> 8 == 0x01,
                  "%s: type %s" % (name, r.get("T")))
            if last < total and size % 512 == 0:
                check(r.get("L") == [0, 0x0001, last, 0], "%s: last sector %s" % (name, r.get("L")))
            else:
                check(r.get("L", [0])[:2] == [1, 0x0400], "%s: a read past the end %s" % (name, r.get("L")))
            check(r.get("S") == [1, 0x0400], "%s: sector past the track %s" % (name, r.get("S")))
            check(r.get("C") == [1, 0x0400], "%s: cylinder past the last %s" % (name, r.get("C")))
            check(os.path.getsize(image) == size, "%s: the image changed size" % name)
        for total, cylinders in HARD_DISKS:
            capacity = cylinders * 1008
            size = total * 512
            marked_disk(image, program, size, marked=set(range(1, 128)) | {capacity - 1, capacity - 2})
            status, out, err, _ = run_piped(paths.tabula, [paths.bios_plain, "", image], b"", 30)
            r = report(out)
            name = "hard disk of %d sectors" % total
            last = cylinders - 1
            check(status == 0, "%s: exit status %s" % (name, status))
            check(r.get("P", [None])[:2] == [0, 0] and r["P"][3:] == [
                (last & 0xFF) << 8 | 63 | (last >> 8) << 6, 0x0F01], "%s: parameters %s" % (name, r.get("P")))
            t = r.get("T", [1, 0, 0, 0])
            check(t[0] == 0 and t[1] >> 8 == 0x03 and t[2:] == [capacity >> 16, capacity & 0xFFFF],
                  "%s: type %s" % (name, t))
            if capacity <= total:
                check(r.get("L") == [0, 0x0001, (capacity - 1) & 0xFFFF, (capacity - 1) >> 16],
                      "%s: last sector %s" % (name, r.get("L")))
                # reads go on past what CHS reaches while the image has sectors
                wanted = [0, 0x0003] if total > capacity else [1, 0x0402]
                check(r.get("E") == wanted, "%s: a read over the end %s" % (name, r.get("E")))
                check(r.get("X") == [0, 0x0001], "%s: a write of the last sector %s" % (name, r.get("X")))
            else:
                check(r.get("L", [0])[:2] == [1, 0x0400], "%s: a read past the image %s" % (name, r.get("L")))
                check(r.get("E") == [1, 0x0400], "%s: a read past the image %s" % (name, r.get("E")))
                check(r.get("X") == [1, 0x0400], "%s: a write past the image %s" % (name, r.get("X")))
            if cylinders < 1024:         # (cylinder 1024 has no CHS form)
                check(r.get("C") == [1, 0x0400], "%s: cylinder past the last %s" % (name, r.get("C")))
            if total > 128:
                check(r.get("M") == [0, 0x007F, 3, 64, 65, 127], "%s: long read %s" % (name, r.get("M")))
            check(r.get("F") == [1, 0x0900], "%s: read into F000 %s" % (name, r.get("F")))
            check(r.get("W") == [0, 0x0001, 0xBEEF], "%s: write and read back %s" % (name, r.get("W")))
            with open(image, "rb") as f:
                f.seek(5 * 512)
                check(f.read(2) == b"\xef\xbe", "%s: the write did not reach the image" % name)
            check(os.path.getsize(image) == size, "%s: the image changed size" % name)
        # an image the host opens read-only (another run holds it): writes
        # fail as write-protected and change nothing
        import fcntl
        marked_disk(image, program, 20 * 1008 * 512, marked=set(range(1, 128)))
        with open(image, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            status, out, err, _ = run_piped(paths.tabula, [paths.bios_plain, "", image], b"", 30)
        r = report(out)
        check(status == 0 and r.get("W") == [1, 0x0300, 5], "read-only hard disk: write %s" % r.get("W"))
        with open(image, "rb") as f:
            f.seek(5 * 512)
            check(f.read(4) == (5).to_bytes(4, "little"), "read-only hard disk: the image was written")
    finish()


# --- keys ----------------------------------------------------------------------

ESC = b"\x1b"
# Modifiers in the shift state (INT 16h 12h): AL as 0040:0017, AH with the
# left Ctrl and Alt keys.
SHIFT, CTRL, ALT = 0x0002, 0x0104, 0x0208

#        bytes from the terminal,   keys (scan code and character, modifiers)
KEYS = [(b"a", [(0x1E61, 0)]),
        (b"A", [(0x1E41, SHIFT)]),
        (b"1", [(0x0231, 0)]),
        (b"!", [(0x0221, SHIFT)]),
        (b" ", [(0x3920, 0)]),
        (b"~", [(0x297E, SHIFT)]),
        (b"\r", [(0x1C0D, 0)]),
        (b"\n", [(0x1C0D, 0)]),             # a pipe's line end is Enter too
        (b"\r\n", [(0x1C0D, 0)]),           # but CR LF is one Enter
        (b"\x08", [(0x0E08, 0)]),
        (b"\x7f", [(0x0E08, 0)]),           # what terminals send for Backspace
        (b"\t", [(0x0F09, 0)]),
        (b"\x03", [(0x2E03, CTRL)]),        # Ctrl-C
        (b"\x1a", [(0x2C1A, CTRL)]),        # Ctrl-Z
        # cursor keys, plain, in application mode, with xterm's modifiers
        # (1 + Shift 1, Alt 2, Ctrl 4, Meta 8) and rxvt's forms
        (ESC + b"[A", [(0x4800, 0)]),
        (ESC + b"[B", [(0x5000, 0)]),
        (ESC + b"[C", [(0x4D00, 0)]),
        (ESC + b"[D", [(0x4B00, 0)]),
        (ESC + b"[H", [(0x4700, 0)]),
        (ESC + b"[F", [(0x4F00, 0)]),
        (ESC + b"OA", [(0x4800, 0)]),
        (ESC + b"OH", [(0x4700, 0)]),
        (ESC + b"[1;2A", [(0x4800, SHIFT)]),
        (ESC + b"[1;5C", [(0x7400, CTRL)]),
        (ESC + b"[1;3D", [(0x9B00, ALT)]),
        (ESC + b"[1;5B", [(0x9100, CTRL)]),
        (ESC + b"[1;5H", [(0x7700, CTRL)]),
        (ESC + b"[1;5F", [(0x7500, CTRL)]),
        (ESC + b"[1;6A", [(0x8D00, SHIFT | CTRL)]),  # Ctrl before Shift
        (ESC + b"[1;7B", [(0xA000, ALT | CTRL)]),    # Alt before Ctrl
        (ESC + b"[1;9C", [(0x9D00, ALT)]),            # Meta as Alt
        (ESC + b"[a", [(0x4800, SHIFT)]),
        (ESC + b"Oc", [(0x7400, CTRL)]),
        # the keys ending in '~', and rxvt's '$', '^' and '@'
        (ESC + b"[1~", [(0x4700, 0)]),
        (ESC + b"[2~", [(0x5200, 0)]),
        (ESC + b"[3~", [(0x5300, 0)]),
        (ESC + b"[4~", [(0x4F00, 0)]),
        (ESC + b"[5~", [(0x4900, 0)]),
        (ESC + b"[6~", [(0x5100, 0)]),
        (ESC + b"[5;5~", [(0x8400, CTRL)]),
        (ESC + b"[6;5~", [(0x7600, CTRL)]),
        (ESC + b"[2;5~", [(0x9200, CTRL)]),
        (ESC + b"[3;5~", [(0x9300, CTRL)]),
        (ESC + b"[3;3~", [(0xA300, ALT)]),
        (ESC + b"[5;3~", [(0x9900, ALT)]),
        (ESC + b"[2$", [(0x5200, SHIFT)]),
        (ESC + b"[5^", [(0x8400, CTRL)]),
        (ESC + b"[3@", [(0x9300, SHIFT | CTRL)]),
        # function keys, plain and with each modifier
        (ESC + b"OP", [(0x3B00, 0)]),
        (ESC + b"OQ", [(0x3C00, 0)]),
        (ESC + b"OR", [(0x3D00, 0)]),
        (ESC + b"OS", [(0x3E00, 0)]),
        (ESC + b"[11~", [(0x3B00, 0)]),
        (ESC + b"[15~", [(0x3F00, 0)]),
        (ESC + b"[17~", [(0x4000, 0)]),
        (ESC + b"[21~", [(0x4400, 0)]),
        (ESC + b"[23~", [(0x8500, 0)]),     # F11
        (ESC + b"[24~", [(0x8600, 0)]),     # F12
        (ESC + b"[1;2P", [(0x5400, SHIFT)]),
        (ESC + b"[1;5Q", [(0x5F00, CTRL)]),
        (ESC + b"[1;3R", [(0x6A00, ALT)]),
        (ESC + b"[1;2S", [(0x5700, SHIFT)]),
        (ESC + b"O2P", [(0x5400, SHIFT)]),  # the modifier in SS3's form
        (ESC + b"O5S", [(0x6100, CTRL)]),
        (ESC + b"[15;2~", [(0x5800, SHIFT)]),
        (ESC + b"[17;5~", [(0x6300, CTRL)]),
        (ESC + b"[21;3~", [(0x7100, ALT)]),
        (ESC + b"[23;2~", [(0x8700, SHIFT)]),
        (ESC + b"[24;5~", [(0x8A00, CTRL)]),
        (ESC + b"[24;3~", [(0x8C00, ALT)]),
        (ESC + b"[[A", [(0x3B00, 0)]),      # the Linux console's F1
        (ESC + b"[[E", [(0x3F00, 0)]),
        (ESC + b"OM", [(0x1C0D, 0)]),       # keypad Enter
        (ESC + b"[Z", [(0x0F00, SHIFT)]),   # Shift-Tab
        # Alt as the terminal sends it: Esc, then the key at once
        (ESC + b"x", [(0x2D00, ALT)]),
        (ESC + b"X", [(0x2D00, SHIFT | ALT)]),
        (ESC + b"1", [(0x7800, ALT)]),
        (ESC + b"0", [(0x8100, ALT)]),
        (ESC + b"-", [(0x8200, ALT)]),
        (ESC + b"=", [(0x8300, ALT)]),
        (ESC + b"!", [(0x7800, SHIFT | ALT)]),
        (ESC + b" ", [(0x3920, ALT)]),
        (ESC + b"\r", [(0x1C00, ALT)]),
        (ESC + b"\x7f", [(0x0E00, ALT)]),
        (ESC + b"\t", [(0xA500, ALT)]),
        (ESC + b"\x01", [(0x011B, 0), (0x1E01, CTRL)]),  # no Alt with Ctrl letters
        (ESC + ESC + b"[A", [(0x011B, 0), (0x4800, 0)]),
        # no such key: nothing
        (ESC + b"[99~", []),
        (ESC + b"[?1~", []),
        ("é".encode(), [(0x0082, 0)]),        # UTF-8 to code page 437
        ("░".encode(), [(0x00B0, 0)]),
        ("€".encode(), []),                   # not in code page 437
        (b"\x82", [(0x0082, 0)])]             # a byte that starts no UTF-8


ESC_SECONDS = 0.05


def key_report(out):
    """The keys guest's "kkkk/ffff" pairs as (key, shift state)."""
    return [tuple(int(v, 16) for v in pair.split("/")) for pair in out.decode().split()]


def keys(paths):
    """Terminal bytes to BIOS keys and the shift state after each, a table
    of cases sent at once, then an Esc on its own that only the pause after
    it makes a key."""
    with new_scratch_directory() as scratch:
        floppy = os.path.join(scratch, "keys.img")
        marked_disk(floppy, assemble("keys", scratch), 1474560, marked=[])
        sent, expected = b"", []
        for data, keys_wanted in KEYS:
            sent += data + b"."
            expected += keys_wanted + [(0x342E, 0)]
        process = subprocess.Popen([paths.tabula, paths.bios_plain, floppy], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdin.write(sent)
        process.stdin.flush()
        out = b""
        while not out.endswith(b"342E/0000 ") or len(key_report(out)) < len(expected):
            if not select.select([process.stdout], [], [], 10)[0]:
                break
            out += os.read(process.stdout.fileno(), 65536)
        # a lone Esc is the Esc key as soon as nothing follows it
        sent_at = time.monotonic()
        process.stdin.write(ESC)
        process.stdin.flush()
        while b"011B/" not in out[-40:] and select.select([process.stdout], [], [], 10)[0]:
            out += os.read(process.stdout.fileno(), 65536)
        esc_seconds = time.monotonic() - sent_at
        process.stdin.write(b"q")
        process.stdin.close()
        out += process.stdout.read()
        process.wait(timeout=30)
        print("a lone Esc arrived after %.1f ms" % (1000 * esc_seconds))
        check(esc_seconds < ESC_SECONDS, "a lone Esc took %.0f ms to arrive" % (1000 * esc_seconds))
        got = key_report(out)
        expected += [(0x011B, 0), (0x1071, 0)]
        check(process.returncode == 0, "exit status %s" % process.returncode)
        if got != expected:
            position = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
            check(False, "keys differ at %d: got %s, wanted %s" % (
                position, ["%04X/%04X" % k for k in got[position:position + 4]],
                ["%04X/%04X" % k for k in expected[position:position + 4]]))
    finish()


def key_burst(paths):
    """A script of many keys piped in at full speed arrives complete and in
    order, also beyond what the firmware's ring holds at once."""
    import random
    rng = random.Random(7)
    letters = bytes(rng.choice(b"abcdefghijklmnop") for _ in range(40000))
    with new_scratch_directory() as scratch:
        floppy = os.path.join(scratch, "keys.img")
        marked_disk(floppy, assemble("keys", scratch), 1474560, marked=[])
        status, out, err, seconds = run_piped(paths.tabula, [paths.bios_plain, floppy], letters + b"q", 120)
    got = [key & 0xFF for key, _ in key_report(out)]
    check(status == 0, "exit status %s" % status)
    check(bytes(got[:-1]) == letters, "%d of %d keys arrived, first difference at %d" % (
        len(got) - 1, len(letters), next((i for i, (a, b) in enumerate(zip(got, letters)) if a != b), -1)))
    finish()


# --- the screen --------------------------------------------------------------

# What the PC's font shows for 00h-1Fh and 7Fh; the rest is ASCII and
# code page 437.
CONTROL_GLYPHS = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
CP437 = CONTROL_GLYPHS + bytes(range(0x20, 0x7F)).decode("ascii") + "⌂" + bytes(range(0x80, 0x100)).decode("cp437")

#          attribute, colours the terminal is sent
COLOURS = [(0x1F, "0;97;44"),      # bright white on blue
           (0x4E, "0;93;41"),      # yellow on red
           (0x70, "0;30;47"),      # black on grey
           (0x8F, "0;97;40;5"),    # blinking bright white on black
           (0x07, "0;37;40"),
           (0x0A, "0;92;40")]      # bright green


def screen(paths):
    """Under a terminal: the 256 characters in UTF-8, colours, teletype,
    video memory written directly, a window scrolled on its own, the cursor
    hidden, each where the program put it."""
    with new_scratch_directory() as scratch:
        floppy = os.path.join(scratch, "screen.img")
        marked_disk(floppy, assemble("screen", scratch), 1474560, marked=[])
        status, out = run_pty(paths.tabula, [paths.bios, floppy], [], 30)
    check(status == 0, "exit status %s" % status)
    try:
        s = Screen().feed(out)
    except ValueError as error:
        check(False, str(error))
        finish()
    for code in range(256):
        row, column = 2 + code // 32, (code % 32) * 2
        check(s.cells[row][column] == CP437[code], "character %02Xh shows %r, not %r" % (
            code, s.cells[row][column], CP437[code]))
    for column, (attribute, sgr) in enumerate(COLOURS):
        check(s.cells[12][column] == "ABCDEF"[column] and s.attrs[12][column] == sgr,
              "attribute %02Xh: %r in %r" % (attribute, s.cells[12][column], s.attrs[12][column]))
    check(s.line(14) == "Teletype", "teletype line: %r" % s.line(14))
    check(s.line(16) == "Direct", "direct line: %r" % s.line(16))
    check([s.line(r) for r in (18, 19, 20)] == [" " * 10 + "second", " " * 10 + "third", ""],
          "scrolled window: %r" % [s.line(r) for r in (18, 19, 20)])
    check(s.line(22) == "done", "last line: %r" % s.line(22))
    check(b"\x1b[?25l" in out, "the cursor was never hidden")
    # mode 7 shows the monochrome card's memory the same way
    with new_scratch_directory() as scratch:
        floppy = os.path.join(scratch, "mono.img")
        marked_disk(floppy, assemble("mono", scratch), 1474560, marked=[])
        status, out = run_pty(paths.tabula, [paths.bios, floppy], [], 30)
    s = Screen().feed(out)
    check(status == 0 and [s.line(r) for r in (0, 2, 4)] == ["Mono", "Direct7", "07"],
          "mode 7: %r" % [s.line(r) for r in range(5)])
    finish()


# --- the plain stream ----------------------------------------------------------

def stream_text(characters):
    text = b"Teletype " + characters + b"\r\n" + b"Colour\r\n" + b" " * 10 + b"At 4,10" + b"   ====="
    return text + b"\r\nDirect\r\nScrolled\r\nEnd\r\n"


STREAMS = [("bios-plain.img", stream_text("é░☺←".encode())),
           ("bios-plain-cp437.img", stream_text(b"\x82\xb0\x01\x1b"))]


def stream(paths):
    """The plain images' stream: what a program put on the screen, each in
    the place it stands, once, in UTF-8 or as code page 437 bytes."""
    with new_scratch_directory() as scratch:
        floppy = os.path.join(scratch, "stream.img")
        marked_disk(floppy, assemble("stream", scratch), 1474560, marked=[])
        for image, wanted in STREAMS:
            status, out, err, _ = run_piped(paths.tabula, [os.path.join(paths.build, image), floppy], b"", 30)
            check(status == 0 and err == b"", "%s: exit status %s, stderr %r" % (image, status, err))
            check(out == wanted, "%s: the stream is %r,\nwanted %r" % (image, out, wanted))
    finish()


# --- time ------------------------------------------------------------------------

def bcd(value):
    return (value >> 4) * 10 + (value & 15)


def clock(paths):
    """The RTC time and date are the host's; 36 BIOS ticks take two seconds
    of wall time, however fast the machine runs; a tick count that was set
    reads back."""
    with new_scratch_directory() as scratch:
        floppy = os.path.join(scratch, "clock.img")
        marked_disk(floppy, assemble("clock", scratch), 1474560, marked=[])
        before = datetime.datetime.now()
        process = subprocess.Popen([paths.tabula, paths.bios_plain, floppy], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE)
        out, begun, seconds = b"", None, 0
        for line in process.stdout:
            out += line
            if line.startswith(b"B"):
                begun = time.monotonic()
            elif line.startswith(b"W") and begun is not None:
                seconds = time.monotonic() - begun
        status = process.wait(timeout=30)
    r = report(out)
    check(status == 0, "exit status %s" % status)
    # (the host gives whole seconds; between them the firmware estimates)
    check(1.5 <= seconds <= 2.5, "36 ticks took %.2f s" % seconds)
    cf, cx, dx = r.get("R", [1, 0, 0])
    rtc = before.replace(hour=bcd(cx >> 8), minute=bcd(cx & 0xFF), second=bcd(dx >> 8), microsecond=0)
    check(cf == 0 and abs((rtc - before).total_seconds()) <= 3, "RTC time %04X %04X at %s" % (cx, dx, before))
    cf, cx, dx = r.get("D", [1, 0, 0])
    date = (bcd(cx >> 8) * 100 + bcd(cx & 0xFF), bcd(dx >> 8), bcd(dx & 0xFF))
    today = datetime.date.today()
    check(cf == 0 and (date == (today.year, today.month, today.day) or date == (before.year, before.month, before.day)),
          "RTC date %s" % (date,))
    w = r.get("W", [0, 0])
    now = datetime.datetime.now()
    ticks_now = (now - now.replace(hour=0, minute=0, second=0, microsecond=0)).total_seconds() * 1193180 / 65536
    check(abs((w[0] << 16 | w[1]) - ticks_now) < 3 * 18.2, "tick count %s, wall clock says %d" % (w, ticks_now))
    s = r.get("S", [0, 0])
    check(s[0] == 0 and 0x1000 <= s[1] <= 0x1002, "the tick count set reads back as %s" % s)
    finish()


# --- waiting while idle -----------------------------------------------------------

def idle(paths):
    """A program that polls the keyboard while it works keeps its speed;
    one that waits for a key costs the host almost nothing, and its timer
    interrupts keep coming 18.2 times a second meanwhile (the count of the
    ticks may stand still for up to a second when the guest starts to wait,
    after an estimate of the busy time before that ran ahead)."""
    with new_scratch_directory() as scratch:
        floppy = os.path.join(scratch, "idle.img")
        marked_disk(floppy, assemble("idle", scratch), 1474560, marked=[])
        process = subprocess.Popen([paths.tabula, paths.bios_plain, floppy], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        out = b""
        while b"W\r\n" not in out and select.select([process.stdout], [], [], 30)[0]:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
        before = cpu_seconds(process.pid)
        time.sleep(3)
        share = (cpu_seconds(process.pid) - before) / 3
        process.stdin.write(b"q")
        process.stdin.close()
        out += process.stdout.read()
        status = process.wait(timeout=30)
    r = report(out)
    print("polling program: %s ticks; waiting: %s INT 1Ch calls in 3 s, %.2f%% of a core" % (
        r.get("P"), r.get("K", [None])[0], 100 * share))
    check(status == 0, "exit status %s" % status)
    # 8 million instructions: a part of a second, even under the sanitizers;
    # had its polls made it wait, some 25 s
    check(r.get("P", [99])[0] <= 36, "the polling program took %s ticks" % r.get("P"))
    user_ticks, key = r.get("K", [0, 0])
    check(key == 0x1071, "the key read was %04X" % key)
    check(2 * 18 <= user_ticks <= 3 * 20, "%d INT 1Ch calls in 3 s of waiting" % user_ticks)
    check(share < 0.02, "waiting for a key took %.1f%% of a core" % (100 * share))
    finish()


# --- the Hercules window ------------------------------------------------------

SKIPPED = 77


def white_pixels(display):
    """The X screen as (count of white pixels, their bounding box)."""
    shot = subprocess.run("xwd -root -silent -display %s | convert xwd:- ppm:-" % display, shell=True,
                          capture_output=True).stdout
    if not shot.startswith(b"P6"):
        return None
    fields, position = [], 2
    while len(fields) < 3:
        while shot[position:position + 1].isspace():
            position += 1
        if shot[position:position + 1] == b"#":
            position = shot.index(b"\n", position)
            continue
        end = position
        while not shot[end:end + 1].isspace():
            end += 1
        fields.append(int(shot[position:end]))
        position = end
    width, height = fields[0], fields[1]
    pixels = shot[position + 1:]
    count, xs, ys = 0, [], []
    for y in range(height):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        start = row.find(b"\xff\xff\xff")
        while start >= 0:
            if start % 3 == 0:
                count += 1
                xs.append(start // 3)
                ys.append(y)
            start = row.find(b"\xff\xff\xff", start + 3)
    if not count:
        return 0, None
    return count, (min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)


def hercules(paths):
    """A program that switches the Hercules card to graphics gets the window
    with its picture; switching back to text closes it."""
    if not all(shutil.which(tool) for tool in ("Xvfb", "xwd", "convert", "xdpyinfo")):
        print("skipped: no Xvfb, xwd, convert or xdpyinfo")
        sys.exit(SKIPPED)
    display = ":%d" % (90 + os.getpid() % 900)
    server = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # A loaded machine can take well over a second to bring the server
        # up; the machine's few seconds of graphics must not start before it.
        deadline = time.monotonic() + 20
        while server.poll() is None and time.monotonic() < deadline:
            if subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        else:
            print("skipped: Xvfb did not start")
            sys.exit(SKIPPED)
        with new_scratch_directory() as scratch:
            floppy = os.path.join(scratch, "hercules.img")
            marked_disk(floppy, assemble("hercules", scratch), 1474560, marked=[])
            start = time.monotonic()
            # Under AddressSanitizer the window library's own allocations at
            # exit (some in libraries it loads and unloads) count as leaks.
            sanitizer = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
            machine = subprocess.Popen([paths.tabula, paths.bios_plain, floppy], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL,
                                       env=dict(os.environ, DISPLAY=display, ASAN_OPTIONS=sanitizer))
            graphics = text = None
            while machine.poll() is None and time.monotonic() < start + 30:
                shown = white_pixels(display)
                if graphics is None and shown and shown[0]:
                    graphics = shown
                elif graphics is not None and shown == (0, None):
                    text = shown
                    break
                time.sleep(0.2)
            status = machine.wait(timeout=30)
    finally:
        server.terminate()
        server.wait()
    check(status == 0, "exit status %s" % status)
    check(graphics == (360 * 100, (graphics[1] or (0, 0))[:2] + (360, 100)) if graphics else False,
          "in graphics the screen shows %s, not a 360x100 block" % (graphics,))
    check(text == (0, None), "back in text the window still shows %s" % (text,))
    finish()


# --- no disk ------------------------------------------------------------------

def no_disk(paths):
    """With no disk that boots (none, or a floppy without 55AA), the machine
    says so and tries again at each key; when the keys have run out, the
    run ends with status 125."""
    with new_scratch_directory() as scratch:
        blank = os.path.join(scratch, "blank.img")
        with open(blank, "wb") as f:
            f.truncate(368640)
        for images in ([paths.bios_plain], [paths.bios_plain, blank]):
            process = subprocess.Popen([paths.tabula, *images], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
            process.stdin.write(b"x")
            process.stdin.flush()
            message, out, deadline = b"No bootable disk. Press a key to retry.\r\n", b"", time.monotonic() + 20
            while out.count(message) < 2 and time.monotonic() < deadline:
                if select.select([process.stdout], [], [], 0.1)[0]:
                    out += os.read(process.stdout.fileno(), 4096)
            time.sleep(0.2)             # (and nothing more comes without a key)
            process.stdin.close()
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            out += process.stdout.read()
            check(out.count(message) == 2, "%d images: %r" % (len(images), out[:200]))
            check(process.returncode == 125, "%d images: exit status %s once input ended" % (
                len(images), process.returncode))
    finish()


TESTS = {"no-disk": no_disk, "disk": disk, "keys": keys, "key-burst": key_burst, "screen": screen, "clock": clock,
         "idle": idle, "stream": stream, "hercules": hercules}

if __name__ == "__main__":
    TESTS[sys.argv[4]](Paths(sys.argv))
