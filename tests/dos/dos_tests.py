#!/usr/bin/env python3
"""End-to-end tests of tabula-dos: DOS programs of ours (programs/*.asm)
and DOS's own commands run on scratch folders through the real binaries,
with the output, the exit status and the folder checked on the host.

Usage: dos_tests.py TEST_NAME, with TABULA_DOS (the binary, beside the
emulator and its images) and DOS_PROGRAMS (the folder of the assembled
programs) in the environment. Exit status 0 passes, 1 fails, 77 skips."""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TABULA_DOS = os.environ.get("TABULA_DOS", "build/tabula-dos")
PROGRAMS = os.environ.get("DOS_PROGRAMS", "build/tests/dos")
SKIP = 77
CLEANUP = []


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def scratch_dir():
    """A folder an unprivileged user can use too, removed at exit."""
    folder = tempfile.mkdtemp(prefix="tabula-dos-test-")
    os.chmod(folder, 0o755)
    CLEANUP.append(folder)
    return folder


def make_folder(files, programs=()):
    """A scratch folder holding `files` ({relative path: bytes}; a path ending
    in / is a folder) and copies of the named programs (a name, or a pair of
    the program and its name in the folder)."""
    folder = scratch_dir()
    for path, content in files.items():
        full = os.path.join(folder, path)
        if path.endswith("/"):
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
    for program in programs:
        program, name = program if isinstance(program, tuple) else (program, program)
        shutil.copy(os.path.join(PROGRAMS, program), os.path.join(folder, name))
    # times in the past, so that a rewrite would show
    for root, dirs, names in os.walk(folder):
        for name in names + dirs:
            os.utime(os.path.join(root, name), (1_000_000_000, 1_000_000_000))
    return folder


def snapshot(folder):
    """Everything about a folder that a run could change: {path: (kind,
    mode, size, mtime_ns, digest)}."""
    state = {}
    for root, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = os.path.join(root, name)
            info = os.lstat(path)
            digest = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            state[os.path.relpath(path, folder)] = (info.st_mode, info.st_size, info.st_mtime_ns, digest)
    return state


class Run:
    def __init__(self, status, out, err, seconds):
        self.status, self.out, self.err, self.seconds = status, out, err, seconds

    def describe(self):
        return (f"status {self.status}, stdout {self.out.decode(errors='replace')!r}, "
                f"stderr {self.err.decode(errors='replace')!r}")


def tabula_dos(args, folder=None, keys=None, timeout=60, prefix=(), temporary=None):
    """Runs tabula-dos with `keys` on standard input (else /dev/null) and its
    own temporary folder, which must be empty again afterwards."""
    if temporary is None:
        temporary = scratch_dir()
        os.chmod(temporary, 0o777)
    env = dict(os.environ, TMPDIR=temporary)
    start = time.monotonic()
    result = subprocess.run(list(prefix) + [TABULA_DOS] + (["-C", folder] if folder else []) + list(args),
                            input=keys, stdin=None if keys is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=timeout)
    run = Run(result.returncode, result.stdout, result.stderr, time.monotonic() - start)
    left = os.listdir(temporary)
    check(not left or all(name.startswith("tabula-dos-drive-") for name in left),
          f"temporary files left behind: {left} ({run.describe()})")
    return run


def expect(run, status, out=None, err_fragments=(), err_empty=None):
    check(run.status == status, f"expected status {status}: {run.describe()}")
    if out is not None:
        check(run.out == out, f"expected output {out!r}: {run.describe()}")
    for fragment in err_fragments:
        check(fragment.encode() in run.err, f"stderr lacks {fragment!r}: {run.describe()}")
    if err_empty or (err_empty is None and not err_fragments):
        check(run.err == b"", f"expected nothing on stderr: {run.describe()}")


def read(folder, path):
    with open(os.path.join(folder, path), "rb") as f:
        return f.read()


