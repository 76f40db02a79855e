#!/usr/bin/env python3
"""Writes the list of the static agent's every-second code and data, which the release link lays
out side by side (src/qb-docdb-query/hot-symbols.txt). Called by scripts/hot-symbols, which
builds the release preset first; see there for how to run it.

The agent runs under callgrind against the same local peers scripts/measure starts. Its steady
state is recorded in windows of a few seconds each, a minute in all; a function counts as hot
when it ran in nearly every window. The code that ran in some windows only, which is mostly the
once-a-minute check-in (TLS, HTTP, JSON, compression), is listed after the hot code: each
check-in finds it cold after a minute, and together it spans fewer pages to fault back in and to
miss in the TLB, the first check-in after start-up most of all, since start-up gives the code's
pages back. The start and the exit are left out. The data each group names directly (its
RIP-relative operands: tables, the allocator's state, constants; for the check-in, constants
only) is read from the disassembly of the same binary and listed after the code.
"""

import argparse
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DEFAULT = os.path.normpath(os.path.join(HERE, "..", "src", "qb-docdb-query", "hot-symbols.txt"))
# Data larger than this is a table that would spread over pages of its own wherever it lies.
MAX_DATA_BYTES = 4096

HEADER = """\
# The static agent's every-second code, then its once-a-minute code, then the data each names, in
# the order the release link lays them out (lld's --symbol-ordering-file; see
# src/qb-docdb-query/CMakeLists.txt). Written by scripts/hot-symbols: {functions} functions ran
# in at least {least} of {windows} windows of {window:g} s of the agent's steady state under
# callgrind, and {minute} more in fewer. The linker skips a name a build does not have, so a
# stale list costs speed, never correctness.
"""


def load_measure():
    found = importlib.util.spec_from_file_location("measure", os.path.join(HERE, "measure.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def progress(text):
    print(f"[hot-symbols] {text}", file=sys.stderr, flush=True)


def functions_of(dump):
    """The functions that executed in one callgrind dump (names as the binary has them)."""
    names = set()
    with open(dump, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("fn="):
                # callgrind marks the recursion depth of a function's frames with 'N.
                names.add(re.sub(r"'\d+$", "", line[3:].strip()))
    return names


def record(args, measure, binary, work):
    tls = measure.Tls(work, False)
    peers = measure.Peers(args.bindir, work, False, tls)
    conf = os.path.join(work, "empty.conf")
    with open(conf, "w") as f:
        f.write("{}\n")
    out = os.path.join(work, "callgrind.out")
    argv = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--demangle=no",
            "--compress-strings=no", f"--callgrind-out-file={out}", binary,
            "--api-token=hot-symbols", "--host-id=42", "--log-type=stderr",
            f"--api-uri={peers.api_uri}", f"--aggr-uri={peers.aggr_uri}",
            f"--lock-dir={os.path.join(work, 'lock')}", f"--config-file={conf}"]
    log = open(os.path.join(work, "agent.log"), "w")
    agent = subprocess.Popen(argv, env=measure.agent_env(tls.env), stdout=log,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    windows = []
    try:
        progress(f"agent under callgrind (pid {agent.pid}); {args.warmup:g} s to settle")
        time.sleep(args.warmup)
        if agent.poll() is not None:
            raise SystemExit(f"the agent exited with code {agent.returncode}: see {log.name}")
        ctl = ["callgrind_control"]
        subprocess.run(ctl + ["--instr=on", str(agent.pid)], check=True, capture_output=True)
        for i in range(args.windows):
            time.sleep(args.window)
            subprocess.run(ctl + ["--dump", str(agent.pid)], check=True, capture_output=True)
            progress(f"window {i + 1} of {args.windows}")
        subprocess.run(ctl + ["--instr=off", str(agent.pid)], check=True, capture_output=True)
    finally:
        agent.terminate()
        try:
            agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()
        peers.stop()
    for i in range(1, args.windows + 1):
        windows.append(functions_of(f"{out}.{i}"))
    return windows


def data_named_by(binary, functions, kinds="dDbBrRV", skip=()):
    """Data symbols of the given nm kinds that the functions' instructions address directly, in
    first-use order, but for those in skip."""
    symbols = {}
    nm = subprocess.run(["nm", "-S", binary], check=True, capture_output=True, text=True).stdout
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in kinds:
            symbols[parts[3]] = int(parts[1], 16)
    disassembly = subprocess.run(["objdump", "-d", "--no-show-raw-insn", binary], check=True,
                                 capture_output=True, text=True).stdout
    wanted = set(functions)
    named = []
    current = None
    for line in disassembly.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if head:
            current = head.group(1)
            continue
        if current not in wanted:
            continue
        for name in re.findall(r"# [0-9a-f]+ <([^>+]+)", line):
            if (name in symbols and symbols[name] <= MAX_DATA_BYTES and name not in named
                    and name not in skip):
                named.append(name)
    return named


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bindir", required=True, help="the release build directory")
    p.add_argument("--out", default=OUT_DEFAULT, help="the list to write")
    p.add_argument("--warmup", type=float, default=40,
                   help="seconds under callgrind before the first window (40)")
    p.add_argument("--windows", type=int, default=10, help="number of windows (10)")
    p.add_argument("--window", type=float, default=6, help="seconds per window (6)")
    args = p.parse_args()

    binary = os.path.join(args.bindir, "src/qb-docdb-query/qb-docdb-query")
    measure = load_measure()
    with tempfile.TemporaryDirectory(prefix="qb-hot-symbols.") as work:
        windows = record(args, measure, binary, work)
    least = max(1, args.windows - 2)
    counts = {}
    for names in windows:
        for name in names:
            counts[name] = counts.get(name, 0) + 1
    # Sorted by name, so that a regenerated list differs only where the code did, and the pieces
    # of one library (the event loop, the runtime, the C library) sit next to each other.
    # Code without a symbol (the kernel's vDSO, say) shows as a bare address: nothing to order.
    named = {n: c for n, c in counts.items() if not n.startswith("0x")}
    functions = sorted(n for n, c in named.items() if c >= least)
    minute = sorted(n for n, c in named.items() if c < least)
    data = data_named_by(binary, functions)
    # The check-in's constants only: its written data, moved beside the every-second data, made
    # more pages of .bss private to each agent (8 kB in one measurement).
    minute_data = data_named_by(binary, minute, kinds="rR", skip=set(data))
    with open(args.out, "w") as f:
        f.write(HEADER.format(windows=args.windows, window=args.window, functions=len(functions),
                              least=least, minute=len(minute)))
        for name in functions + minute + data + minute_data:
            f.write(name + "\n")
    progress(f"{len(functions)} + {len(minute)} functions and {len(data)} + {len(minute_data)} "
             f"data symbols written to {args.out}")


if __name__ == "__main__":
    main()
