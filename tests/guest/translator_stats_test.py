#!/usr/bin/env python3
"""What the emulator's translator did with a guest program, from
tabula-trace --translator-stats: the program's loop ran in translated
blocks, and no block was dropped, although the loop stores into the page
its code lies in.

usage: translator_stats_test.py TABULA_TRACE IMAGE"""
import re
import subprocess
import sys

trace, image = sys.argv[1:3]
run = subprocess.run([trace, "--translator-stats", image], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
stats = run.stderr.decode("latin-1")
sys.stdout.write(stats)
match = re.search(r"instructions run (\d+)\), dropped (\d+)", stats)
if run.returncode != 0 or not match:
    print("FAIL: no statistics (exit status %d)" % run.returncode)
    sys.exit(1)
ran, dropped = int(match.group(1)), int(match.group(2))
failed = False
if ran < 500:
    print("FAIL: only %d instructions ran in blocks" % ran)
    failed = True
if dropped != 0:
    print("FAIL: %d blocks dropped by stores beside them" % dropped)
    failed = True
sys.exit(1 if failed else 0)
