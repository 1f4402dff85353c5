"""FreeDOS booted by the real firmware: from the bundled floppy with keys from
a pipe (plain console) and under a terminal (screen console), and from a
FAT16 hard disk that the test builds with Debian's tools.

usage: freedos_tests.py TABULA BUILD_DIR SOURCE_DIR TEST
"""
import datetime
import hashlib
import os
import random
import re
import signal
import subprocess
import sys
import time

from tabula_boot import Paths, Screen, cpu_seconds, new_scratch_directory, run_dialogue, run_piped, run_pty, \
    scratch_copy

PROMPT_A = b"A:\\>"
# What the emulator sends a terminal whose screen a run left behind: the
# scrolling region and colours reset, the cursor shown, a line below row 25
# (the terminal turns its line feed into CR LF).
HOST_TIDY = b"\x1b[r\x1b[0m\x1b[?25h\x1b[25;1H\r\r\n"
SECONDS_TO_RUN = 5          # a whole session takes well under a second
SKIP = 77


def fail(message, output=b""):
    sys.stderr.write(message + "\n")
    if output:
        sys.stderr.write("--- output ---\n" + output.decode("utf-8", "replace")[-4000:] + "\n")
    sys.exit(1)


def after(output, command):
    """What a command printed: the text between its echo at the prompt and
    the next prompt."""
    echo = b":\\>" + command + b"\r\n"
    start = output.find(echo)
    if start < 0:
        fail("the command %r never reached the prompt" % command, output)
    start += len(echo)
    end = output.find(b":\\>", start)
    end = output.rfind(b"\r\n", start, end) if end >= 0 else len(output)
    return output[start:max(start, end)].rstrip(b"\r\n")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def floppy_plain(paths):
    """A whole scripted session through the plain console: every command's
    output, the copy written to the floppy, and the run ending by itself."""
    before = sha256(paths.freedos)
    with new_scratch_directory() as scratch:
        floppy = scratch_copy(paths.freedos, scratch)
        keys = (b"ver\r" b"dir\r" b"echo Hello from the pipe\r" b"type README.TXT\r"
                b"copy README.TXT COPY.TXT\r" b"type COPY.TXT\r" b"poweroff\r")
        status, out, err, seconds = run_piped(paths.tabula, [paths.bios_plain, floppy], keys, 60)
        if status != 0:
            fail("exit status %s (stderr: %r)" % (status, err), out)
        if seconds > SECONDS_TO_RUN:
            fail("the session took %.1f s" % seconds, out)
        if b"\x1b" in out:
            fail("the plain console sent an escape sequence", out)
        if out.count(PROMPT_A) < 7:
            fail("fewer prompts than commands", out)
        if b"FreeCom version" not in after(out, b"ver"):
            fail("ver: no version", out)
        listing = after(out, b"dir")
        for name in (b"KERNEL   SYS", b"COMMAND  COM", b"README   TXT", b"POWEROFF COM"):
            if name not in listing:
                fail("dir: %r missing" % name, out)
        if after(out, b"echo Hello from the pipe") != b"Hello from the pipe":
            fail("echo: wrong text", out)
        readme = after(out, b"type README.TXT")
        if b"FreeDOS boot diskette" not in readme:
            fail("type: wrong text", out)
        if b"README.TXT => COPY.TXT" not in after(out, b"copy README.TXT COPY.TXT"):
            fail("copy: no confirmation", out)
        if after(out, b"type COPY.TXT") != readme:
            fail("the copy differs from the original", out)
        # the copy is on the scratch floppy, and only there
        listing = subprocess.run(["mdir", "-b", "-i", floppy, "::"], capture_output=True,
                                 env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout
        if b"COPY.TXT" not in listing:
            fail("COPY.TXT is not on the floppy image", listing)
    if sha256(paths.freedos) != before:
        fail("the build's floppy image was changed")
    print("FreeDOS session in %.2f s" % seconds)


def floppy_terminal(paths):
    """Under a terminal: the screen read back from the escape stream shows
    the prompt at the top after AUTOEXEC's cls, the cursor after it, and a
    command's output below; POWEROFF ends the run."""
    with new_scratch_directory() as scratch:
        floppy = scratch_copy(paths.freedos, scratch)
        steps = [("A:\\>", b"echo Hello screen\r"), ("Hello screen\r", b"poweroff\r")]
        marks = []
        status, out = run_pty(paths.tabula, [paths.bios, floppy], steps, 30, marks)
        screen_at_prompt = Screen().feed(out[:marks[0]])
    prompt_rows = [r for r in range(25) if screen_at_prompt.line(r) == "A:\\>"]
    if prompt_rows != [0]:
        fail("after the boot the screen is not just the prompt at the top:\n" + screen_at_prompt.text(), out)
    if (screen_at_prompt.row, screen_at_prompt.col) != (0, 4):
        fail("the cursor is at %d,%d, not after the prompt" % (screen_at_prompt.row, screen_at_prompt.col))
    if status != 0:
        fail("exit status %s" % status, out)
    screen = Screen().feed(out)
    lines = [screen.line(r) for r in range(25)]
    if lines[:4] != ["A:\\>echo Hello screen", "Hello screen", "", "A:\\>poweroff"]:
        fail("unexpected screen:\n" + screen.text(), out)
    if any(lines[4:]):
        fail("stray text below the prompt:\n" + screen.text(), out)
    if not screen.cursor_shown or screen.sgr != "0":
        fail("the terminal was not left with its colours reset and the cursor shown")
    if b"\xe2\x94" in out or b"\x1b[0;37;40m" not in out:
        fail("unexpected colours or characters", out)
    # POWEROFF left the terminal tidy itself: nothing more came after it
    if not out.endswith(b"\r\n") or out.endswith(HOST_TIDY):
        fail("the run did not end as POWEROFF left it: %r" % out[-60:])
    # Ended from the host instead, the terminal is tidied by the host: the
    # next prompt starts below the DOS screen, with colours reset
    with new_scratch_directory() as scratch:
        floppy = scratch_copy(paths.freedos, scratch)
        status, out = run_pty(paths.tabula, [paths.bios, floppy], [("A:\\>", b"\x1d")], 30)
    if status != 0 or not out.endswith(HOST_TIDY):
        fail("after Ctrl-] (status %s) the terminal was left with %r" % (status, out[-60:]))


def terminal_continued(paths):
    """Stopped and continued, as after Ctrl-Z or kill -STOP and fg: the screen
    is drawn afresh over whatever the shell wrote meanwhile, and keys work."""
    def stop_and_continue(pid):
        os.kill(pid, signal.SIGSTOP)
        time.sleep(0.2)
        os.kill(pid, signal.SIGCONT)
        time.sleep(1)
    with new_scratch_directory() as scratch:
        floppy = scratch_copy(paths.freedos, scratch)
        steps = [("A:\\>", b"echo before the stop\r"), ("before the stop\r", stop_and_continue),
                 (None, b"echo after\r"), ("after\r", b"poweroff\r")]
        marks = []
        status, out = run_pty(paths.tabula, [paths.bios, floppy], steps, 30, marks)
    if status != 0:
        fail("exit status %s" % status, out)
    # What was sent after the stop draws the whole screen, even on a
    # terminal where everything before it was lost.
    screen = Screen().feed(out[marks[1]:])
    lines = [screen.line(r) for r in range(4)]
    if lines != ["A:\\>echo before the stop", "before the stop", "", "A:\\>echo after"]:
        fail("the screen was not drawn again after the stop:\n" + screen.text(), out[marks[1]:])


def chs(sector):
    """A partition table's head, sector/cylinder-high and cylinder bytes."""
    cylinder, rest = divmod(sector, 16 * 63)
    head, index = divmod(rest, 63)
    return bytes([head, (index + 1) | ((cylinder >> 2) & 0xC0), cylinder & 0xFF])


def make_hard_disk(paths, scratch, cylinders=40):
    """A FreeDOS FAT16 hard disk: one active partition from sector 63, our
    MBR, the FreeDOS boot sector, KERNEL.SYS and COMMAND.COM from the floppy."""
    disk = os.path.join(scratch, "hd.img")
    with open(disk, "wb") as f:
        f.truncate(cylinders * 16 * 63 * 512)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")

    def run(*command, **kwargs):
        result = subprocess.run(command, capture_output=True, env=env, **kwargs)
        if result.returncode != 0:
            fail("%s failed: %s" % (command[0], result.stderr.decode(errors="replace")))
        return result

    run("sfdisk", "-q", disk, input=b"label: dos\nstart=63, type=6, bootable\n")
    run("mkfs.fat", "-F", "16", "--offset", "63", "-h", "63", "-g", "16/63", disk)
    with open(paths.fat16_boot_sector, "rb") as f:
        boot = f.read()
    with open(paths.mbr, "rb") as f:
        mbr = f.read()
    with open(disk, "r+b") as f:
        # the partition's cylinder/head/sector fields as the firmware
        # translates (sfdisk assumes 255 heads)
        f.seek(0x1BE)
        entry = bytearray(f.read(16))
        first = int.from_bytes(entry[8:12], "little")
        last = first + int.from_bytes(entry[12:16], "little") - 1
        entry[1:4] = chs(first)
        entry[5:8] = chs(last)
        f.seek(0x1BE)
        f.write(entry)
        f.seek(63 * 512)
        sector = bytearray(f.read(512))
        sector[0:3] = boot[0:3]
        sector[0x3E:0x1FE] = boot[0x3E:0x1FE]
        f.seek(63 * 512)
        f.write(sector)
        f.seek(0)
        f.write(mbr[:446])
    for name in ("KERNEL.SYS", "COMMAND.COM", "POWEROFF.COM"):
        run("mcopy", "-i", paths.freedos, "::" + name, os.path.join(scratch, name))
    with open(os.path.join(scratch, "AUTOEXEC.BAT"), "wb") as f:
        f.write(b"@echo off\r\necho Booted from the hard disk\r\n")
    partition = disk + "@@%d" % (63 * 512)
    run("mcopy", "-i", partition, *(os.path.join(scratch, n) for n in ("KERNEL.SYS", "COMMAND.COM", "POWEROFF.COM", "AUTOEXEC.BAT")),
        "::")
    return disk, partition


def hard_disk(paths):
    """Booted from the hard disk alone (no floppy), a file written to C:
    is there at the next boot; booted from the floppy with the disk
    attached, C: is seen and usable."""
    with new_scratch_directory() as scratch:
        disk, partition = make_hard_disk(paths, scratch)
        keys = b"echo Written on the first boot> NOTE.TXT\r" b"poweroff\r"
        status, out, err, seconds = run_piped(paths.tabula, [paths.bios_plain, "", disk], keys, 60)
        if status != 0 or b"Booted from the hard disk" not in out or b"C:\\>" not in out:
            fail("first hard disk boot: status %s" % status, out)
        status, out, err, seconds = run_piped(paths.tabula, [paths.bios_plain, "", disk],
                                              b"type NOTE.TXT\r" b"poweroff\r", 60)
        if status != 0 or after(out, b"type NOTE.TXT") != b"Written on the first boot":
            fail("second hard disk boot: the file is not there", out)
        # the floppy's DOS with the hard disk as C:
        floppy = scratch_copy(paths.freedos, scratch)
        keys = b"dir C:\\\r" b"copy README.TXT C:\\FROMA.TXT\r" b"type C:\\FROMA.TXT\r" b"poweroff\r"
        status, out, err, seconds = run_piped(paths.tabula, [paths.bios_plain, floppy, disk], keys, 60)
        if status != 0:
            fail("floppy boot with the hard disk: status %s" % status, out)
        listing = after(out, b"dir C:\\")
        for name in (b"KERNEL   SYS", b"COMMAND  COM", b"NOTE     TXT"):
            if name not in listing:
                fail("dir C: does not show %r" % name, out)
        if b"FreeDOS boot diskette" not in after(out, b"type C:\\FROMA.TXT"):
            fail("the copy to C: did not arrive", out)
        copied = subprocess.run(["mtype", "-i", partition, "::FROMA.TXT"], capture_output=True,
                                env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout
        if b"FreeDOS boot diskette" not in copied:
            fail("FROMA.TXT is not in the hard disk image", copied)


# Characters the typed commands are made of: nothing that the command line
# would take as a redirection, a pipe or a variable.
TYPED_ALPHABET = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-_=+"


def typed_commands(total_bytes, seed):
    """REM commands of 250 characters, numbered and otherwise random, until
    they make `total_bytes`."""
    rng = random.Random(seed)
    lines, size = [], 0
    while size < total_bytes:
        body = bytes(rng.choice(TYPED_ALPHABET) for _ in range(236))
        line = b"rem %08d %s" % (len(lines), body)
        lines.append(line)
        size += len(line) + 1
    return lines


def echoed_commands(out):
    """The command lines that DOS echoed at its prompts."""
    return re.findall(rb"A:\\>([^\r]*)\r\n", out)


def long_input(paths, total_bytes):
    """Typed commands far beyond what the firmware's ring holds, from a pipe
    at full speed: DOS echoes every one whole and in order, nothing lost or
    doubled, and the POWEROFF after them ends the run."""
    lines = typed_commands(total_bytes, seed=21)
    keys = b"\r".join(lines) + b"\rpoweroff\r"
    with new_scratch_directory() as scratch:
        floppy = scratch_copy(paths.freedos, scratch)
        # (about a minute a mebibyte, several times that under the sanitizers)
        status, out, err, seconds = run_piped(paths.tabula, [paths.bios_plain, floppy], keys,
                                              60 + total_bytes // 2048)
    echoed = [line for line in echoed_commands(out) if line.startswith(b"rem ")]
    if echoed != lines:
        first = next((i for i, (a, b) in enumerate(zip(echoed, lines)) if a != b), min(len(echoed), len(lines)))
        fail("%d of %d commands echoed; the first difference is at command %d: %r" % (
            len(echoed), len(lines), first, echoed[first][:60] if first < len(echoed) else None), out[-2000:])
    if status != 0 or not out.rstrip().endswith(b"A:\\>poweroff"):
        fail("the run did not end with POWEROFF: status %s" % status, out[-2000:])
    print("%d bytes of commands in %.1f s" % (len(keys), seconds))


def paste(paths):
    """A paste of 40 KB into the colour BIOS at a terminal, all at once:
    every command arrives whole and in order, as the file the commands
    append to shows."""
    rng = random.Random(22)
    lines = [b"%05d %s" % (i, bytes(rng.choice(TYPED_ALPHABET.strip()) for _ in range(90))) for i in range(370)]
    pasted = b"".join(b"echo %s>>PASTE.TXT\r" % line for line in lines) + b"poweroff\r"
    with new_scratch_directory() as scratch:
        floppy = scratch_copy(paths.freedos, scratch)
        status, out = run_pty(paths.tabula, [paths.bios, floppy], [("A:\\>", pasted)], 90)
        written = subprocess.run(["mtype", "-i", floppy, "::PASTE.TXT"], capture_output=True,
                                 env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout
    if status != 0:
        fail("exit status %s after the paste" % status)
    got = written.split(b"\r\n")[:-1]
    if got != lines:
        first = next((i for i, (a, b) in enumerate(zip(got, lines)) if a != b), min(len(got), len(lines)))
        fail("%d of %d pasted commands arrived; the first difference is at line %d" % (len(got), len(lines), first),
             written[-1000:])


# A program that throws away the keys typed ahead (INT 21h 0Ch), then waits
# for a key.
FLUSH_COM = """
        org     0x100
        mov     ax, 0x0C08
        int     0x21
        mov     ax, 0x4C00
        int     0x21
"""

# A program whose exit status is the number after its name.
EXIT_WITH_COM = """
        org     0x100
        mov     si, 0x82
        xor     bx, bx
next:   lodsb
        sub     al, '0'
        cmp     al, 9
        ja      done
        xchg    ax, bx
        mov     cl, 10
        mul     cl
        add     bl, al
        jmp     next
done:   mov     al, bl
        mov     ah, 0x4C
        int     0x21
"""

# The README's batch file: a program's status becomes the run's.
RUN_BAT = b"@echo off\r\n%1 %2 %3 %4 %5 %6 %7 %8 %9\r\npoweroff %errorlevel%\r\n"

EXIT_INPUT_ENDED = 125
INPUT_ENDED_NOTE = b"tabula: standard input has ended while the guest waits for a key\n"


def assemble_com(source, path):
    with open(path + ".asm", "w") as f:
        f.write(source)
    subprocess.run(["nasm", "-f", "bin", "-o", path, path + ".asm"], check=True)
    return path


def floppy_with(paths, scratch, files):
    """A scratch copy of the FreeDOS floppy with more files: {name: bytes}."""
    floppy = scratch_copy(paths.freedos, scratch)
    for name, content in files.items():
        path = os.path.join(scratch, name)
        with open(path, "wb") as f:
            f.write(content)
        subprocess.run(["mcopy", "-i", floppy, path, "::" + name], check=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    return floppy


def exit_status(paths):
    """POWEROFF's status is the run's; a batch file hands on its program's;
    a status that is not one powers nothing off."""
    cases = [(b"poweroff\r", 0, b""),
             (b"poweroff 3\r", 3, b""),
             (b"poweroff  255 \r", 255, b""),
             (b"poweroff 007\r", 7, b""),
             (b"exitwith 42\rpoweroff %errorlevel%\r", 42, b""),
             (b"run exitwith 9\r", 9, b""),
             (b"run exitwith 0\r", 0, b""),
             (b"poweroff 256\recho still here\rpoweroff 1\r", 1, b"must be a number from 0 to 255"),
             (b"poweroff three\rpoweroff 2\r", 2, b"must be a number from 0 to 255"),
             (b"poweroff 3 4\rpoweroff\r", 0, b"must be a number from 0 to 255"),
             (b"poweroff /?\rpoweroff 5\r", 5, b"POWEROFF [status]")]
    with new_scratch_directory() as scratch:
        exit_with = assemble_com(EXIT_WITH_COM, os.path.join(scratch, "exitwith.com"))
        floppy = floppy_with(paths, scratch, {"EXITWITH.COM": open(exit_with, "rb").read(), "RUN.BAT": RUN_BAT})
        for keys, wanted, shown in cases:
            status, out, err, seconds = run_piped(paths.tabula, [paths.bios_plain, floppy], keys, 60)
            if status != wanted or err:
                fail("%r: exit status %s, wanted %d (stderr %r)" % (keys, status, wanted, err), out)
            if shown not in out:
                fail("%r: %r never showed" % (keys, shown), out)


def end_of_input(paths):
    """Input that ends without a POWEROFF that runs: the run ends by itself,
    with its own status and a note on stderr, once DOS waits for a key."""
    cases = [("no POWEROFF", b"echo last words\r", b"last words"),
             ("POWEROFF out of reach", b"md SUB\rcd SUB\rpoweroff\r", b"Bad command or filename"),
             ("type-ahead thrown away", b"flush\rpoweroff\r", b"A:\\>flush"),
             ("nothing at all", b"", PROMPT_A)]
    with new_scratch_directory() as scratch:
        flush = assemble_com(FLUSH_COM, os.path.join(scratch, "flush.com"))
        floppy = floppy_with(paths, scratch, {"FLUSH.COM": open(flush, "rb").read()})
        for what, keys, shown in cases:
            status, out, err, seconds = run_piped(paths.tabula, [paths.bios_plain, floppy], keys, 60)
            if status != EXIT_INPUT_ENDED or err != INPUT_ENDED_NOTE:
                fail("%s: exit status %s, stderr %r" % (what, status, err), out)
            if shown not in out:
                fail("%s: %r never showed" % (what, shown), out)


def read_until(process, output, marker, timeout):
    import select
    deadline = time.monotonic() + timeout
    while marker not in output:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            fail("%r did not appear" % marker, bytes(output))
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            fail("the output ended before %r" % marker, bytes(output))
        output += chunk
    return output


IDLE_SECONDS = 10
IDLE_CPU_SHARE = 0.02
KEY_ANSWER_SECONDS = 0.020


def idle(paths):
    """At the prompt with nothing typed, the emulator sleeps: under 2% of a
    core over 10 s; a key typed then is echoed within 20 ms; and the DOS
    clock still tells the host's time."""
    with new_scratch_directory() as scratch:
        floppy = scratch_copy(paths.freedos, scratch)
        process = subprocess.Popen([paths.tabula, paths.bios_plain, floppy], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            output = read_until(process, bytearray(), PROMPT_A, 30)
            time.sleep(0.5)
            before = cpu_seconds(process.pid)
            time.sleep(IDLE_SECONDS)
            share = (cpu_seconds(process.pid) - before) / IDLE_SECONDS
            answers = []
            for key in b"time":
                sent = time.monotonic()
                process.stdin.write(bytes([key]))
                process.stdin.flush()
                output = read_until(process, output, PROMPT_A + b"time"[:len(answers) + 1], 10)
                answers.append(time.monotonic() - sent)
                time.sleep(0.2)
            process.stdin.write(b"\r")
            process.stdin.flush()
            output = read_until(process, output, b"Enter new time", 10)
            host_time = datetime.datetime.now()
            process.stdin.write(b"\rpoweroff\r")
            process.stdin.close()
            status = process.wait(timeout=30)
            output += process.stdout.read()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    answer = sorted(answers)[len(answers) // 2]
    print("idle: %.2f%% of a core; keys echoed after %s ms" % (
        100 * share, ", ".join("%.1f" % (1000 * a) for a in answers)))
    if share >= IDLE_CPU_SHARE:
        fail("idle at the prompt the emulator used %.1f%% of a core" % (100 * share))
    if answer >= KEY_ANSWER_SECONDS:
        fail("keys typed at the idle prompt took %.0f ms (median) to be echoed" % (1000 * answer))
    # (in 12-hour form)
    shown = re.search(rb"Current time is +(\d+):(\d+):(\d+)", bytes(output))
    if not shown:
        fail("time did not tell the time", bytes(output))
    shown_seconds = (int(shown.group(1)) % 12 * 60 + int(shown.group(2))) * 60 + int(shown.group(3))
    host_seconds = (host_time.hour % 12 * 60 + host_time.minute) * 60 + host_time.second
    difference = (shown_seconds - host_seconds + 6 * 3600) % (12 * 3600) - 6 * 3600
    if abs(difference) > 2:
        fail("after idling the DOS clock is %d s off the host's" % difference, bytes(output))
    if status != 0:
        fail("exit status %s" % status, bytes(output))


def decoding_cache(paths):
    """A session that loads the same programs twice into the same memory,
    so disk reads land on code that has run, with the emulator's loop run
    beside the plain stages on a copy of the machine: the two must agree
    after every step of the loop (tabula-trace --check-decoding)."""
    trace = os.path.join(paths.build, "tabula-trace")
    with new_scratch_directory() as scratch:
        floppy = scratch_copy(paths.freedos, scratch)
        keys = (b"command /c ver\r" b"command /c ver\r" b"dir\r" b"copy README.TXT COPY.TXT\r"
                b"type COPY.TXT\r" b"poweroff\r")
        status, out, err, _ = run_piped(trace, ["--check-decoding", "--count", paths.bios_plain, floppy], keys, 120)
        if status != 0:
            fail("exit status %s (stderr: %r)" % (status, err), out)
        if out.count(b"FreeCom version") < 2:
            fail("the programs did not run twice", out)


def small_tmpfs(test):
    """Runs `test(paths, folder)` with a folder on a tmpfs of 1 MiB, in a mount
    namespace of this test's own: as root directly, else through a user
    namespace where the system allows one; skipped where neither can be."""
    def run(paths, *numbers):
        if os.environ.get("TABULA_TMPFS"):
            return test(paths, os.environ["TABULA_TMPFS"])
        unshare = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        if subprocess.run(unshare + ["true"], capture_output=True).returncode != 0:
            print("skipped: no mount namespace can be made here")
            sys.exit(SKIP)
        with new_scratch_directory() as scratch:
            script = 'mount -t tmpfs -o size=1m tabula-test "$1" || exit %d; folder=$1; shift; ' \
                     'TABULA_TMPFS=$folder exec "$@"' % SKIP
            result = subprocess.run(unshare + ["sh", "-c", script, "sh", scratch, sys.executable, *sys.argv])
        sys.exit(result.returncode)
    return run


@small_tmpfs
def full_host_disk(paths, folder):
    """A copy onto a floppy image whose host file system fills up: DOS hears
    of the failed write, says so and gives up the file, and the user is told
    once which image could not be written and why."""
    floppy = os.path.join(folder, "floppy.img")
    # sparse, as a copied or freshly made image often is: its free clusters
    # take host blocks only once they are written
    subprocess.run(["cp", "--sparse=always", paths.freedos, floppy], check=True)
    room = os.statvfs(folder)
    with open(os.path.join(folder, "filler"), "wb") as f:
        f.write(bytes(room.f_bavail * room.f_frsize - 8192))
    steps = [("A:\\>", b"copy COMMAND.COM P2.BIN\r"), ("(F)ail?", b"a"), ("A:\\>", b"dir\r"),
             ("A:\\>", b"poweroff\r")]
    status, out, err = run_dialogue(paths.tabula, [paths.bios_plain, floppy], steps, 60)
    if status != 0:
        fail("exit status %s (stderr: %r)" % (status, err), out)
    if b"general failure" not in out or b"Unable to write to file 'P2.BIN'" not in out:
        fail("DOS did not report the failed write", out)
    if b"P2       BIN" in after(out, b"dir"):
        fail("the file that could not be written is listed", out)
    lines = err.decode().splitlines()
    if len(lines) != 1 or floppy not in lines[0] or "No space left on device" not in lines[0]:
        fail("wanted one warning naming the image and the host's error, got %r" % lines)
    if os.path.getsize(floppy) != os.path.getsize(paths.freedos):
        fail("the image changed size")


def shrunk_image(paths):
    """An image cut short while DOS runs: a file beyond the new end cannot be
    read, and DOS says so rather than show whatever its buffer held."""
    with new_scratch_directory() as scratch:
        floppy = scratch_copy(paths.freedos, scratch)

        def cut_and_type():
            # README.TXT lies in cluster 130, beyond 140 KiB; COMMAND.COM and
            # CONFIG.SYS lie before it
            os.truncate(floppy, 140 * 1024)
            return b"type README.TXT\r"
        steps = [("A:\\>ECHO OFF", b""), ("A:\\>", cut_and_type), ("(F)ail?", b"a"), ("A:\\>", b"poweroff\r")]
        status, out, err = run_dialogue(paths.tabula, [paths.bios_plain, floppy], steps, 60)
    if status != 0:
        fail("exit status %s (stderr: %r)" % (status, err), out)
    if b"sector not found" not in out:
        fail("DOS did not report the failed read", out)
    if b"FreeDOS boot diskette" in out:
        fail("the file was shown although it is no longer in the image", out)
    lines = err.decode().splitlines()
    if len(lines) != 1 or floppy not in lines[0] or "shorter" not in lines[0]:
        fail("wanted one warning naming the image that became shorter, got %r" % lines)


def bios_image_unwritable(paths):
    """A DOS program that writes the BIOS image through the host service is
    refused, the file stays as it was and the next boot works."""
    with new_scratch_directory() as scratch:
        floppy = scratch_copy(paths.freedos, scratch)
        bios = scratch_copy(paths.bios_plain, scratch)
        before = sha256(bios)
        program = os.path.join(scratch, "WRBIOS.COM")
        subprocess.run(["nasm", "-f", "bin", "-o", program, os.path.join(paths.source, "tests", "boot", "dos",
                                                                           "write_bios.asm")], check=True)
        subprocess.run(["mcopy", "-i", floppy, program, "::"], check=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        status, out, err, _ = run_piped(paths.tabula, [bios, floppy], b"wrbios\r" b"poweroff\r", 60)
        if status != 0 or after(out, b"wrbios") != b"refused":
            fail("the write to the BIOS image was not refused: status %s" % status, out)
        lines = err.decode().splitlines()
        if len(lines) != 1 or bios not in lines[0] or "only ever read" not in lines[0]:
            fail("wanted one warning naming the BIOS image, got %r" % lines)
        if sha256(bios) != before:
            fail("the BIOS image changed")
        status, out, err, _ = run_piped(paths.tabula, [bios, floppy], b"poweroff\r", 60)
        if status != 0 or out.count(PROMPT_A) < 1:
            fail("the boot after it failed: status %s" % status, out)


TESTS = {"decoding-cache": decoding_cache, "floppy-plain": floppy_plain, "floppy-terminal": floppy_terminal,
         "end-of-input": end_of_input, "exit-status": exit_status, "hard-disk": hard_disk, "idle": idle, "long-input": long_input,
         "paste": paste, "full-host-disk": full_host_disk, "shrunk-image": shrunk_image,
         "bios-image-unwritable": bios_image_unwritable, "terminal-continued": terminal_continued}

if __name__ == "__main__":
    # (a test may take numbers after its name; one that returns a status ends with it)
    sys.exit(TESTS[sys.argv[4]](Paths(sys.argv), *(int(a) for a in sys.argv[5:])))
