#!/usr/bin/env python3
"""End-to-end tests of the tabula binary and its host layer: the command
line, the BIOS load, the image files (warnings, read-only images, locking,
sizes, 64-bit positions, durability), the console (output bytes, keys from
pipes and terminals, raw mode restored on every way out, the quit key), the
clock and the display window.

Usage: host_tests.py TEST_NAME, with TABULA (the binary) and TABULA_GUESTS
(the folder of the guest images) in the environment. Exit status 0 passes,
1 fails, 77 skips."""

import ctypes
import os
import pty
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

TABULA = os.environ.get("TABULA", "build/tabula")
GUESTS = os.environ.get("TABULA_GUESTS", "build/tests/host")
SKIP = 77
BIOS_MAX_BYTES = 0xF0000
GiB = 1 << 30

CONSOLE_OUTPUT = b"hello from the guest\r\n\x00\n\r\x1b\x80\xffend\r\n"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def guest(name):
    return os.path.join(GUESTS, name + ".img")


def scratch_dir():
    """A folder that an unprivileged user can read, removed at exit."""
    folder = tempfile.mkdtemp(prefix="tabula-host-")
    os.chmod(folder, 0o755)
    CLEANUP.append(folder)
    return folder


CLEANUP = []


def unprivileged():
    """The command prefix that runs a program as an ordinary user: root opens
    read-only files for writing, so permission tests need a user without
    that power."""
    if os.geteuid() != 0:
        return []
    check(shutil.which("setpriv") is not None, "running as root needs setpriv to drop privileges")
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # A process group of its own, whose parent (this test) is in the same
    # session: job control then stops it on SIGTSTP even when the test itself
    # runs in an orphaned process group (as under CI), where the system would
    # discard the signal.
    os.setpgid(0, 0)


def run(args, stdin=subprocess.DEVNULL, env=None, timeout=60, prefix=()):
    return subprocess.run(list(prefix) + [TABULA] + list(args), stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, timeout=timeout)


def stderr_lines(result):
    return result.stderr.decode(errors="replace").splitlines()


def expect_one_warning(result, *fragments):
    lines = stderr_lines(result)
    check(len(lines) == 1, f"expected one line on stderr, got {lines!r}")
    for fragment in fragments:
        check(fragment in lines[0], f"stderr line {lines[0]!r} lacks {fragment!r}")


def make_file(path, content=b"", size=None, mode=0o644):
    with open(path, "wb") as f:
        f.write(content)
        if size is not None:
            f.truncate(size)
    os.chmod(path, mode)
    return path


def read_at(path, offset, count):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(count)


