#!/usr/bin/env python3
"""What the emulator's translator did with a guest program, from
tabula-trace --translator-stats. For `beside` (data_beside_code): the
program's loop ran in translated blocks, and no block was dropped, although
the loop stores into the page its code lies in. For `rewritten`
(rewritten_loop): its loops, which store into their own blocks every pass,
were recorded far fewer times than they ran past the translator's
threshold.

usage: translator_stats_test.py TABULA_TRACE IMAGE beside|rewritten"""
import re
import subprocess
import sys

trace, image, kind = sys.argv[1:4]
run = subprocess.run([trace, "--translator-stats", image], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
stats = run.stderr.decode("latin-1")
sys.stdout.write(stats)
match = re.search(r"blocks translated (\d+) .*instructions run (\d+)\), dropped (\d+)", stats)
if run.returncode != 0 or not match:
    print("FAIL: no statistics (exit status %d)" % run.returncode)
    sys.exit(1)
translated, ran, dropped = (int(match.group(k)) for k in (1, 2, 3))
failed = False
if kind == "beside":
    if ran < 500:
        print("FAIL: only %d instructions ran in blocks" % ran)
        failed = True
    if dropped != 0:
        print("FAIL: %d blocks dropped by stores beside them" % dropped)
        failed = True
else:
    # Two loops of 20000 passes, a recording due every 128 visits: some 300
    # recordings if each drop left the next as soon as ever.
    thrown = re.search(r"refused (\d+): code or tables changed while the block was recorded", stats)
    recorded = translated + (int(thrown.group(1)) if thrown else 0)
    if recorded > 60:
        print("FAIL: %d recordings for two loops" % recorded)
        failed = True
sys.exit(1 if failed else 0)
