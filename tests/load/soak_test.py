#!/usr/bin/env python3
"""Soak test: a guest runs about 10^9 instructions (fewer in a sanitizer
build) with a timer interrupt at every tick while keys stream in from a pipe
as fast as it takes them. Every key must arrive, in order, and the
emulator's resident memory must not grow over the run."""
import subprocess
import sys
import threading
import time

emulator, image, key_total = sys.argv[1], sys.argv[2], int(sys.argv[3])


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


proc = subprocess.Popen([emulator, image], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def feed():
    block = bytes(i & 0xFF for i in range(65536))
    sent = 0
    try:
        while sent < key_total:
            n = min(len(block), key_total - sent)
            proc.stdin.write(block[:n])
            sent += n
        proc.stdin.close()
    except BrokenPipeError:
        pass


threading.Thread(target=feed, daemon=True).start()
samples = []
while proc.poll() is None:
    try:
        samples.append(resident_kib(proc.pid))
    except (OSError, ValueError):
        break
    time.sleep(0.2)
proc.wait(timeout=600)
out, err = proc.stdout.read(), proc.stderr.read()
text = out.decode("latin-1").strip()
print("exit", proc.returncode, "output", repr(text), "stderr", err.decode("latin-1").strip())
print("resident KiB samples:", samples[:3], "...", samples[-3:])
fields = text.split()
assert proc.returncode == 0, "emulator failed"
keys, out_of_order, ticks = int(fields[0], 16), int(fields[1], 16), int(fields[2], 16)
assert keys == key_total, "keys delivered %d of %d" % (keys, key_total)
assert out_of_order == 0, "%d keys out of order" % out_of_order
assert ticks > 0, "no timer interrupts"
# The first samples include start-up; after that the size must not grow.
# A sample taken while the process exits may show it already shrinking.
if len(samples) >= 6:
    settled = samples[2:]
    rise = max(later - min(settled[:i + 1]) for i, later in enumerate(settled))
    assert rise < 1024, "resident size grew by %d KiB: %s" % (rise, settled)
print("ok: %d keys in order, %d timer interrupts" % (keys, ticks))