class Output:
    """Collects a child's output from a pipe or a pty master, waiting for
    markers with a deadline."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""

    def wait_for(self, marker, timeout=30):
        deadline = time.monotonic() + timeout
        while marker not in self.data:
            left = deadline - time.monotonic()
            check(left > 0, f"timed out waiting for {marker!r}; output so far {self.data[-300:]!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                check(chunk, f"output ended before {marker!r}; output {self.data[-300:]!r}")
                self.data += chunk
        return self.data


def start(args, stdin, env=None, stdout=subprocess.PIPE):
    return subprocess.Popen([TABULA] + list(args), stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=env,
                            preexec_fn=no_core_dumps)


def finish(process, timeout=30):
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise Failure("the emulator did not end in time")
    return process.returncode, process.stderr.read()


# ---- command line and BIOS image ----

def test_bios_errors():
    folder = scratch_dir()
    cases = [
        ("missing", os.path.join(folder, "missing.img"), "No such file"),
        ("a directory", folder, "is a directory"),
        ("empty", make_file(os.path.join(folder, "empty.img")), "is empty"),
        ("one byte long", make_file(os.path.join(folder, "byte.img"), b"\xEB"), "1 byte long"),
        ("shorter than its directory", make_file(os.path.join(folder, "short.img"), b"\x90" * 210), "210 bytes long"),
        ("unreadable", make_file(os.path.join(folder, "secret.img"), open(guest("console"), "rb").read(),
                                 mode=0o000), "Permission denied"),
    ]
    for what, path, reason in cases:
        started = time.monotonic()
        result = run([path], prefix=unprivileged() if what == "unreadable" else ())
        check(result.returncode == 1, f"BIOS image {what}: exit status {result.returncode}, wanted 1")
        check(result.stdout == b"", f"BIOS image {what}: the guest ran")
        expect_one_warning(result, path, reason)
        check(time.monotonic() - started < 10, f"BIOS image {what}: took too long")
    # Standard input with nothing on it is an empty BIOS image too.
    result = run([], stdin=subprocess.DEVNULL)
    check(result.returncode == 1, f"empty standard input: exit status {result.returncode}")
    expect_one_warning(result, "standard input", "is empty")


def test_usage():
    master, slave = pty.openpty()
    try:
        result = run([], stdin=slave, timeout=10)
    finally:
        os.close(slave)
        os.close(master)
    check(result.returncode == 2, f"no arguments at a terminal: exit status {result.returncode}, wanted 2")
    expect_one_warning(result, "usage", "BIOS_IMAGE")
    check(result.stdout == b"", "usage went to standard output")
    # Help on standard output, whatever else is given; errors on stderr.
    for args in (["--help"], ["-h"], [guest("console"), "--help"]):
        result = run(args)
        check(result.returncode == 0 and result.stderr == b"", f"{args}: status {result.returncode}, {result.stderr!r}")
        text = result.stdout.decode()
        for fragment in ("usage: tabula BIOS_IMAGE", "Ctrl-]", "Exit status", "125"):
            check(fragment in text, f"{args}: the help lacks {fragment!r}: {text!r}")
    folder = scratch_dir()
    floppy = make_file(os.path.join(folder, "floppy.img"), size=1474560)
    for args, fragment in (([guest("console"), floppy, floppy, floppy], "4 image paths"),
                           (["-x", guest("console")], "unknown option -x"),
                           ([guest("console"), "--version"], "unknown option --version")):
        result = run(args)
        check(result.returncode == 2, f"{args}: exit status {result.returncode}, wanted 2")
        check(result.stdout == b"", f"{args}: the guest ran")
        expect_one_warning(result, fragment, "usage")
    # After "--" a path may start with a dash.
    os.symlink(guest("console"), os.path.join(folder, "-console.img"))
    result = subprocess.run([TABULA, "--", "-console.img"], cwd=folder, capture_output=True, timeout=30)
    check(result.returncode == 0 and result.stdout == CONSOLE_OUTPUT, f"a path after --: {result}")


def test_bios_from_standard_input():
    with open(guest("console"), "rb") as image:
        result = run([], stdin=image)
    check(result.returncode == 0 and result.stdout == CONSOLE_OUTPUT,
          f"BIOS from a file on stdin: status {result.returncode}, output {result.stdout!r}")
    check(result.stderr == b"", f"unexpected stderr {result.stderr!r}")
    # From a pipe that delivers the image in two parts: all of it must be read.
    bios = open(guest("console"), "rb").read()
    process = subprocess.Popen([TABULA], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process.stdin.write(bios[:10])
    process.stdin.flush()
    time.sleep(0.3)
    process.stdin.write(bios[10:])
    process.stdin.close()
    out = process.stdout.read()
    status, err = finish(process)
    check(status == 0 and out == CONSOLE_OUTPUT, f"BIOS from a slow pipe: status {status}, output {out!r}")
    check(err == b"", f"unexpected stderr {err!r}")


def test_bios_from_a_pipe():
    """The BIOS image from a FIFO or from a shell's <(...) is read as a stream,
    and from standard input no further than the most bytes the machine
    loads: what follows those is keys."""
    bios = open(guest("console"), "rb").read()
    folder = scratch_dir()
    fifo = os.path.join(folder, "bios.fifo")
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as f:
            f.write(bios)
    writer = threading.Thread(target=feed)
    writer.start()
    result = run([fifo], timeout=20)
    writer.join()
    check(result.returncode == 0 and result.stdout == CONSOLE_OUTPUT and result.stderr == b"",
          f"BIOS from a FIFO: {result}")
    # <(cat bios.img) names the read end of a pipe as /dev/fd/N.
    read_end, write_end = os.pipe()
    process = subprocess.Popen([TABULA, f"/dev/fd/{read_end}"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, pass_fds=[read_end])
    os.close(read_end)
    os.write(write_end, bios)
    os.close(write_end)
    out = process.stdout.read()
    status, err = finish(process)
    check(status == 0 and out == CONSOLE_OUTPUT and err == b"", f"BIOS from <(...): {status} {out!r} {err!r}")
    # Keys after an image of the most bytes, on one standard input (a file,
    # so that the keys are there as soon as the image is read).
    keys_bios = open(guest("keys"), "rb").read()
    padded = make_file(os.path.join(folder, "padded.img"), keys_bios + bytes(BIOS_MAX_BYTES - len(keys_bios)) +
                       b"xyz\r")
    with open(padded, "rb") as keys_after:
        result = run([], stdin=keys_after)
    check(result.returncode == 0 and result.stdout == key_trace(b"xyz\r"),
          f"keys after the BIOS on standard input: {result}")


def test_long_bios():
    folder = scratch_dir()
    bios = open(guest("console"), "rb").read()
    exact = make_file(os.path.join(folder, "exact.img"), bios, size=BIOS_MAX_BYTES)
    longer = make_file(os.path.join(folder, "longer.img"), bios, size=BIOS_MAX_BYTES + 4096)
    result = run([exact])
    check(result.returncode == 0 and result.stdout == CONSOLE_OUTPUT and result.stderr == b"",
          f"BIOS of exactly the most bytes: {result}")
    result = run([longer])
    check(result.returncode == 0 and result.stdout == CONSOLE_OUTPUT, f"longer BIOS: {result}")
    expect_one_warning(result, longer, "longer")


def test_console_output():
    folder = scratch_dir()
    floppy = make_file(os.path.join(folder, "floppy.img"), size=1474560)
    disk = make_file(os.path.join(folder, "disk.img"), size=10 << 20)
    for args in ([guest("console")], [guest("console"), floppy, disk]):
        result = run(args)
        check(result.returncode == 0, f"{args}: exit status {result.returncode}")
        check(result.stdout == CONSOLE_OUTPUT, f"{args}: output {result.stdout!r}")
        check(result.stderr == b"", f"{args}: stderr {result.stderr!r}")


def test_output_errors():
    """Output that cannot be written ends the run: with a message and status
    74 for a full device, quietly by SIGPIPE for a reader that has gone (also
    with SIGPIPE ignored), and with the terminal restored."""
    with open("/dev/full", "wb") as full:
        result = subprocess.run([TABULA, guest("console")], stdin=subprocess.DEVNULL, stdout=full,
                                stderr=subprocess.PIPE, timeout=20)
    check(result.returncode == 74, f"/dev/full: exit status {result.returncode}")
    expect_one_warning(result, "cannot write", "standard output", "No space left on device")

    def ignore_sigpipe():
        no_core_dumps()
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    for what, preexec in (("SIGPIPE as it comes", no_core_dumps), ("SIGPIPE ignored", ignore_sigpipe)):
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        process = subprocess.Popen([TABULA, guest("keys-forever")], stdin=slave, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=preexec)
        try:
            Output(process.stdout.fileno()).wait_for(b"ready")
            process.stdout.close()  # as `| head -c 10` does
            status, err = finish(process, timeout=10)
            check(status == -signal.SIGPIPE and err == b"", f"{what}: status {status}, stderr {err!r}")
            check(termios.tcgetattr(slave) == before, f"{what}: terminal settings not restored")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(slave)
            os.close(master)


# ---- image files ----

def probe(floppy, disk, prefix=()):
    """Runs the probe guest; returns (stdout text, result)."""
    result = run([guest("probe"), floppy, disk], prefix=prefix)
    check(result.returncode == 0, f"probe: exit status {result.returncode}, stderr {result.stderr!r}")
    text = result.stdout.decode()
    check(text.endswith("\r\n"), f"probe did not finish: {text!r}")
    return text, result


def probe_fields(text):
    """'size=... r=00 11223344 w=00 ...' -> {'size': ..., 'r': ['00', '11223344'], ...}"""
    fields = {}
    parts = text.split()
    for i, part in enumerate(parts):
        if "=" in part:
            key, value = part.split("=", 1)
            fields[key] = [value] + ([parts[i + 1]] if key in ("r", "h", "f") else [])
    return fields


def test_image_warnings():
    folder = scratch_dir()
    floppy = make_file(os.path.join(folder, "floppy.img"), b"FLOP", size=1474560)
    disk = make_file(os.path.join(folder, "disk.img"), b"DISK", size=10 << 20)
    odd_floppy = make_file(os.path.join(folder, "odd-floppy.img"), b"ODDF", size=1500)
    odd_disk = make_file(os.path.join(folder, "odd-disk.img"), b"ODDD", size=1000)
    missing = os.path.join(folder, "missing.img")
    empty = make_file(os.path.join(folder, "empty.img"))
    fifo = os.path.join(folder, "fifo.img")
    os.mkfifo(fifo)
    link = os.path.join(folder, "link.img")
    os.symlink(floppy, link)
    text, result = probe(floppy, disk)
    check(result.stderr == b"", f"good images: stderr {result.stderr!r}")
    fields = probe_fields(text)
    check(fields["size"] == ["00005000"], f"good images: {text!r}")
    check(fields["r"] == ["00", "464C4F50"] and fields["h"] == ["00", "4449534B"], f"good images: {text!r}")
    cases = [
        # floppy, hard disk, warning fragments, expected probe fields
        (missing, disk, [missing, "floppy image", "No such file"], {"r": ["00!04", "EEEEEEEE"], "w": ["00!04"]}),
        (folder, disk, [folder, "floppy image", "is a directory"], {"r": ["00!04", "EEEEEEEE"]}),
        (floppy, missing, [missing, "hard disk image", "No such file"],
         {"size": ["00000000"], "h": ["00!04", "EEEEEEEE"]}),
        (floppy, folder, [folder, "hard disk image", "is a directory"], {"size": ["00000000"]}),
        (odd_floppy, disk, [odd_floppy, "not a whole number"], {"r": ["00", "4F444446"]}),
        (floppy, odd_disk, [odd_disk, "not a whole number"], {"size": ["00000001"], "h": ["00", "4F444444"]}),
        (empty, disk, [empty, "floppy image", "is empty", "runs without it"], {"r": ["00!04", "EEEEEEEE"]}),
        (fifo, disk, [fifo, "floppy image", "is a FIFO, not a disk image", "runs without it"],
         {"r": ["00!04", "EEEEEEEE"], "w": ["00!04"]}),
        ("/dev/zero", disk, ["/dev/zero", "is a character device"], {"r": ["00!04", "EEEEEEEE"]}),
        # one file as both drives, by the same path or another
        (floppy, floppy, [floppy, "hard disk image", "is the same file as floppy image", "runs without it"],
         {"r": ["00", "464C4F50"], "size": ["00000000"], "h": ["00!04", "EEEEEEEE"]}),
        (floppy, link, [link, "is the same file as floppy image " + floppy], {"size": ["00000000"]}),
    ]
    for floppy_path, disk_path, fragments, expected in cases:
        text, result = probe(floppy_path, disk_path)
        expect_one_warning(result, *fragments)
        fields = probe_fields(text)
        for key, value in expected.items():
            check(fields.get(key) == value, f"{fragments}: field {key} is {fields.get(key)}, wanted {value}: {text!r}")


def test_read_only_image():
    folder = scratch_dir()
    floppy = make_file(os.path.join(folder, "floppy.img"), b"FLOP", size=1474560, mode=0o444)
    disk = make_file(os.path.join(folder, "disk.img"), b"DISK", size=10 << 20, mode=0o444)
    before = open(floppy, "rb").read()
    text, result = probe(floppy, disk, prefix=unprivileged())
    lines = stderr_lines(result)
    check(len(lines) == 2 and all("read-only" in line for line in lines), f"read-only warnings: {lines!r}")
    check(floppy in lines[0] and disk in lines[1], f"read-only warnings name the images: {lines!r}")
    fields = probe_fields(text)
    check(fields["r"] == ["00", "464C4F50"], f"a read-only floppy still reads: {text!r}")
    check(fields["w"] == ["00!02"], f"a write to a read-only floppy must fail: {text!r}")
    check(fields["size"] == ["00005000"] and fields["h"] == ["00", "4449534B"], f"read-only disk: {text!r}")
    check(open(floppy, "rb").read() == before, "the read-only floppy changed")
    # A read-only BIOS image boots without a word.
    bios = make_file(os.path.join(folder, "bios.img"), open(guest("console"), "rb").read(), mode=0o444)
    result = run([bios], prefix=unprivileged())
    check(result.returncode == 0 and result.stdout == CONSOLE_OUTPUT and result.stderr == b"",
          f"read-only BIOS: {result}")


def test_hard_disk_size():
    folder = scratch_dir()
    floppy = make_file(os.path.join(folder, "floppy.img"), size=1474560)
    cases = [
        (0, "00000000", "is empty"),
        (10485760, "00005000", None),
        (40000000, "0001312D", None),
        (5 * GiB, "00A00000", None),
        ((1 << 41) - 512, "FFFFFFFF", None),
        (1 << 41, "FFFFFFFF", "larger than the guest can count"),
        ((1 << 41) + (1 << 40), "FFFFFFFF", "larger than the guest can count"),
    ]
    for size, sectors, warning in cases:
        disk = make_file(os.path.join(folder, "disk.img"), size=size)
        text, result = probe(floppy, disk)
        check(probe_fields(text)["size"] == [sectors], f"{size} bytes: {text!r}, wanted {sectors}")
        if warning:
            expect_one_warning(result, disk, warning)
        else:
            check(result.stderr == b"", f"{size} bytes: stderr {result.stderr!r}")
        os.unlink(disk)


def test_far_sectors():
    """Sector 0x00800000 is byte 4 GiB, not sector 0 again."""
    folder = scratch_dir()
    floppy = make_file(os.path.join(folder, "floppy.img"), size=1474560)
    disk = make_file(os.path.join(folder, "disk.img"), b"SEC0", size=5 * GiB)
    with open(disk, "r+b") as f:
        f.seek(4 * GiB)
        f.write(b"FAR!")
    text, _ = probe(floppy, disk)
    fields = probe_fields(text)
    check(fields["h"] == ["00", "53454330"], f"sector 0: {text!r}")
    check(fields["f"] == ["00", "46415221"], f"the sector at 4 GiB: {text!r}")


def test_images_keep_their_size():
    """Transfers stop at the end the image had at start, and say so: a write
    there lengthens no file, not even at the farthest sector a guest can
    name. The BIOS image reads as a disk but takes no writes."""
    folder = scratch_dir()
    floppy = make_file(os.path.join(folder, "floppy.img"), b"FLOP", size=1474560)
    bios = make_file(os.path.join(folder, "bios.img"), open(guest("bounds"), "rb").read())
    result = run([bios, floppy])
    check(result.returncode == 0, f"bounds: exit status {result.returncode}")
    wanted = "0200 0000!01 0200!01 0200!01 0000!01 0000 0200 0000!02 0000!04 0000!04"
    check(result.stdout.decode().split() == wanted.split(), f"bounds: {result.stdout!r}, wanted {wanted}")
    check(os.path.getsize(floppy) == 1474560, f"the floppy image is now {os.path.getsize(floppy)} bytes")
    check(read_at(floppy, 1474560 - 512, 512) == b"\x5a" * 512, "the last sector was not written")
    check(read_at(floppy, 0, 4) == b"FLOP", "sector 0 changed")
    check(read_at(floppy, 100 * 512, 512) == b"\x5a" * 512, "sector 100 was not written")
    check(open(bios, "rb").read() == open(guest("bounds"), "rb").read(), "the BIOS image changed")
    lines = stderr_lines(result)
    check(len(lines) == 2 and floppy in lines[0] and "past the end" in lines[0], f"warnings: {lines!r}")
    check(bios in lines[1] and "only ever read" in lines[1], f"warnings: {lines!r}")


def test_lock_and_durability():
    folder = scratch_dir()
    disk = make_file(os.path.join(folder, "disk.img"), b"SEC0", size=5 * GiB)
    other = make_file(os.path.join(folder, "other.img"), size=10 << 20)
    writer_floppy = make_file(os.path.join(folder, "writer-floppy.img"), size=1474560)
    writer = start([guest("writer"), writer_floppy, disk], stdin=subprocess.DEVNULL)
    try:
        out = Output(writer.stdout.fileno()).wait_for(b"written\r\n")
        check(out == b"00 00 00 00 written\r\n", f"writer output {out!r}")
        # A second emulator on the image that the writer holds: read-only.
        text, result = probe(disk, other)
        expect_one_warning(result, disk, "in use by another emulator", "read-only")
        check(probe_fields(text)["w"] == ["00!02"], f"a write to a held image must fail: {text!r}")
        check(probe_fields(text)["r"] == ["00", "53454330"], f"a held image still reads: {text!r}")
        # Killed without any chance to clean up, the writes must be there.
        writer.kill()
        writer.wait()
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
    for i in range(4):
        check(read_at(disk, 4 * GiB + 512 * i, 512) == bytes([0xA0 + i]) * 512, f"sector {i} after SIGKILL")
    check(read_at(disk, 0, 4) == b"SEC0", "sector 0 changed")
    check(read_at(disk, 512, 512) == bytes(512), "the refused write reached the image")
    # Once the writer is gone the image is free again.
    text, result = probe(disk, other)
    check(result.stderr == b"" and probe_fields(text)["w"] == ["00"], f"after the writer: {text!r} {result.stderr!r}")
    check(read_at(disk, 512, 512) == b"\x5a" * 512, "the write after the writer is missing")


# ---- keys and the terminal ----

def key_trace(keys, idle_ticks=8):
    return b"ready\r\n" + b"".join(b"%02X ." % k for k in keys) + b"." * idle_ticks


def run_with_keys(image, keys):
    """Runs a guest with the keys in a pipe that has ended."""
    read_end, write_end = os.pipe()
    os.write(write_end, keys)
    os.close(write_end)
    try:
        return run([image], stdin=read_end)
    finally:
        os.close(read_end)


def test_keys_from_pipe():
    keys = bytes(range(256))
    result = run_with_keys(guest("keys"), keys)
    check(result.returncode == 0, f"keys from a pipe: exit status {result.returncode}")
    check(result.stdout == key_trace(keys), f"keys from a pipe arrived as {result.stdout!r}")
    folder = scratch_dir()
    with open(make_file(os.path.join(folder, "keys.txt"), b"xyz\r\n"), "rb") as f:
        result = run([guest("keys")], stdin=f)
    check(result.stdout == key_trace(b"xyz\r\n"), f"keys from a file arrived as {result.stdout!r}")
    result = run([guest("keys")], stdin=subprocess.DEVNULL)
    check(result.stdout == key_trace(b""), f"no keys: {result.stdout!r}")
    check(result.stderr == b"", f"stderr {result.stderr!r}")
    # After the end of input the console is not read again at every timer
    # interrupt: the count of read calls stays put while ticks go by.
    process = start([guest("keys-forever")], stdin=subprocess.DEVNULL)
    try:
        output = Output(process.stdout.fileno())
        output.wait_for(b"ready\r\n" + b"." * 20)
        reads_before = read_calls(process.pid)
        output.wait_for(b"ready\r\n" + b"." * 220)
        reads_after = read_calls(process.pid)
    finally:
        process.kill()
        process.wait()
    check(reads_after - reads_before < 5, f"{reads_after - reads_before} reads over 200 ticks after the end of input")


def test_keys_held_while_masked():
    """While the guest masks the keyboard at port 21h, keys wait at the host,
    all of them, and arrive in order once it is unmasked."""
    keys = b"held back"
    result = run_with_keys(guest("keys-masked"), keys)
    check(result.returncode == 0, f"exit status {result.returncode}")
    wanted = b"ready\r\n" + b"." * 5 + key_trace(keys)[len(b"ready\r\n"):]
    check(result.stdout == wanted, f"keys around the mask arrived as {result.stdout!r}")


def read_calls(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("syscr:")).split()[1])


class TerminalRun:
    """The emulator with a pseudo-terminal as standard input; its output
    goes to a pipe so the terminal sees only what the test types, or with
    output_too to the terminal as well."""

    def __init__(self, image, output_too=False):
        self.master, self.slave = pty.openpty()
        if output_too:
            # What the emulator writes reaches the master untranslated.
            attributes = termios.tcgetattr(self.slave)
            attributes[1] &= ~termios.OPOST
            termios.tcsetattr(self.slave, termios.TCSANOW, attributes)
        self.before = termios.tcgetattr(self.slave)
        self.process = start([image], stdin=self.slave, stdout=self.slave if output_too else subprocess.PIPE)
        self.output = Output(self.master if output_too else self.process.stdout.fileno())

    def attributes(self):
        return termios.tcgetattr(self.slave)

    def is_raw(self):
        lflag = self.attributes()[3]
        return not lflag & (termios.ECHO | termios.ICANON | termios.ISIG)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.slave)
        os.close(self.master)


def wait_until(condition, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        check(time.monotonic() < deadline, f"timed out: {what}")
        time.sleep(0.02)


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def test_terminal_restored():
    # Every signal whose default action ends the process, the crashes and
    # the real-time signals included.
    ending = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGSEGV, signal.SIGABRT,
              signal.SIGUSR1, signal.SIGUSR2, signal.SIGVTALRM, signal.SIGPROF, signal.SIGSYS, signal.SIGIO,
              signal.SIGALRM, signal.SIGXCPU, signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX]
    ending += [getattr(signal, name) for name in ("SIGPWR", "SIGSTKFLT") if hasattr(signal, name)]
    for number in ending:
        name = signal.strsignal(number) or f"signal {number}"
        run_ = TerminalRun(guest("keys-forever"))
        try:
            run_.output.wait_for(b"ready\r\n")
            check(run_.is_raw(), f"{name}: the terminal is not in raw mode during the run")
            run_.process.send_signal(number)
            status, err = finish(run_.process)
            # A sanitizer build reports a crash itself and then aborts.
            sanitizer_report = status == -signal.SIGABRT and b"Sanitizer" in err
            check(status == -number or sanitizer_report, f"{name}: exit status {status}, wanted death by the signal")
            check(run_.attributes() == run_.before, f"{name}: terminal settings not restored")
        finally:
            run_.close()
    # Stopped from outside: the terminal is the user's while stopped, raw
    # again after. SIGSTOP reaches no handler: the shell puts its own
    # settings back, as this test does.
    for stop in (signal.SIGTSTP, signal.SIGSTOP):
        name = signal.Signals(stop).name
        run_ = TerminalRun(guest("keys-forever"))
        try:
            run_.output.wait_for(b"ready\r\n")
            run_.process.send_signal(stop)
            wait_until(lambda: process_state(run_.process.pid) == "T", f"{name}: the emulator stops")
            if stop == signal.SIGSTOP:
                termios.tcsetattr(run_.slave, termios.TCSANOW, run_.before)
            check(run_.attributes() == run_.before, f"{name}: terminal settings not restored while stopped")
            run_.process.send_signal(signal.SIGCONT)
            wait_until(run_.is_raw, f"{name}: raw mode again after SIGCONT")
            os.write(run_.master, b"k")
            run_.output.wait_for(b"6B .")  # and keys still arrive
            run_.process.terminate()
            finish(run_.process)
            check(run_.attributes() == run_.before, f"{name}: terminal settings not restored after stop and continue")
        finally:
            run_.close()
    # The guest's own end.
    run_ = TerminalRun(guest("keys"))
    try:
        status, err = finish(run_.process)
        check(status == 0 and err == b"", f"guest end at a terminal: status {status}, stderr {err!r}")
        check(run_.attributes() == run_.before, "terminal settings not restored at the guest's end")
    finally:
        run_.close()


def run_on_terminal(args, columns=80, rows=25):
    """Runs with standard output on a pseudo-terminal of the given size and
    nothing on standard input. -> (exit status, what the terminal got,
    stderr)."""
    master, slave = pty.openpty()
    fcntl_ioctl = __import__("fcntl").ioctl
    fcntl_ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    process = start(args, stdin=subprocess.DEVNULL, stdout=slave)
    os.close(slave)
    received = b""
    try:
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            received += chunk
        status, err = finish(process)
    finally:
        os.close(master)
    return status, received, err


def test_terminal_output():
    # The run's last line ends, so the shell's prompt starts on its own.
    status, received, err = run_on_terminal([guest("keys")])
    check(status == 0 and err == b"", f"status {status}, stderr {err!r}")
    # (the terminal sends a line feed as CR LF)
    check(received == (key_trace(b"") + b"\r\n").replace(b"\n", b"\r\n"),
          f"at a terminal the output ends as {received[-40:]!r}")
    # A terminal smaller than the PC's screen is told about.
    for columns, rows in ((79, 25), (80, 24), (40, 10)):
        status, received, err = run_on_terminal([guest("keys")], columns, rows)
        check(status == 0, f"{columns}x{rows}: status {status}")
        expect_one_warning(subprocess.CompletedProcess([], status, received, err), f"{columns}x{rows}", "80x25")
    status, received, err = run_on_terminal([guest("keys")], 132, 50)
    check(err == b"", f"a large terminal: stderr {err!r}")


def drain(fd):
    """What is left to read on a pty master once its child has ended."""
    data = b""
    while select.select([fd], [], [], 0.2)[0]:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def test_terminal_tidied():
    """Every way the run ends gives the shell its terminal back tidy: colours
    reset, the cursor shown, a fresh line (below the screen a guest drew).
    Output that is not a terminal gets nothing added."""
    below_screen = b"\x1b[r\x1b[0m\x1b[?25h\x1b[25;1H\r\n"
    ends = [("Ctrl-]", lambda run_: os.write(run_.master, b"\x1d"), 0),
            ("SIGTERM", lambda run_: run_.process.send_signal(signal.SIGTERM), -signal.SIGTERM),
            ("SIGUSR1", lambda run_: run_.process.send_signal(signal.SIGUSR1), -signal.SIGUSR1),
            ("the guest's own end", lambda run_: os.write(run_.master, b"q"), 0)]
    for what, end, wanted_status in ends:
        run_ = TerminalRun(guest("painter"), output_too=True)
        try:
            run_.output.wait_for(b"painted")
            end(run_)
            status, err = finish(run_.process)
            rest = run_.output.data.split(b"painted", 1)[1] + drain(run_.master)
            check(status == wanted_status, f"{what}: exit status {status}, stderr {err!r}")
            check(rest == below_screen, f"{what}: the terminal was left with {rest!r} after the guest's output")
            check(run_.attributes() == run_.before, f"{what}: terminal settings not restored")
        finally:
            run_.close()
    # Plain output in mid-line only needs the fresh line.
    run_ = TerminalRun(guest("keys-forever"), output_too=True)
    try:
        run_.output.wait_for(b"ready\r\n")
        os.write(run_.master, b"a")
        run_.output.wait_for(b"61 .")
        os.write(run_.master, b"\x1d")
        status, err = finish(run_.process)
        out = run_.output.data + drain(run_.master)
        check(status == 0 and out.endswith(b".\r\n") and b"\x1b" not in out, f"plain output: {out[-40:]!r}")
    finally:
        run_.close()


def test_quit_key():
    run_ = TerminalRun(guest("keys-forever"))
    try:
        run_.output.wait_for(b"ready\r\n")
        # Keys reach the guest untranslated: CR, Ctrl-C, Ctrl-Q, LF, Ctrl-Z.
        os.write(run_.master, b"a\r\x03\x11\n\x1a")
        run_.output.wait_for(b"61 .0D .03 .11 .0A .1A .")
        os.write(run_.master, b"\x1d")
        status, err = finish(run_.process, timeout=10)
        check(status == 0 and err == b"", f"Ctrl-]: status {status}, stderr {err!r}")
        check(run_.attributes() == run_.before, "terminal settings not restored after Ctrl-]")
    finally:
        run_.close()
    # Also while the guest keeps interrupts off (the writer spins with IF 0).
    folder = scratch_dir()
    disk = make_file(os.path.join(folder, "disk.img"), size=5 * GiB)
    floppy = make_file(os.path.join(folder, "floppy.img"), size=1474560)
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    writer = start([guest("writer"), floppy, disk], stdin=slave)
    try:
        Output(writer.stdout.fileno()).wait_for(b"written")
        os.write(master, b"\x1d")
        status, err = finish(writer, timeout=10)
        check(status == 0 and err == b"", f"Ctrl-] with interrupts off: status {status}, stderr {err!r}")
        check(termios.tcgetattr(slave) == before, "terminal settings not restored")
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
        os.close(slave)
        os.close(master)


# ---- clock ----

def test_clock():
    # POSIX zone rules, so no time zone database is needed.
    for zone in ("UTC0", "XST-5:30", "EST5EDT,M3.2.0,M11.1.0"):
        env = dict(os.environ, TZ=zone)
        os.environ["TZ"] = zone
        time.tzset()
        before = time.localtime()
        result = run([guest("clock")], env=env)
        after = time.localtime()
        check(result.returncode == 0, f"{zone}: exit status {result.returncode}")
        record = bytes.fromhex(result.stdout.decode().strip())
        check(len(record) == 40, f"{zone}: output {result.stdout!r}")
        fields = struct.unpack("<9i", record[:36])
        check(all(b in (0x00, 0xEE) for b in record[36:]), f"{zone}: bytes past the record {record[36:]!r}")

        def expected(t):
            return (t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon - 1, t.tm_year - 1900, (t.tm_wday + 1) % 7,
                    t.tm_yday - 1, t.tm_isdst)
        check(fields[1:] in (expected(before), expected(after)),
              f"{zone}: guest clock {fields}, host {expected(before)}")
        check(0 <= fields[0] <= 60, f"{zone}: seconds {fields[0]}")


# ---- display ----

def drive_frame_guest(env, on_state=None, quit_with_key=True):
    """Runs the frame guest and walks it through: shown, page flipped, closed,
    open again; on_state(process, step) is called after each step."""
    read_end, write_end = os.pipe()
    process = start([guest("frame")], stdin=read_end, env=env)
    os.close(read_end)
    output = Output(process.stdout.fileno())
    try:
        for step, key in enumerate([None, b"p", b"c", b"o"]):
            if key:
                os.write(write_end, key)
            output.wait_for(b"ok %02X\r\n" % step)
            if on_state:
                on_state(process, step)
        if quit_with_key:
            os.write(write_end, b"q")
        return process, output
    except BaseException:
        process.kill()
        process.wait()
        raise
    finally:
        os.close(write_end)


def display_env(**settings):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")}
    env.update(settings)
    # In a sanitizer build the video libraries' own allocations, some in
    # modules they unload again, would be reported as leaks of ours.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    return env


def test_display_dummy():
    process, _ = drive_frame_guest(display_env(SDL_VIDEODRIVER="dummy"))
    status, err = finish(process)
    check(status == 0 and err == b"", f"dummy display: status {status}, stderr {err!r}")


def test_display_unavailable():
    """Without a display the guest runs on, and one line of ours says so: no
    display named, one that cannot be reached, a driver that has none."""
    for what, settings, reason in [("no display", {}, "DISPLAY is not set"),
                                   ("an X server that is not there", {"DISPLAY": ":1999"}, "x11 not available"),
                                   ("the X driver without a display", {"SDL_VIDEODRIVER": "x11"}, "x11 not available")]:
        started = time.monotonic()
        process, _ = drive_frame_guest(display_env(**settings))
        status, err = finish(process)
        check(status == 0, f"{what}: status {status}")
        lines = err.decode().splitlines()
        check(len(lines) == 1 and "cannot open the display window" in lines[0] and reason in lines[0]
              and "runs on without it" in lines[0], f"{what}: stderr {lines!r}")
        print(f"{what}: the run took {time.monotonic() - started:.2f} s")


def test_video_library_on_demand():
    """The video library is loaded when a window is wanted: a run without a
    display never loads it (start-up stays short), one with a window does."""
    for what, settings, loaded in [("no display", {}, False), ("the dummy driver", {"SDL_VIDEODRIVER": "dummy"}, True)]:
        with tempfile.TemporaryDirectory() as scratch:
            env = display_env(**settings, LD_DEBUG="files", LD_DEBUG_OUTPUT=os.path.join(scratch, "loader"))
            process, _ = drive_frame_guest(env)
            status, _ = finish(process)
            check(status == 0, f"{what}: status {status}")
            log = "".join(open(os.path.join(scratch, name), errors="replace").read() for name in os.listdir(scratch))
            check(("libSDL-1.2" in log) == loaded, f"{what}: the video library {'not ' if loaded else ''}loaded")


def row_offset(row):
    return 0x2000 * (row % 4) + 90 * (row // 4)


def frame_picture(page):
    """The picture the frame guest draws on a page, as 348 rows of 720 bits."""
    writes = {}
    if page == 0:
        writes.update({0x0000: 0x80, row_offset(1): 0x01, row_offset(4): 0xFF, row_offset(347) + 89: 0x01})
        writes.update({row_offset(100) + i: 0xFF for i in range(90)})
    else:
        writes.update({0x0000: 0xC0, row_offset(347) + 89: 0x03})
        writes.update({row_offset(201) + i: 0xAA for i in range(90)})
    picture = bytearray(720 * 348)
    for row in range(348):
        for column in range(720):
            byte = writes.get(row_offset(row) + column // 8, 0)
            picture[row * 720 + column] = 1 if byte & (0x80 >> (column % 8)) else 0
    return bytes(picture)


def find_window():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        parts = line.split()
        if parts and parts[0].startswith("0x") and any(p.startswith("720x348+") for p in parts):
            return int(parts[0], 16)
    return None


def screenshot(window):
    dump = subprocess.run(["xwd", "-silent", "-id", str(window)], capture_output=True, check=True).stdout
    gray = subprocess.run(["convert", "xwd:-", "-colorspace", "gray", "-depth", "8", "gray:-"], input=dump,
                          capture_output=True, check=True).stdout
    check(len(gray) == 720 * 348, f"screenshot of {len(gray)} bytes")
    return bytes(1 if value > 127 else 0 for value in gray)


def expect_picture(page, what):
    wanted = frame_picture(page)
    deadline = time.monotonic() + 5
    while True:
        window = find_window()
        got = screenshot(window) if window else None
        if got == wanted:
            return window
        if time.monotonic() > deadline:
            if got is None:
                raise Failure(f"{what}: no 720x348 window")
            wrong = [(i // 720, i % 720) for i in range(len(wanted)) if got[i] != wanted[i]]
            raise Failure(f"{what}: {len(wrong)} pixels differ, first {wrong[:8]}")
        time.sleep(0.1)


def close_window(window):
    """Presses the window's close button the way a window manager does."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("padding", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    check(display, "cannot reach the X server")
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def test_display_xvfb():
    tools = ["xvfb-run", "Xvfb", "xwd", "xwininfo", "convert"]
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        print(f"skipped: {' '.join(missing)} not installed")
        return SKIP
    if not os.environ.get("TABULA_UNDER_XVFB"):
        result = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -nolisten tcp", sys.executable,
                                 __file__, "display_xvfb"], env=dict(os.environ, TABULA_UNDER_XVFB="1"))
        return result.returncode

    def on_state(process, step):
        if step == 0:
            expect_picture(0, "page 0")
        elif step == 1:
            expect_picture(1, "page 1")
        elif step == 2:
            wait_until(lambda: find_window() is None, "the window closes", timeout=5)
        elif step == 3:
            expect_picture(1, "page 1 after reopening")

    process, _ = drive_frame_guest(display_env(DISPLAY=os.environ["DISPLAY"], SDL_VIDEODRIVER="x11"), on_state,
                                   quit_with_key=False)
    try:
        close_window(find_window())
        status, err = finish(process, timeout=20)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    check(status == 0 and err == b"", f"close button: status {status}, stderr {err!r}")


def main():
    name = sys.argv[1]
    test = globals().get("test_" + name)
    if test is None:
        print(f"no test {name}")
        return 1
    try:
        status = test()
        return status if status is not None else 0
    except Failure as failure:
        print(f"FAIL {name}: {failure}")
        return 1
    finally:
        for folder in CLEANUP:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
