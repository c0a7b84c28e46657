#!/usr/bin/env python3
"""The performance table's reading of a benchmark run, on a small saved output."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perf_table  # noqa: E402

RUN = """\
== [bench_backup]
export ours 10 ms
[figure] backup restore = 1.410× | peer: unzip | target: <= 1.5
[figure] backup restore durable = 1.300× | peer: unzip + sync -f | target: <= 1.2
-- bench_backup: ok in 3.0 s
== [bench_http_stream]
== 25000 vectors × 1024 dims, 8 threads
[figure] http stream throughput = 0.820× | peer: curl | target: >= 0.8
[figure] http first chunk = 2.000× | peer: curl | target: none
-- bench_http_stream: ok in 1.0 s
== [export_center]
Error: kavi-serve printed no address
-- export_center: FAILED (exit status 1) in 15.2 s
== [bench_docs_extraction]
skipped: soffice is needed to make the documents
-- bench_docs_extraction: ok in 0.1 s
[figure] stray = 9.000× | peer: nobody | target: <= 1

4 benchmarks run, 1 failed: export_center
"""


class PerfTableTest(unittest.TestCase):
    def test_reads_benchmarks_figures_and_summary(self):
        benches, summary = perf_table.parse(RUN)
        self.assertEqual([b.name for b in benches], ["bench_backup", "bench_http_stream", "export_center", "bench_docs_extraction"])
        self.assertEqual(summary, {"run": 4, "failed": 1, "smoke": False})
        # A benchmark's own "== …" heading is not a new benchmark; a figure outside one is dropped.
        self.assertEqual([f["figure"] for f in benches[1].figures], ["http stream throughput", "http first chunk"])
        self.assertEqual(sum(len(b.figures) for b in benches), 4)
        self.assertEqual((benches[2].status, benches[2].why), ("failed", "exit status 1"))

    def test_verdicts(self):
        for value, target, want in [
            (1.41, "<= 1.5", "yes"),
            (1.3, "<= 1.2", "**no**"),
            (0.82, ">= 0.8", "yes"),
            (0.54, ">= 0.8", "**no**"),
            (2.0, "none", "—"),
        ]:
            with self.subTest(value=value, target=target):
                self.assertEqual(perf_table.verdict(value, target), want)

    def test_table_lists_gaps_and_an_unfinished_run(self):
        benches, summary = perf_table.parse(RUN)
        page = perf_table.render(benches, summary, "run.log", None)
        self.assertIn("| bench_backup | backup restore durable | unzip + sync -f | ≤ 1.2× | 1.30× | **no** |", page)
        self.assertIn("- export_center: failed: exit status 1", page)
        self.assertIn("- bench_docs_extraction: finished without a figure", page)
        cut = RUN[: RUN.index("== [export_center]")]
        benches, summary = perf_table.parse(cut)
        self.assertIn("did not reach its end", perf_table.render(benches, summary, "run.log", None))

    def test_several_runs_are_met_only_when_every_run_met(self):
        later = RUN.replace("backup restore = 1.410×", "backup restore = 1.600×").replace("[figure] http first chunk = 2.000× | peer: curl | target: none\n", "")
        runs = [perf_table.parse(RUN), perf_table.parse(RUN), perf_table.parse(later)]
        page = perf_table.render_runs(runs, ["a.log", "b.log", "c.log"], None)
        # The value shown is the last run's; one run over its target is not met.
        self.assertIn("| bench_backup | backup restore | unzip | ≤ 1.5× | 1.60× | 1.41, 1.41, 1.60 | **no** (2 of 3) |", page)
        self.assertIn("| bench_http_stream | http stream throughput | curl | ≥ 0.8× | 0.82× | 0.82, 0.82, 0.82 | yes |", page)
        # A figure the last run lost stays, with a gap where it is missing.
        self.assertIn("| bench_http_stream | http first chunk | curl | none | — | 2.00, 2.00, — | — |", page)
        self.assertIn("- run 3, export_center: failed: exit status 1", page)
        # One run alone renders as before.
        self.assertEqual(perf_table.render_runs(runs[:1], ["a.log"], None), perf_table.render(*runs[0], "a.log", None))

    def test_writes_the_file(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "run.log")
            with open(log, "w", encoding="utf-8") as f:
                f.write(RUN)
            out = os.path.join(d, "docs", "performance.md")
            tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "perf_table.py")
            r = subprocess.run([sys.executable, tool, log, "-o", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(out, encoding="utf-8") as f:
                self.assertIn("| bench_http_stream | http stream throughput | curl | ≥ 0.8× | 0.82× | yes |", f.read())
            self.assertEqual(sorted(os.listdir(os.path.dirname(out))), ["performance.md"])


if __name__ == "__main__":
    unittest.main()
