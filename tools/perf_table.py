#!/usr/bin/env python3
"""Writes docs/performance.md from the saved output of a benchmark run.

    make bench > bench-run.log 2>&1; python3 tools/perf_table.py bench-run.log [more runs…] [--note TEXT] [-o FILE]

The run's output is read as bench/suite.mjs prints it: "== [name]" opens a benchmark, "-- name: ok"
or "-- name: FAILED (...)" closes it, and each figure is one line
"[figure] <figure> = <ratio>× | peer: <peer> | target: <= 1.5" (or ">= 0.8", or "none"). Every
figure becomes one row of the table with its benchmark, peer, target, value and whether the target
was met; a benchmark that failed or printed no figure is listed under the table, so a gap shows.

Given several runs (oldest first), the value shown is the last run's, each run's value is listed
beside it, and a target counts as met only when every run that printed the figure met it; a figure
missing from a run shows as "—" there, so a run that lost it does not pass unseen.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

OPEN = re.compile(r"^== \[(?P<name>[^\]]+)\]\s*$")
CLOSE = re.compile(r"^-- (?P<name>\S+): (?P<status>ok|FAILED(?: \((?P<why>.*)\))?) in (?P<secs>[\d.]+) s\s*$")
FIGURE = re.compile(r"^\[figure\] (?P<figure>.+?) = (?P<value>-?[\d.]+(?:e[-+]?\d+)?)× \| peer: (?P<peer>.+?) \| target: (?P<target>.+?)\s*$")
SUMMARY = re.compile(r"^(?P<run>\d+) benchmarks run(?P<smoke> \(smoke sizes\))?, (?P<failed>\d+) failed")
TARGET = re.compile(r"^(?P<op><=|>=) (?P<limit>[\d.]+)$")

# Why some peers are what they are; kept beside the table so the figures read right.
NOTES = """\
## Notes on the peers

- Every figure is our time (or memory) over a peer's doing the same work in the same run, on the
  same machine, in turns where the benchmark allows, so a busy moment falls on both alike.
- Backup restore: the restore writes its files to a staging folder and syncs the file system
  (`syncfs`) before it swaps them in, so that an answered restore survives a power cut. `unzip`
  promises nothing of the kind, so the restore is measured twice: against `unzip` (target ≤ 1.5×)
  and against `unzip` followed by `sync -f` of the same folder (target ≤ 1.2×), a peer that makes
  the same promise.
- Vector search: FAISS runs the way it runs on several threads, an `IndexShards` of one
  `IndexFlatL2` per scan thread, each shard searched on a thread of its own, with the same top 10;
  the floor is a plain read of the same vector bytes on the same threads, which no exact scan beats.
- Graph frames: the bare sigma peer draws with the same node and edge programs the view picked, so
  the ratio is what the view adds, not the choice of programs.
- Page import: the peer writes as many chapter files at a time as the import's batched write fills
  side by side (eight), each through the atomic write, so both make the same durability promise.
- Context Hub and chat turn: run in Node with the page's own code path; Node's EventSource is
  switched on so every source answers, and the benchmark fails when one does not.
