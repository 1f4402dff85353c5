#!/usr/bin/env python3
"""Makes the small copy of the 8086 single-step sample that the repository
carries, for clones without the larger sample beside them: the first tests of
every file, and the tests that show, one each, a mechanism by which this
machine differs from the chip or a case the chip decides unexpectedly.

usage: vendor_sample.py SAMPLE_FOLDER OUTPUT_FOLDER"""
import gzip
import json
import os
import shutil
import sys

FIRST_TESTS = 25

# (file, idx): the test, and what it shows.
NOTABLE = [
    ("2F.json.gz", 50, "DAS with AL 0 and AF set: the low borrow does not reach CF"),
    ("D4.json.gz", 460, "AAM 0: the chip sets SF ZF PF of a zero result before its divide error"),
    ("F6.7.json.gz", 259, "IDIV with a quotient of -128: a divide error on the chip"),
    ("FF.2.json.gz", 37, "CALL SP: the chip reads SP before the push"),
    ("33.json.gz", 219, "an instruction that straddles IP FFFF, at the 1 MiB edge"),
    ("A1.json.gz", 219, "MOV AX, [moffs] straddling IP FFFF"),
    ("D2.7.json.gz", 98, "SAR by CL above 31 straddling IP FFFF"),
]


def write_tests(path, tests):
    # One test a line, as the sample has them; a fixed mtime keeps the
    # output the same from run to run.
    text = "[\n" + ",\n".join(json.dumps(t, separators=(",", ":")) for t in tests) + "\n]\n"
    with open(path, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, filename="") as out:
        out.write(text.encode())


def main():
    source, target = sys.argv[1:3]
    os.makedirs(target, exist_ok=True)
    notable = {}
    for name, idx, _ in NOTABLE:
        notable.setdefault(name, set()).add(idx)
    count = 0
    for name in sorted(os.listdir(source)):
        if not name.endswith(".json.gz"):
            continue
        with gzip.open(os.path.join(source, name)) as f:
            tests = json.load(f)
        kept = [t for t in tests if t["idx"] < FIRST_TESTS or t["idx"] in notable.get(name, ())]
        missing = notable.get(name, set()) - {t["idx"] for t in kept}
        if missing:
            sys.exit("%s: no test with idx %s" % (name, sorted(missing)))
        write_tests(os.path.join(target, name), kept)
        count += len(kept)
    for name in ("metadata.json", "LICENSE"):
        shutil.copy(os.path.join(source, name), os.path.join(target, name))
    print("%d tests in %s" % (count, target))


main()
