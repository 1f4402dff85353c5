#!/usr/bin/env python3
"""Runs one guest program image in the emulator and checks that it prints
exactly the lines of its .expected file and stops with exit status 0; then
runs it again in tabula-trace --check-decoding: the emulator's own loop
beside the plain stages on a copy of the machine, which must agree after
every step of the loop and print the same lines.

usage: run_guest.py TABULA TABULA_TRACE IMAGE EXPECTED"""
import difflib
import subprocess
import sys

TIMEOUT_SECONDS = 60

emulator, trace, image, expected_path = sys.argv[1:5]
with open(expected_path, encoding="latin-1") as f:
    expected = f.read()
try:
    run = subprocess.run([emulator, image], stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=TIMEOUT_SECONDS)
except subprocess.TimeoutExpired as e:
    sys.stdout.write((e.stdout or b"").decode("latin-1"))
    print("FAIL: no stop within %d s (the program never reached 0000:0000)" % TIMEOUT_SECONDS)
    sys.exit(1)
output = run.stdout.decode("latin-1")
sys.stdout.write(output)
if run.stderr:
    print("stderr:", run.stderr.decode("latin-1").strip())
failed = False
if output != expected:
    print("FAIL: output differs from %s:" % expected_path)
    sys.stdout.writelines(difflib.unified_diff(expected.splitlines(True), output.splitlines(True),
                                               "expected", "printed"))
    failed = True
if run.returncode != 0:
    print("FAIL: exit status %d, expected 0" % run.returncode)
    failed = True
try:
    check = subprocess.run([trace, "--check-decoding", "--count", image], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TIMEOUT_SECONDS)
    if check.returncode != 0:
        print("FAIL: decoding check: exit status %d: %s" % (check.returncode, check.stderr.decode("latin-1").strip()))
        failed = True
    elif check.stdout.decode("latin-1") != expected:
        # The console is the loop's, checked against the plain stages'
        # calls: the emulator's shortcuts must not show.
        print("FAIL: the instruction-by-instruction run printed otherwise:")
        sys.stdout.write(check.stdout.decode("latin-1"))
        failed = True
except subprocess.TimeoutExpired:
    print("FAIL: decoding check: no stop within %d s" % TIMEOUT_SECONDS)
    failed = True
sys.exit(1 if failed else 0)
