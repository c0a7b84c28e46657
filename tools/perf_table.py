#!/usr/bin/env python3
"""Writes docs/performance.md from the saved output of a benchmark run.

    make bench > bench-run.log 2>&1; python3 tools/perf_table.py bench-run.log [--note TEXT] [-o FILE]

The run's output is read as bench/suite.mjs prints it: "== [name]" opens a benchmark, "-- name: ok"
or "-- name: FAILED (...)" closes it, and each figure is one line
"[figure] <figure> = <ratio>× | peer: <peer> | target: <= 1.5" (or ">= 0.8", or "none"). Every
figure becomes one row of the table with its benchmark, peer, target, value and whether the target
was met; a benchmark that failed or printed no figure is listed under the table, so a gap shows.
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
    ap.add_argument("log", help="the saved output of make bench")
    ap.add_argument("-o", "--output", default="docs/performance.md")
    ap.add_argument("--note", help="a line under the heading, e.g. how the run was made")
    args = ap.parse_args(argv)
    text = Path(args.log).read_text(encoding="utf-8", errors="replace")
    benches, summary = parse(text)
    if not benches:
        print(f"{args.log}: no benchmark output found", file=sys.stderr)
        return 1
    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    # Written beside the target and moved over it: a failed write leaves the old table whole.
    tmp = out.with_name(f".{out.name}.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(render(benches, summary, Path(args.log).name, args.note))
        f.flush()
        os.fsync(f.fileno())
    tmp.replace(out)
    figures = sum(len(b.figures) for b in benches)
    print(f"{out}: {figures} figures from {len(benches)} benchmarks")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