def unprivileged():
    """The command prefix that runs as an ordinary user, for whom a
    read-only folder is read-only; None when that cannot be had."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        return None
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


# ---- the tests ----

def test_program():
    """FILES.COM reads IN.TXT, writes OUT.TXT and SUB\\NOTE.TXT, prints a
    line and ends with ERRORLEVEL 3: the line on stdout without the boot's
    text, status 3, the new files in the folder (named in the case of the
    folder's names), the rest as it was."""
    cases = [
        ({"in.txt": b"Hello, files\r\n", "keep/old.dat": b"kept"}, ("FILES.COM", "files.com"), ["out.txt", "sub",
                                                                                              "sub/note.txt"]),
        ({"IN.TXT": b"Hello, files\r\n", "KEEP/OLD.DAT": b"kept"}, "FILES.COM", ["OUT.TXT", "SUB", "SUB/NOTE.TXT"]),
    ]
    for files, program, created in cases:
        folder = make_folder(files, [program])
        before = snapshot(folder)
        run = tabula_dos(["FILES"], folder)
        expect(run, 3, b"FILES: read 14 bytes from IN.TXT\n")
        after = snapshot(folder)
        check(sorted(set(after) - set(before)) == created, f"created {sorted(set(after) - set(before))}")
        check(read(folder, created[0]) == b"HELLO, FILES\r\n", f"{created[0]}: {read(folder, created[0])!r}")
        check(read(folder, created[2]) == b"written by FILES.COM\r\n", f"{created[2]}: {read(folder, created[2])!r}")
        changed = [path for path in before if after.get(path) != before[path]]
        check(changed == [], f"changed: {changed}")


def test_delete():
    """What DOS removes is removed from the folder, and nothing else: a
    file, files by a wildcard, an empty folder, a folder emptied first."""
    files = {"old.txt": b"old", "keep.txt": b"keep", "sub/a.bak": b"a", "sub/b.bak": b"b", "sub/c.txt": b"c",
             "empty/": b"", "full/x.txt": b"x"}
    cases = [
        ("DEL OLD.TXT", ["old.txt"]),
        ("DEL SUB\\*.BAK", ["sub/a.bak", "sub/b.bak"]),
        ("RD EMPTY", ["empty"]),
        ("DEL FULL\\X.TXT", ["full/x.txt"]),
    ]
    for command, removed in cases:
        folder = make_folder(files)
        before = snapshot(folder)
        run = tabula_dos(command.split(), folder)
        expect(run, 0, b"")
        after = snapshot(folder)
        check(sorted(set(before) - set(after)) == sorted(removed), f"{command}: removed {sorted(set(before) - set(after))}")
        for path in after:
            check(after[path] == before[path] or os.path.isdir(os.path.join(folder, path)), f"{command}: {path} changed")


def test_standard_input():
    """Standard input reaches the program as keys, none of them taken by the
    boot: DEL *.* asks, and the answer from the pipe decides."""
    for answer, remaining in ((b"y\n", []), (b"n\n", ["a.txt", "b.txt"])):
        folder = make_folder({"a.txt": b"a", "b.txt": b"b"})
        run = tabula_dos(["DEL", "*.*"], folder, keys=answer)
        expect(run, 0)
        check(b"Are you sure" in run.out, f"no question: {run.describe()}")
        check(sorted(os.listdir(folder)) == remaining, f"answer {answer!r}: left {os.listdir(folder)}")


def test_input_ended():
    """A program that waits for a key after standard input has ended does
    not hang the run: status 125, the folder as it was."""
    folder = make_folder({"out.txt": b"before"}, ["WAIT.COM"])
    before = snapshot(folder)
    run = tabula_dos(["WAIT"], folder)
    expect(run, 125, b"WAIT: ready\n", ["waited for a key", "left as it was"])
    check(snapshot(folder) == before, "the folder changed")


def test_time_limit():
    """A program that never ends is stopped at the time limit (status 124)
    or by a signal (the run ends by it), and the folder stays exactly as it
    was, though the program wrote a file first."""
    folder = make_folder({"data.txt": b"data"}, ["HANG.COM"])
    before = snapshot(folder)
    run = tabula_dos(["--timeout", "1", "--", "HANG"], folder)
    expect(run, 124, b"HANG: started\n", ["time limit"])
    check(1 <= run.seconds < 10, f"the run took {run.seconds:.1f} s")
    check(snapshot(folder) == before, "the folder changed")

    temporary = scratch_dir()
    process = subprocess.Popen([TABULA_DOS, "-C", folder, "HANG"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=temporary))
    check(process.stdout.readline() == b"HANG: started\n", "HANG did not start")
    process.send_signal(signal.SIGTERM)
    out, err = process.communicate(timeout=30)
    check(process.returncode == -signal.SIGTERM, f"after SIGTERM: status {process.returncode}, stderr {err!r}")
    check(os.listdir(temporary) == [], f"temporary files left: {os.listdir(temporary)}")
    check(snapshot(folder) == before, "the folder changed after SIGTERM")


def test_names():
    """Names that no DOS drive can hold as they are stop the run before it
    starts, all of them listed with the reason, the folder untouched."""
    bad = {
        "long name.txt": "has a space",
        "toolongname.txt": "longer than 8.3",
        "name.text": "longer than 8.3",
        "a.b.c": "more than one dot",
        ".profile": "starts with a dot",
        "nul.txt": "DOS device",
        "caf\u00e9.txt": "beyond ASCII",
        "semi;colon": "cannot hold: ';'",
        "sub/Plus+.txt": "cannot hold: '+'",
        "sub/Readme.txt": "same DOS name as sub/readme.TXT",
        "sub/readme.TXT": "same DOS name as sub/Readme.txt",
    }
    files = {name: b"x" for name in bad}
    files.update({"fine.txt": b"fine", "sub/fine.txt": b"fine"})
    folder = make_folder(files)
    os.symlink("fine.txt", os.path.join(folder, "link.txt"))
    bad["link.txt"] = "symbolic link"
    before = snapshot(folder)
    run = tabula_dos(["VER"], folder)
    expect(run, 125, b"", ["cannot be drive C:"])
    lines = run.err.decode().splitlines()[1:]
    for name, reason in bad.items():
        matching = [line for line in lines if line.strip().startswith(name + ":")]
        check(len(matching) == 1 and reason in matching[0], f"{name}: {matching} (stderr {lines})")
    check(len(lines) == len(bad), f"more listed than expected: {lines}")
    check(snapshot(folder) == before, "the folder changed")


def test_read_only_folder():
    """In a folder the user may not write: a command that only reads runs as
    usual; one that writes ends with status 126, the folder as it was, the
    drive kept for the user."""
    prefix = unprivileged()
    if prefix is None:
        print("no way to run as an ordinary user")
        return SKIP
    folder = make_folder({"in.txt": b"read me\r\n"})
    os.chmod(folder, 0o555)
    try:
        before = snapshot(folder)
        run = tabula_dos(["TYPE", "IN.TXT"], folder, prefix=prefix)
        expect(run, 0, b"read me\n")
        temporary = scratch_dir()
        os.chmod(temporary, 0o777)
        run = tabula_dos(["COPY", "IN.TXT", "OUT.TXT"], folder, prefix=prefix, temporary=temporary)
        expect(run, 126, None, ["not copied back", "Permission denied", "kept in"])
        check(snapshot(folder) == before, "the folder changed")
        kept = [name for name in os.listdir(temporary) if name.startswith("tabula-dos-drive-")]
        check(len(kept) == 1, f"no kept drive: {os.listdir(temporary)}")
        listing = subprocess.run(["mdir", "-b", "-i", os.path.join(temporary, kept[0]) + "@@32256", "::/"],
                                 capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout
        check(b"OUT.TXT" in listing.upper(), f"the kept drive lacks OUT.TXT: {listing!r}")
    finally:
        os.chmod(folder, 0o755)


def test_host_changes():
    """A file the host changes while DOS runs is never overwritten: if DOS
    wrote it too, nothing is copied back (status 126) and the host's version
    stays; if DOS left it alone, DOS's other changes are copied back."""
    for dos_writes_it in (True, False):
        name = "out.txt" if dos_writes_it else "other.txt"
        folder = make_folder({"out.txt": b"before", "other.txt": b"before"}, ["WAIT.COM"])
        temporary = scratch_dir()
        process = subprocess.Popen([TABULA_DOS, "-C", folder, "WAIT"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=dict(os.environ, TMPDIR=temporary))
        check(process.stdout.readline() == b"WAIT: ready\n", "WAIT did not start")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"changed on the host")
        out, err = process.communicate(b"k", timeout=60)
        if dos_writes_it:
            check(process.returncode == 126, f"status {process.returncode}, stderr {err!r}")
            check(b"out.txt: changed on the host while DOS ran" in err, f"stderr {err!r}")
            check(read(folder, "out.txt") == b"changed on the host", "the host's change was overwritten")
        else:
            check(process.returncode == 0, f"status {process.returncode}, stderr {err!r}")
            check(read(folder, "out.txt") == b"written by WAIT.COM\r\n", "DOS's change was not copied back")
            check(read(folder, "other.txt") == b"changed on the host", "the host's change was lost")


def test_levels():
    """The exit status is the command's ERRORLEVEL, from a program and from a
    batch file."""
    folder = make_folder({"go.bat": b"@ECHO OFF\r\nLEVEL %1\r\n"}, ["LEVEL.COM"])
    for level in (0, 1, 9, 10, 99, 100, 199, 200, 249, 250, 255):
        expect(tabula_dos(["LEVEL", str(level)], folder), level, b"")
    expect(tabula_dos(["GO", "42"], folder), 42, b"")


def test_command_line():
    """The words make one DOS command line, taken as at the prompt: % as
    itself, DOS's own redirection, a batch file that returns; a command DOS
    does not know ends with status 127 and changes nothing."""
    folder = make_folder({"show.bat": b"@ECHO shown by %0\r\n"})
    expect(tabula_dos(["ECHO", "100%", "sure"], folder), 0, b"100% sure\n")
    expect(tabula_dos(["ECHO", "caf\u00e9 \u2554\u2550\u2557"], folder), 0, "caf\u00e9 \u2554\u2550\u2557\n".encode())
    expect(tabula_dos(["SHOW"], folder), 0, b"shown by SHOW\n")
    expect(tabula_dos(["ECHO hi>HI.TXT"], folder), 0, b"")
    check(read(folder, "hi.txt") == b"hi\r\n", f"hi.txt: {read(folder, 'hi.txt')!r}")
    before = snapshot(folder)
    expect(tabula_dos(["NOSUCH", "x"], folder), 127, b"", ["no command NOSUCH"])
    check(snapshot(folder) == before, "the folder changed")


def test_usage():
    """The command line: help, and clear errors (status 125) before anything
    runs."""
    run = tabula_dos(["--help"])
    check(run.status == 0 and run.out.startswith(b"usage: tabula-dos"), run.describe())
    folder = make_folder({"big.bin": b"\xff" * (3 << 20)})
    cases = [
        ([], "no command"),
        (["--frobnicate", "VER"], "unknown option --frobnicate"),
        (["--disk", "lots", "VER"], "--disk takes a size"),
        (["--disk", "2G", "VER"], "at most"),
        (["--disk", "2M", "VER"], "give a larger --disk"),
        (["--timeout", "-1", "VER"], "--timeout takes"),
        (["ECHO", "a\nb"], "a control character"),
        (["ECHO", "\u20ac"], "'\u20ac', which code page 437 lacks"),
        (["ECHO", "x" * 130], "at most 127"),
    ]
    for args, fragment in cases:
        expect(tabula_dos(args, folder), 125, b"", [fragment])
    expect(tabula_dos(["VER"], os.path.join(folder, "missing")), 125, b"", ["missing"])


def test_disk_and_keep():
    """--disk sets drive C:'s size (a small one is FAT12), the default leaves
    room, and --keep keeps the drive as a hard disk image for mtools."""
    folder = make_folder({"a.txt": b"a"})
    cylinder = 16 * 63 * 512  # the size is rounded up to whole cylinders
    for args, least, most in ((["--disk", "2M"], 1 << 20, (2 << 20) + cylinder), ([], 32 << 20, 64 << 20)):
        run = tabula_dos(args + ["DIR"], folder)
        expect(run, 0)
        free = [line for line in run.out.splitlines() if b"bytes free" in line]
        check(len(free) == 1, run.describe())
        number = int(free[0].split()[2].replace(b",", b""))
        check(least <= number <= most, f"{args}: {number} bytes free")
    image = os.path.join(scratch_dir(), "c.img")
    expect(tabula_dos(["--keep", image, "COPY", "A.TXT", "B.TXT"], folder), 0, None, err_empty=False)
    listing = subprocess.run(["mdir", "-b", "-i", image + "@@32256", "::/"], capture_output=True,
                             env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout.upper()
    check(b"A.TXT" in listing and b"B.TXT" in listing, f"kept drive: {listing!r}")
    check(read(folder, "b.txt") == b"a", "B.TXT was not copied back")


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