"""


@dataclass
class Bench:
    name: str
    status: str = "not finished"
    why: str = ""
    seconds: float | None = None
    figures: list[dict] = field(default_factory=list)


def parse(text: str) -> tuple[list[Bench], dict | None]:
    benches: list[Bench] = []
    current: Bench | None = None
    summary = None
    for raw in text.splitlines():
        line = raw.rstrip("\n")
        if m := OPEN.match(line):
            current = Bench(m["name"])
            benches.append(current)
        elif (m := CLOSE.match(line)) and current and m["name"] == current.name:
            current.status = "ok" if m["status"] == "ok" else "failed"
            current.why = m["why"] or ""
            current.seconds = float(m["secs"])
            current = None
        elif (m := FIGURE.match(line.strip())) and current:
            current.figures.append(m.groupdict())
        elif m := SUMMARY.match(line):
            summary = {"run": int(m["run"]), "failed": int(m["failed"]), "smoke": bool(m["smoke"])}
    return benches, summary


def verdict(value: float, target: str) -> str:
    m = TARGET.match(target)
    if not m:
        return "—"
    limit = float(m["limit"])
    met = value <= limit if m["op"] == "<=" else value >= limit
    return "yes" if met else "**no**"


def shown_target(target: str) -> str:
    m = TARGET.match(target)
    if not m:
        return "none"
    return f"{'≤' if m['op'] == '<=' else '≥'} {m['limit']}×"


def cell(text: str) -> str:
    return text.replace("|", "\\|")


def render_runs(runs: list[tuple[list[Bench], dict | None]], sources: list[str], note: str | None) -> str:
    """The table of several runs of the same benchmarks, the last run's value first."""
    if len(runs) == 1:
        return render(runs[0][0], runs[0][1], sources[0], note)
    out = ["# Performance", ""]
    out.append(f"Written by `tools/perf_table.py` from {len(runs)} saved outputs of `make bench` ({', '.join(f'`{s}`' for s in sources)}, oldest first); do not edit by hand.")
    for i, (_, summary) in enumerate(runs, 1):
        if summary is None:
            out.append(f"Run {i} did not reach its end: the benchmarks after the last one it lists were not run.")
        elif summary["smoke"]:
            out.append(f"Run {i} was a smoke run (tiny sizes): its figures show that each benchmark runs, not how fast.")
    if note:
        out += ["", note]
    # Rows in the order the last run printed them, then any figure only an earlier run printed.
    order: list[tuple[str, str]] = []
    seen: dict[tuple[str, str], list[dict | None]] = {}
    for i, (benches, _) in enumerate(reversed(runs)):
        for b in benches:
            for f in b.figures:
                key = (b.name, f["figure"])
                if key not in seen:
                    order.append(key)
                    seen[key] = [None] * len(runs)
                slot = len(runs) - 1 - i
                if seen[key][slot] is None:
                    seen[key][slot] = f
    out += ["", "| Benchmark | Figure | Peer | Target | Value | Each run | Met in every run |", "| --- | --- | --- | --- | --- | --- | --- |"]
    for key in order:
        per_run = seen[key]
        latest = next(f for f in reversed(per_run) if f is not None)
        values = [None if f is None else float(f["value"]) for f in per_run]
        shown = ", ".join("—" if v is None else f"{v:.2f}" for v in values)
        verdicts = [verdict(v, latest["target"]) for v in values if v is not None]
        if "—" in verdicts:
            met = "—"
        elif all(v == "yes" for v in verdicts) and None not in values:
            met = "yes"
        else:
            met = f"**no** ({verdicts.count('yes')} of {len(runs)})"
        last = "—" if values[-1] is None else f"{values[-1]:.2f}×"
        out.append(f"| {cell(key[0])} | {cell(key[1])} | {cell(latest['peer'])} | {shown_target(latest['target'])} | {last} | {shown} | {met} |")
    gaps = []
    for i, (benches, _) in enumerate(runs, 1):
        for b in benches:
            if b.status != "ok":
                gaps.append(f"- run {i}, {b.name}: {b.status}{f': {b.why}' if b.why else ''}")
            elif not b.figures:
                gaps.append(f"- run {i}, {b.name}: finished without a figure (a peer tool missing, or nothing to compare)")
    if gaps:
        out += ["", "## Benchmarks without figures in a run", "", *gaps]
    out += ["", NOTES]
    return "\n".join(out)


def render(benches: list[Bench], summary: dict | None, source: str, note: str | None) -> str:
    out = ["# Performance", ""]
    out.append(f"Written by `tools/perf_table.py` from `{source}`, the saved output of `make bench`; do not edit by hand.")
    if summary is None:
        out.append("The run did not reach its end: the benchmarks after the last one listed were not run.")
    elif summary["smoke"]:
        out.append("These figures come from a smoke run (tiny sizes): they show that each benchmark runs, not how fast.")
    if note:
        out.append("")
        out.append(note)
    out += ["", "| Benchmark | Figure | Peer | Target | Value | Met |", "| --- | --- | --- | --- | --- | --- |"]
    for b in benches:
        for f in b.figures:
            value = float(f["value"])
            out.append(f"| {cell(b.name)} | {cell(f['figure'])} | {cell(f['peer'])} | {shown_target(f['target'])} | {value:.2f}× | {verdict(value, f['target'])} |")
    failed = [b for b in benches if b.status != "ok"]
    silent = [b for b in benches if b.status == "ok" and not b.figures]
    if failed or silent:
        out += ["", "## Benchmarks without figures in this run", ""]
        for b in failed:
            why = f": {b.why}" if b.why else ""
            out.append(f"- {b.name}: {b.status}{why}")
        for b in silent:
            out.append(f"- {b.name}: finished without a figure (a peer tool missing, or nothing to compare)")
    out += ["", NOTES]
    return "\n".join(out)


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("logs", nargs="+", help="the saved output of make bench, or of several runs, oldest first")
    ap.add_argument("-o", "--output", default="docs/performance.md")
    ap.add_argument("--note", help="a line under the heading, e.g. how the run was made")
    args = ap.parse_args(argv)
    runs = []
    for log in args.logs:
        benches, summary = parse(Path(log).read_text(encoding="utf-8", errors="replace"))
        if not benches:
            print(f"{log}: no benchmark output found", file=sys.stderr)
            return 1
        runs.append((benches, summary))
    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    # Written beside the target and moved over it: a failed write leaves the old table whole.
    tmp = out.with_name(f".{out.name}.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(render_runs(runs, [Path(log).name for log in args.logs], args.note))
        f.flush()
        os.fsync(f.fileno())
    tmp.replace(out)
    benches = runs[-1][0]
    figures = sum(len(b.figures) for b in benches)
    print(f"{out}: {figures} figures from {len(benches)} benchmarks" + (f", {len(runs)} runs" if len(runs) > 1 else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
