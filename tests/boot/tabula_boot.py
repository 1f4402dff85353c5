"""Running the emulator for the boot tests: with keys from a pipe, or under a
pseudo-terminal, and reading the terminal's screen back from what it was sent.
"""
import os
import pty
import select
import shutil
import subprocess
import tempfile
import time

ROWS, COLUMNS = 25, 80


class Paths:
    """The files a test needs, from the command line CTest gives it."""

    def __init__(self, argv):
        self.tabula, self.build, self.source = argv[1], argv[2], argv[3]
        self.bios = os.path.join(self.build, "bios.img")
        self.bios_plain = os.path.join(self.build, "bios-plain.img")
        self.freedos = os.path.join(self.build, "freedos.img")
        self.mbr = os.path.join(self.build, "mbr.bin")
        self.fat16_boot_sector = os.path.join(self.source, "third_party", "freedos",
                                              "freedos-fat16-bootsector.bin")


def scratch_copy(path, directory):
    """A writable copy of an image, so that the tree's file stays as it is."""
    copy = os.path.join(directory, os.path.basename(path))
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o644)
    return copy


def run_piped(tabula, images, keys, timeout):
    """Runs with the keys on standard input. -> (exit status, stdout, stderr,
    seconds); the status is None for a run killed at its time-out."""
    start = time.monotonic()
    try:
        result = subprocess.run([tabula, *images], input=keys, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        return None, expired.stdout or b"", expired.stderr or b"", time.monotonic() - start
    return result.returncode, result.stdout, result.stderr, time.monotonic() - start


def run_dialogue(tabula, images, steps, timeout):
    """Runs with keys from a pipe, typed as the session goes: `steps` is a
    list of (text that must appear after the previous step's, what to type
    then, or a function that returns it). Standard input ends after
    the last step. -> (exit status or None when it had to be killed, stdout,
    stderr)."""
    process = subprocess.Popen([tabula, *images], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    received = bytearray()
    deadline = time.monotonic() + timeout
    searched = 0
    try:
        for wanted, action in steps:
            while True:
                found = received.find(wanted.encode(), searched)
                if found >= 0:
                    searched = found + len(wanted)
                    break
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
                    raise TimeoutError("no %r in time" % wanted)
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    raise TimeoutError("output ended before %r" % wanted)
                received += chunk
            typed = action() if callable(action) else action
            if typed:
                process.stdin.write(typed)
                process.stdin.flush()
        process.stdin.close()
        received += process.stdout.read()
        process.wait(max(1, deadline - time.monotonic()))
    except (TimeoutError, subprocess.TimeoutExpired, BrokenPipeError) as reason:
        process.kill()
        process.wait()
        received += process.stdout.read()
        received += ("\n[%s]" % reason).encode()
        return None, bytes(received), process.stderr.read()
    return process.returncode, bytes(received), process.stderr.read()


QUIET_SECONDS = 0.2


def run_pty(tabula, images, steps, timeout, marks=None):
    """Runs under a pseudo-terminal of 25 rows and 80 columns. `steps` is a list
    of (text that must have appeared, bytes to type then, or a function to
    call with the emulator's process id); each is done once its text is there
    and the output has been quiet for a moment. `marks`, a list, receives how
    much had been received at each step. -> (exit status, everything the
    terminal received)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(tabula, [tabula, *images])
    import fcntl
    import struct
    import termios
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    os.set_blocking(fd, False)
    received = bytearray()
    deadline = time.monotonic() + timeout
    pending = list(steps)
    status = None
    last_output = time.monotonic()
    # What is typed goes in as the terminal takes it, so that a long paste
    # never blocks the reading of the output.
    unsent = bytearray()
    try:
        while time.monotonic() < deadline:
            while pending and not unsent:
                wanted, typed = pending[0]
                if wanted is not None and wanted.encode() not in received:
                    break
                if time.monotonic() - last_output < QUIET_SECONDS:
                    break
                pending.pop(0)
                if marks is not None:
                    marks.append(len(received))
                if callable(typed):
                    typed(pid)
                else:
                    unsent += typed
            ready, writable, _ = select.select([fd], [fd] if unsent else [], [], 0.05)
            if writable:
                try:
                    del unsent[:os.write(fd, unsent[:1024])]
                except BlockingIOError:
                    pass
            if ready:
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                received += chunk
                last_output = time.monotonic()
            done, raw_status = os.waitpid(pid, os.WNOHANG)
            if done:
                status = raw_status
                break
    finally:
        # The terminal may report its end before the process has exited: give
        # it a moment (a loaded machine can take a while) before killing it.
        wait_until = time.monotonic() + 10
        while status is None and time.monotonic() < wait_until:
            done, raw_status = os.waitpid(pid, os.WNOHANG)
            if done:
                status = raw_status
            else:
                time.sleep(0.01)
        if status is None:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        # what is still buffered
        try:
            while select.select([fd], [], [], 0.1)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                received += chunk
        except OSError:
            pass
        os.close(fd)
    code = os.waitstatus_to_exitcode(status) if status is not None else None
    return code, bytes(received)


class Screen:
    """An 80x25 terminal that understands what the firmware sends: cursor
    positioning, colours, erasing, scrolling regions, index and reverse index,
    cursor visibility, CR, LF, backspace and UTF-8 text."""

    def __init__(self):
        self.cells = [[" "] * COLUMNS for _ in range(ROWS)]
        self.attrs = [[""] * COLUMNS for _ in range(ROWS)]
        self.row = self.col = 0
        self.top, self.bottom = 0, ROWS - 1
        self.sgr = ""
        self.cursor_shown = True
        self.pending_wrap = False

    def feed(self, data):
        text = data.decode("utf-8", errors="replace")
        i = 0
        while i < len(text):
            c = text[i]
            if c == "\x1b":
                i = self._escape(text, i + 1)
                continue
            if c == "\r":
                self.col, self.pending_wrap = 0, False
            elif c == "\n":
                self._index()
            elif c == "\b":
                self.col, self.pending_wrap = max(0, self.col - 1), False
            elif c == "\x07":
                pass
            else:
                self._put(c)
            i += 1
        return self

    def _put(self, c):
        if self.pending_wrap:
            self.col, self.pending_wrap = 0, False
            self._index()
        self.cells[self.row][self.col] = c
        self.attrs[self.row][self.col] = self.sgr
        if self.col == COLUMNS - 1:
            self.pending_wrap = True
        else:
            self.col += 1

    def _index(self):
        self.pending_wrap = False
        if self.row == self.bottom:
            self._scroll(self.top, self.bottom, 1)
        elif self.row < ROWS - 1:
            self.row += 1

    def _scroll(self, top, bottom, lines):
        for _ in range(abs(lines)):
            blank = [" "] * COLUMNS
            if lines > 0:
                del self.cells[top]
                del self.attrs[top]
                self.cells.insert(bottom, blank)
                self.attrs.insert(bottom, [self.sgr] * COLUMNS)
            else:
                del self.cells[bottom]
                del self.attrs[bottom]
                self.cells.insert(top, blank)
                self.attrs.insert(top, [self.sgr] * COLUMNS)

    def _escape(self, text, i):
        if i >= len(text):
            return i
        c = text[i]
        if c == "D":
            self._index()
            return i + 1
        if c == "M":
            self.pending_wrap = False
            if self.row == self.top:
                self._scroll(self.top, self.bottom, -1)
            elif self.row > 0:
                self.row -= 1
            return i + 1
        if c != "[":
            raise ValueError("unexpected escape %r" % text[i - 1:i + 8])
        j = i + 1
        while j < len(text) and text[j] in "0123456789;?":
            j += 1
        parameters, final = text[i + 1:j], text[j]
        numbers = [int(p) if p else 0 for p in parameters.lstrip("?").split(";")] if parameters else []
        self.pending_wrap = False
        if final == "H":
            row = (numbers[0] if numbers else 1) or 1
            col = (numbers[1] if len(numbers) > 1 else 1) or 1
            self.row, self.col = min(row, ROWS) - 1, min(col, COLUMNS) - 1
        elif final == "m":
            self.sgr = parameters
        elif final == "J" and numbers == [2]:
            self.cells = [[" "] * COLUMNS for _ in range(ROWS)]
            self.attrs = [[self.sgr] * COLUMNS for _ in range(ROWS)]
        elif final == "r":
            self.top = (numbers[0] - 1) if numbers else 0
            self.bottom = (numbers[1] - 1) if len(numbers) > 1 else ROWS - 1
            self.row = self.col = 0
        elif final in "hl" and parameters == "?25":
            self.cursor_shown = final == "h"
        else:
            raise ValueError("unexpected sequence %r" % text[i - 1:j + 1])
        return j + 1

    def line(self, row):
        return "".join(self.cells[row]).rstrip()

    def text(self):
        return "\n".join(self.line(r) for r in range(ROWS))


def cpu_seconds(pid):
    """User and system time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def new_scratch_directory():
    return tempfile.TemporaryDirectory(prefix="tabula-boot-")
