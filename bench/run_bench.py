#!/usr/bin/env python3
"""Benchmark harness: runs our guest workloads on tabula and on the peer
emulators a user would pick instead, in one run, and prints a table.

Every workload is built twice, with the loop count at LOOPS and at 1; the
run with 1 measures start-up (firmware, boot, exit), which is subtracted.
The dynamic instruction count of the difference comes from tabula-trace,
which counts what this machine executes (a repeated string instruction is
one per pass plus one per prefix). Every emulator must print the same
checksum, or the run fails.

Usage: bench/run_bench.py [--runs N] [--quick] [--only EMULATOR,...] [--workloads NAME,...] BUILD_DIR
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKLOADS = os.path.join(ROOT, "bench", "workloads")
FLOPPY_BYTES = 1474560

# Outer loop counts: about a second of guest work on tabula each, but for
# the string loop, whose 16-bit count stops at 65535. DOSBox's times come
# in steps of a tenth of a second, so a shorter run says little of it.
LOOPS = {"clean": 16000, "mixed": 16000, "compact": 4000, "strings": 60000, "vm": 9600}


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def build_workload(name, loops, form, out_dir):
    tag = "%s-%s-%d" % (name, form.lower(), loops)
    out = os.path.join(out_dir, tag + (".img" if form == "BOOT" else ".com"))
    sh(["nasm", "-f", "bin", "-I", WORKLOADS + "/", "-DFORM_" + form, "-DLOOPS=%d" % loops, "-o", out,
        os.path.join(WORKLOADS, name + ".asm")])
    if form == "BOOT":
        with open(out, "r+b") as f:
            f.truncate(FLOPPY_BYTES)
    return out


class Emulator:
    """One way of running a workload: a name, how to start it, and where its
    output (the checksum line) appears."""

    def __init__(self, name, form):
        self.name = name
        self.form = form

    def available(self):
        return True

    def command(self, image, work_dir):
        raise NotImplementedError

    def output(self, stdout, work_dir):
        return stdout.decode("latin-1", "replace")

    def environment(self):
        env = dict(os.environ)
        env["SDL_VIDEODRIVER"] = "dummy"
        return env


class Tabula(Emulator):
    def __init__(self, build):
        super().__init__("tabula", "BOOT")
        self.binary = os.path.join(build, "tabula")
        self.bios = os.path.join(build, "bios-plain.img")

    def command(self, image, work_dir):
        return [self.binary, self.bios, image]


class Qemu(Emulator):
    def __init__(self):
        super().__init__("qemu-tcg", "BOOT")

    def available(self):
        return shutil.which("qemu-system-i386") is not None

    def command(self, image, work_dir):
        return ["qemu-system-i386", "-accel", "tcg", "-display", "none", "-nodefaults", "-no-reboot",
                "-drive", "file=%s,format=raw,if=floppy,readonly=on" % image, "-boot", "a",
                "-debugcon", "stdio", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]


class Bochs(Emulator):
    def __init__(self):
        super().__init__("bochs", "BOOT")

    def available(self):
        return shutil.which("bochs") is not None and os.path.exists("/usr/share/bochs/BIOS-bochs-latest")

    def command(self, image, work_dir):
        rc = os.path.join(work_dir, "bochsrc")
        with open(rc, "w") as f:
            f.write("megs: 16\n"
                    "romimage: file=/usr/share/bochs/BIOS-bochs-latest\n"
                    "vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest\n"
                    "floppya: 1_44=%s, status=inserted\n"
                    "boot: floppy\n"
                    "display_library: sdl2\n"
                    "port_e9_hack: enabled=1\n"
                    "log: /dev/null\n"
                    "panic: action=fatal\nerror: action=ignore\n"
                    "clock: sync=none\n"
                    "cpu: ips=400000000\n" % image)
        # Debian's Bochs starts in its debugger: "c" lets the machine run.
        commands = os.path.join(work_dir, "debugger-commands")
        with open(commands, "w") as f:
            f.write("c\n")
        return ["bochs", "-q", "-f", rc, "-rc", commands]


class DosBox(Emulator):
    def __init__(self, core):
        super().__init__("dosbox-" + core, "COM")
        self.core = core

    def available(self):
        return shutil.which("dosbox") is not None

    def command(self, program, work_dir):
        shutil.copy(program, os.path.join(work_dir, "BENCH.COM"))
        conf = os.path.join(work_dir, "dosbox.conf")
        with open(conf, "w") as f:
            f.write("[sdl]\noutput=surface\n[mixer]\nnosound=true\n"
                    "[cpu]\ncore=%s\ncputype=auto\ncycles=fixed 2000000\n"
                    "[autoexec]\nmount c %s\nc:\nBENCH.COM > OUT.TXT\nexit\n" % (self.core, work_dir))
        return ["dosbox", "-conf", conf, "-noconsole"]

    def output(self, stdout, work_dir):
        try:
            with open(os.path.join(work_dir, "OUT.TXT"), encoding="latin-1") as f:
                return f.read()
        except OSError:
            return ""


def run_once(emulator, image):
    work_dir = tempfile.mkdtemp(prefix="tabula-bench-")
    try:
        cmd = emulator.command(image, work_dir)
        out_path = os.path.join(work_dir, "stdout.txt")
        with open(out_path, "wb") as out:
            start = time.perf_counter()
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                                    env=emulator.environment(), cwd=work_dir)
            # wait4 gives this process's own peak resident size.
            _, _, usage = os.wait4(proc.pid, 0)
            elapsed = time.perf_counter() - start
        with open(out_path, "rb") as f:
            stdout = f.read()
        match = re.search(r"checksum ([0-9A-F]{8})", emulator.output(stdout, work_dir))
        return elapsed, (match.group(1) if match else None), usage.ru_maxrss
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)


def count_instructions(build, image):
    """Instructions this machine executes for a boot image, from tabula-trace."""
    trace = os.path.join(build, "tabula-trace")
    out = subprocess.run([trace, "--count", os.path.join(build, "bios-plain.img"), image], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600, check=True)
    return int(re.search(rb"instructions (\d+)", out.stderr + out.stdout).group(1))


def callgrind_per_instruction(build, long_image, short_image, instructions):
    """Host instructions per guest instruction, from callgrind's counts of the
    long and the short run (start-up cancels out)."""
    if shutil.which("valgrind") is None:
        return None
    totals = []
    for image in (long_image, short_image):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "callgrind.out")
            proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                                   os.path.join(build, "tabula"), os.path.join(build, "bios-plain.img"), image],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  timeout=1800)
            match = re.search(rb"Collected : (\d+)", proc.stderr)
            if not match:
                return None
            totals.append(int(match.group(1)))
    return (totals[0] - totals[1]) / instructions


def boot_floppy(build, out_dir):
    """The bundled FreeDOS floppy with AUTOEXEC.BAT running BENCHEND.COM, which
    ends QEMU or tabula as soon as DOS reaches its prompt."""
    floppy = os.path.join(out_dir, "freedos-bench.img")
    shutil.copy(os.path.join(build, "freedos.img"), floppy)
    program = os.path.join(out_dir, "BENCHEND.COM")
    sh(["nasm", "-f", "bin", "-o", program, os.path.join(WORKLOADS, "benchend.asm")])
    autoexec = os.path.join(out_dir, "AUTOEXEC.BAT")
    with open(autoexec, "wb") as f:
        f.write(b"@BENCHEND\r\n")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    sh(["mcopy", "-o", "-i", floppy, program, "::BENCHEND.COM"], env=env)
    sh(["mcopy", "-o", "-i", floppy, autoexec, "::AUTOEXEC.BAT"], env=env)
    return floppy


def time_command(cmd, runs, stdin_bytes=None, env=None):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, input=stdin_bytes, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300,
                       env=env, check=False)
        times.append(time.perf_counter() - start)
    return times


def boot_rows(build, out_dir, runs, names):
    """FreeDOS from power-on to its prompt: tabula with the plain BIOS, and
    QEMU booting the same floppy; and tabula with POWEROFF typed at the
    prompt through a key pipe, as a script would."""
    floppy = boot_floppy(build, out_dir)
    results = {}
    if "tabula" in names:
        tabula = [os.path.join(build, "tabula"), os.path.join(build, "bios-plain.img")]
        results["tabula"] = time_command(tabula + [floppy], runs)
        results["tabula, POWEROFF typed"] = time_command(tabula + [os.path.join(build, "freedos.img")], runs,
                                                         stdin_bytes=b"POWEROFF\r")
    if "qemu-tcg" in names and shutil.which("qemu-system-i386"):
        results["qemu-tcg"] = time_command(Qemu().command(floppy, out_dir), runs)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="smaller loop counts (a smoke run)")
    parser.add_argument("--only", default="", help="comma-separated emulator names")
    parser.add_argument("--workloads", default="", help="comma-separated workload names")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    emulators = [Tabula(build), Qemu(), Bochs(), DosBox("normal"), DosBox("dynamic")]
    if args.only:
        wanted = set(args.only.split(","))
        emulators = [e for e in emulators if e.name in wanted]
    missing = [e.name for e in emulators if not e.available()]
    if missing:
        print("not installed, left out: " + ", ".join(missing), file=sys.stderr)
    emulators = [e for e in emulators if e.available()]

    out_dir = os.path.join(build, "bench")
    os.makedirs(out_dir, exist_ok=True)
    rows = []
    failed = False
    workloads = LOOPS.items()
    if args.workloads:
        workloads = [(name, loops) for name, loops in workloads if name in args.workloads.split(",")]
    for name, loops in workloads:
        if args.quick:
            loops = max(2, loops // 20)
        images = {(form, n): build_workload(name, n, form, out_dir) for form in ("BOOT", "COM") for n in (loops, 1)}
        instructions = count_instructions(build, images[("BOOT", loops)]) - count_instructions(build, images[("BOOT", 1)])
        print("%s: %d instructions per measured run" % (name, instructions), file=sys.stderr)
        results = {}
        for emulator in emulators:
            long_image, short_image = images[(emulator.form, loops)], images[(emulator.form, 1)]
            long_runs, short_runs, checksums, peak = [], [], set(), None
            for _ in range(args.runs):
                t, checksum, rss = run_once(emulator, long_image)
                long_runs.append(t)
                checksums.add(checksum)
                peak = max(peak or 0, rss)
                t, _, _ = run_once(emulator, short_image)
                short_runs.append(t)
            startup = statistics.median(short_runs)
            work = [t - startup for t in long_runs]
            median = statistics.median(work)
            results[emulator.name] = {"median": median, "min": min(work), "max": max(work),
                                      "mips": instructions / median / 1e6 if median > 0 else float("inf"),
                                      "checksums": checksums, "peak_kib": peak}
            print("  %-16s %.3f s (%.3f-%.3f)  checksum %s" % (emulator.name, median, min(work), max(work),
                                                             ",".join(sorted(c or "none" for c in checksums))),
                  file=sys.stderr)
        sums = {c for r in results.values() for c in r["checksums"]}
        if len(sums) != 1 or None in sums:
            print("CHECKSUM MISMATCH in %s: %s" % (name, {k: v["checksums"] for k, v in results.items()}))
            failed = True
        per_instruction = None
        if name in ("clean", "mixed", "compact") and "tabula" in results:
            # Callgrind runs some fifty times slower: a shorter loop will do.
            small = build_workload(name, max(2, loops // 20), "BOOT", out_dir)
            small_count = count_instructions(build, small) - count_instructions(build, images[("BOOT", 1)])
            per_instruction = callgrind_per_instruction(build, small, images[("BOOT", 1)], small_count)
        rows.append((name, instructions, results, per_instruction))

    boots = boot_rows(build, out_dir, args.runs, {e.name for e in emulators})

    print()
    print("| workload | emulator | median s | min-max s | MIPS | tabula/peer |")
    print("|---|---|---|---|---|---|")
    for name, instructions, results, per_instruction in rows:
        ours = results.get("tabula")
        for emulator, r in results.items():
            ratio = "" if emulator == "tabula" or not ours else "%.2fx" % (r["median"] / ours["median"])
            print("| %s | %s | %.3f | %.3f-%.3f | %.1f | %s |" % (name, emulator, r["median"], r["min"], r["max"],
                                                               r["mips"], ratio))
        if per_instruction is not None:
            print("| %s | tabula host instructions per guest instruction (callgrind) | %.1f | | | |" %
                  (name, per_instruction))
        if ours and ours["peak_kib"]:
            print("| %s | tabula peak resident memory | %d KiB | | | |" % (name, ours["peak_kib"]))
    ours = statistics.median(boots["tabula"]) if "tabula" in boots else None
    for name, times in boots.items():
        median = statistics.median(times)
        ratio = "%.2fx" % (median / ours) if ours and not name.startswith("tabula") else ""
        print("| FreeDOS boot to prompt | %s | %.3f | %.3f-%.3f | | %s |" % (name, median, min(times), max(times), ratio))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
