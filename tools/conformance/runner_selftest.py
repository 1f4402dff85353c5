#!/usr/bin/env python3
"""Checks that tabula-conformance reports what it must: records of the shared
8086 sample that match pass, the same records with a wrong register, a wrong
byte or an unlisted write fail with that difference named, a divide error, a
push across the end of the stack segment and CALL SP pass only as their
listed deviations, and a difference a deviation does not cover still fails.
Where the runner is built with the translator (and the environment leaves it
on), each record runs as a translated block too and is judged alike.
The cases are made at run time from the sample itself.

usage: runner_selftest.py RUNNER BIOS_IMAGE SUITE_FOLDER [with-translator]"""
import copy
import gzip
import json
import os
import re
import subprocess
import sys
import tempfile

runner, bios, suite = sys.argv[1:4]
translates = sys.argv[4:5] == ["with-translator"] and os.environ.get("TABULA_TRANSLATOR") not in ("0", "off")


def load(name):
    with gzip.open(os.path.join(suite, name)) as f:
        return json.load(f)


add_tests = load("00.json.gz")
register_add, memory_add = add_tests[0], add_tests[1]      # add cl, ah / add [mem], ah
divide = next(t for t in load("F6.6.json.gz") if t["final"]["regs"].get("ip") == 0x400)


def changed(test, edit):
    result = copy.deepcopy(test)
    edit(result)
    return result


def wrong_cx(t):
    t["final"]["regs"]["cx"] ^= 1


def wrong_memory_byte(t):
    t["final"]["ram"][-1][1] ^= 0x40


def unlisted_operand(t):
    # The byte the instruction reads and writes, removed from both lists:
    # the machine still writes it, and the chip's record says nothing there.
    address = t["final"]["ram"][-1][0]
    for side in ("initial", "final"):
        t[side]["ram"] = [pair for pair in t[side]["ram"] if pair[0] != address]


def wrong_pushed_cs(t):
    regs = t["final"]["regs"]
    frame = (t["initial"]["regs"]["ss"] * 16 + regs["sp"] + 2) & 0xFFFFF
    for pair in t["final"]["ram"]:
        if pair[0] == frame:
            pair[1] ^= 0x01


def push_at_sp_1(t):
    # PUSH AX with SP 1: the chip writes AL at SS:FFFF and AH at SS:0000, as
    # its offset wraps within the segment.
    regs = t["initial"]["regs"]
    regs["sp"] = 1
    t["final"]["regs"] = {"sp": 0xFFFF, "ip": (regs["ip"] + 1) & 0xFFFF}
    low = (regs["ss"] * 16 + 0xFFFF) & 0xFFFFF
    high = (regs["ss"] * 16) & 0xFFFFF
    assert not {low, high} & {a for a, _ in t["initial"]["ram"]}
    t["final"]["ram"] = t["initial"]["ram"] + [[low, regs["ax"] & 0xFF], [high, regs["ax"] >> 8]]


def wrong_high_byte(t):
    t["final"]["ram"][-1][1] ^= 0x01


def wrong_sp(t):
    t["final"]["regs"]["sp"] ^= 0x10


push_ax = changed(next(t for t in load("50.json.gz") if t["bytes"] == [0x50]), push_at_sp_1)
call_sp = next(t for t in load("FF.2.json.gz") if t["bytes"] == [0xFF, 0xD4])
port_in = load("E4.json.gz")[0]

cases = {
    # name: (record, verdict, text the verbose report must hold)
    "match": (register_add, "passed", None),
    "register": (changed(register_add, wrong_cx), "failed", r"cx: expected 0x[0-9A-F]{4}, got"),
    "memory": (changed(memory_add, wrong_memory_byte), "failed", r"\[0x[0-9A-F]{5}\]: expected 0x[0-9A-F]{2}, got"),
    "stray-write": (changed(memory_add, unlisted_operand), "failed", r"written 0x[0-9A-F]{2}, the chip left it alone"),
    "divide-frame": (divide, "deviation", None),
    "divide-wrong-cs": (changed(divide, wrong_pushed_cs), "failed", r"deviations applied: divide-error-frame"),
    "push-at-sp-1": (push_ax, "deviation", None),
    "push-at-sp-1-wrong": (changed(push_ax, wrong_high_byte), "failed", r"deviations applied: segment-offset-wrap"),
    "call-sp": (call_sp, "deviation", None),
    "call-sp-wrong-sp": (changed(call_sp, wrong_sp), "failed", r"sp: expected"),
    "port-in": (port_in, "passed", None),
}
# The translator leaves a port's instruction to the loop, and says why.
translated_as = {"port-in": "refused"}

with tempfile.TemporaryDirectory() as folder:
    for name, (record, _, _) in cases.items():
        with open(os.path.join(folder, name + ".json"), "w") as f:
            json.dump([record], f)
    run = subprocess.run([runner, "--verbose", "--metadata", os.path.join(suite, "metadata.json"), bios, folder],
                         capture_output=True, text=True, timeout=120)
print(run.stdout)
print(run.stderr, file=sys.stderr)

problems = []
for name, (_, verdict, text) in cases.items():
    line = re.search(r"^%s\.json: (\d+) passed, (\d+) failed(?:, (\d+) within deviations \([^)]*\))?"
                     r"(?:; translated (\d+) passed, (\d+) failed, (\d+) within deviations, (\d+) refused)?$"
                     % re.escape(name), run.stdout, re.M)
    if not line:
        problems.append("%s: no result line" % name)
        continue
    passed, failed, deviations = int(line.group(1)), int(line.group(2)), int(line.group(3) or 0)
    got = "passed" if passed else "failed" if failed else "deviation" if deviations else "none"
    if got != verdict:
        problems.append("%s: %s, expected %s" % (name, got, verdict))
    if translates:
        counts = [int(line.group(k) or 0) for k in (4, 5, 6, 7)]
        expected = {"passed": [1, 0, 0, 0], "failed": [0, 1, 0, 0], "deviation": [0, 0, 1, 0],
                    "refused": [0, 0, 0, 1]}[translated_as.get(name, verdict)]
        if counts != expected:
            problems.append("%s: translated %s, expected %s (passed, failed, deviations, refused)"
                            % (name, counts, expected))
    if text and not re.search(text, run.stdout):
        problems.append("%s: report lacks /%s/" % (name, text))
failures = sum(1 for (_, verdict, _) in cases.values() if verdict == "failed")
passes = sum(1 for (_, verdict, _) in cases.values() if verdict == "passed")
if not re.search(r"^%d passed, %d failed$" % (passes, failures), run.stdout, re.M):
    problems.append("closing line is not '%d passed, %d failed'" % (passes, failures))
blocks = len(cases) - len(translated_as)
summary = r"^through the translator: %d of %d tests ran as blocks.*\n  port access[^\n]*: 1$" % (blocks, len(cases))
if translates != bool(re.search(summary, run.stdout, re.M)):
    problems.append("the report %s the translated runs" % ("lacks" if translates else "shows"))
if run.returncode != 1:
    problems.append("exit status %d with failing tests, expected 1" % run.returncode)
for p in problems:
    print("FAIL", p)
sys.exit(1 if problems else 0)
