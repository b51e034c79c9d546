#!/usr/bin/env python3
"""Where a window's heap allocations come from, by task.

    bench/agent/allocation_sites.py TRACE [--show TASK] [--top N]

TRACE is the standard error of agent_pipeline_run run with ALLOC_TRACE_FROM
and ALLOC_TRACE_TO (pipeline_run.cc; live_allocations.sh keeps it as
ALLOC_TRACE_OUT). Each call stack is symbolised with addr2line (inlined
frames included) and counted under the first task whose functions it shows;
the event path (decoders, fan-out, per-event accounting) comes first. Prints
the count per task, then the N most frequent stacks of TASK (or of every
task) with their innermost project frames.
"""
import argparse
import collections
import re
import subprocess
import sys

# Tasks, each a pattern over the qualified names of a stack's functions (one
# per line, innermost first); the first that matches counts the allocation.
TASKS = [
    ("event path: decoders", r"^bf::(pgsql|tcp|capture|tls|digest)::"),
    ("event path: fan-out", r"^bf::analytics::FanOut|^bf::SharedBatch::Make"),
    ("event path: per-event accounting", r"^bf::analytics::\w+::onEvent$"),
    ("metrics report", r"^bf::analytics::MetricsAggregator::"),
    ("connection and packet statistics", r"^bf::analytics::(ConnectionEvents|Sniffer|Packet)"),
    ("transactions task", r"^bf::analytics::(RunTransactionTask|Transaction)"),
    ("samples", r"^bf::samples::"),
    ("aggregator sender", r"^bf::transport::"),
    ("api", r"^bf::api::"),
    ("peer link", r"^bf::peer::"),
    ("metrics endpoint", r"^bf::exporter::"),
    ("runtime", r"^bf::runtime::"),
    ("log", r"^bf::(log|fmt_detail)::"),
]


def qualified(fn):
    """The function's qualified name, without return type, arguments or template arguments."""
    fn = re.sub(r"\(.*$", "", fn)
    depth, out = 0, []
    for ch in fn:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out).split(" ")[-1]


def parse(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    stacks = []
    for block in re.split(r"^allocation \d+:\n", text, flags=re.M)[1:]:
        frames = []
        for line in block.splitlines():
            m = re.match(r"(.*?)\(\+(0x[0-9a-f]+)\)", line)
            if m:
                frames.append((m.group(1), m.group(2)))
            elif not re.match(r".*\[0x[0-9a-f]+\]$", line):
                break
        stacks.append(frames)
    return stacks


def symbolise(stacks):
    wanted = collections.defaultdict(set)
    for frames in stacks:
        for obj, off in frames:
            wanted[obj].add(off)
    names = {}
    for obj, offs in wanted.items():
        offs = sorted(offs)
        out = subprocess.run(["addr2line", "-i", "-f", "-C", "-a", "-e", obj] + offs,
                             capture_output=True, text=True).stdout
        parts = re.split(r"^(0x[0-9a-f]+)\n", out, flags=re.M)[1:]
        for i in range(0, len(parts), 2):
            lines = parts[i + 1].splitlines()
            # function, file:line pairs, innermost first
            names[(obj, hex(int(parts[i], 16)))] = [
                (lines[k], lines[k + 1].rsplit("/", 1)[-1]) for k in range(0, len(lines) - 1, 2)]
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("trace")
    ap.add_argument("--show", help="a task of the list to print stacks of")
    ap.add_argument("--top", type=int, default=5)
    args = ap.parse_args()
    stacks = parse(args.trace)
    if not stacks:
        sys.exit("allocation_sites.py: no call stacks in " + args.trace)
    names = symbolise(stacks)
    counts = collections.Counter()
    shapes = collections.defaultdict(collections.Counter)
    for frames in stacks:
        funcs = [f for obj, off in frames for f in names.get((obj, hex(int(off, 16))), [])]
        quals = [(qualified(fn), loc) for fn, loc in funcs]
        quals = [(q, loc) for q, loc in quals if q.startswith("bf::") and not q.startswith("bf::bench::")]
        joined = "\n".join(q for q, _ in quals)
        task = next((name for name, pat in TASKS if re.search(pat, joined, flags=re.M)), "other")
        counts[task] += 1
        own = [f"{q} {loc}" for q, loc in quals[:4]]
        shapes[task]["\n      ".join(own) or "(no project frame)"] += 1
    print(f"{len(stacks)} allocations")
    for task, n in counts.most_common():
        print(f"{n:8d}  {task}")
    for task, n in counts.most_common():
        if args.show and task != args.show:
            continue
        print(f"\n{task}:")
        for shape, k in shapes[task].most_common(args.top):
            print(f"  {k:6d}  {shape}")


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        pass
