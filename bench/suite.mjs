// Runs every benchmark one after another, each under a time limit and in a temporary folder of its
// own, so that one that fails, hangs or leaves files behind is reported and the others still run.
// The exit status is the number that failed (0 when all finished).
//   node bench/suite.mjs [--smoke] [--only NAME[,NAME…]] [build/release]
// --smoke gives each benchmark tiny sizes (KAVI_BENCH_SMOKE=1): a check that it still runs end to
// end, not a measurement, so four run at a time (KAVI_BENCH_JOBS), each one's output printed
// whole when it ends. A measuring run keeps them one after another: two would share the cores.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const smoke = args.includes('--smoke');
const onlyAt = args.indexOf('--only');
const only = onlyAt >= 0 ? new Set(args[onlyAt + 1].split(',')) : null;
const release = args.filter((a, i) => !a.startsWith("--") && (onlyAt < 0 || i !== onlyAt + 1))[0] ?? 'build/release';
const serve = path.join(release, 'kavi-serve');

// A full run's longest benchmark (the large novel, three rounds of two novels) takes some twenty
// minutes on a loaded machine; a smoke run that takes more than a minute is itself a fault.
const LIMIT_MS = Number(process.env.KAVI_BENCH_LIMIT_S ?? (smoke ? 60 : 45 * 60)) * 1000;

// A folder's benchmarks, or only those whose file names hold one of `files` (Playwright's filter).
// Playwright's own entry point, started by node directly: npx would first spend half a second
// finding it, in every one of these entries.
const PLAYWRIGHT = path.join(root, 'node_modules', '@playwright', 'test', 'cli.js');
const pw = (folder, name = folder, files = []) => ({ name, cmd: ['node', PLAYWRIGHT, 'test', '-c', `bench/${folder}/playwright.config.ts`, ...files], env: { KAVI_SERVE: serve } });

/** Every benchmark, by the name the output and the performance table know it by. */
export function benchmarks() {
  const native = existsSync(release)
    ? readdirSync(release)
        .filter((f) => f.startsWith('bench_'))
        .sort()
        .map((f) => ({ name: f, cmd: [path.join(release, f)] }))
    : [];
  const list = [
    ...native,
    { name: 'character_aura_context', cmd: ['node', 'bench/character_aura_context.mjs'] },
    { name: 'style_metrics', cmd: ['node', 'bench/style_metrics.mjs'] },
    { name: 'agent_tools', cmd: ['node', 'bench/agent_tools.mjs'] },
    { name: 'memory_center', cmd: ['node', 'bench/memory_center.mjs'] },
    { name: 'chapter_workflow', cmd: ['node', 'bench/chapter_workflow.mjs'] },
    { name: 'knowledge_lint', cmd: ['node', 'bench/knowledge_lint.mjs'] },
    { name: 'book_analysis_search', cmd: ['node', 'bench/book_analysis_search.mjs'] },
    { name: 'book_analysis', cmd: ['node', 'bench/book_analysis/run.mjs', serve] },
    { name: 'outline', cmd: ['node', 'bench/outline/run.mjs'] },
    { name: 'outline_documents', cmd: ['node', 'bench/outline_documents.mjs'] },
    { name: 'simulation', cmd: ['node', '--expose-gc', 'bench/simulation/run.mjs'] },
    pw('simulation', 'simulation/view'),
    { name: 'writer_startup', cmd: ['python3', 'bench/writer_startup.py', release], needs: path.join(release, 'kavi-writer') },
    { name: 'backend_memory', cmd: ['python3', 'bench/backend_memory.py', serve] },
    { name: 'editor_keystroke', cmd: ['node', 'bench/editor_keystroke.mjs', serve] },
    { name: 'export_center', cmd: ['node', 'bench/export_center.mjs', serve] },
    { name: 'chat_turn', cmd: ['node', 'bench/chat_turn.mjs', serve] },
    ...['search', 'memory', 'context', 'chat', 'book_analysis_view', 'outline/frames', 'outline/first_send', 'review', 'rewrite', 'retrieval'].map((folder) => pw(folder)),
    // The graph's two files run one after the other in a measuring run; a smoke run, four at a
    // time, takes the drawing programs' frames (which give no figure) apart, beside the rest.
    ...(smoke ? [pw('graph', 'graph', ['graph.bench']), pw('graph', 'graph/frame-programs', ['frame-programs.bench'])] : [pw('graph')]),
    // The large novel's three benchmarks each build their own novels and take half a minute even at
    // smoke sizes: one entry each, so a smoke run keeps them side by side and under its limit. The
    // large novel's own runs as four parts there (the editing actions; the views; the chat sends;
    // the views' first opens of the session), each printing its lines and its session's longest
    // task.
    ...(smoke
      ? ['switch', 'views', 'chat', 'first'].map((part) => {
          const entry = pw('large_novel', part === 'switch' ? 'large_novel' : `large_novel/${part}`, ['large-novel.bench']);
          return { ...entry, env: { ...entry.env, LARGE_NOVEL_ONLY: part } };
        })
      : [pw('large_novel', 'large_novel', ['large-novel.bench'])]),
    pw('large_novel', 'large_novel/graph', ['graph-memory.bench']),
    { ...pw('large_novel', 'large_novel/writer', ['writer-memory.bench']), needs: path.join(release, 'kavi-writer') },
    { name: 'import', cmd: ['node', 'bench/import/run.mjs', serve] },
    pw('import', 'import/page'),
  ];
  return list;
}

const JOBS = smoke ? Math.max(1, Number(process.env.KAVI_BENCH_JOBS ?? 4)) : 1;

function run(bench) {
  return new Promise((resolve) => {
    // TMPDIR is honoured by Node, Python, the C++ benchmarks (std::filesystem::temp_directory_path)
    // and Chromium: whatever a benchmark leaves behind is found here and nowhere else.
    const tmp = mkdtempSync(path.join(tmpdir(), 'kavi-bench-run-'));
    const started = Date.now();
    const child = spawn(bench.cmd[0], bench.cmd.slice(1), {
      cwd: root,
      stdio: JOBS > 1 ? ['ignore', 'pipe', 'pipe'] : ['ignore', 'inherit', 'inherit'],
      detached: true,
      env: {
        ...process.env,
        ...(bench.env ?? {}),
        TMPDIR: tmp,
        // Playwright keeps its compiled test files between runs; beside the build, not in /tmp.
        PLAYWRIGHT_TRANSFORM_CACHE_DIR: path.join(root, 'build', 'playwright-transform-cache'),
        ...(smoke ? { KAVI_BENCH_SMOKE: '1' } : {}),
      },
    });
    // With several at a time each one's lines are kept (bounded: a smoke run prints little) and
    // printed together, so the log reads benchmark by benchmark.
    const OUTPUT_CAP = 1 << 20;
    let output = '';
    const keep = (chunk) => {
      if (output.length < OUTPUT_CAP) output += chunk.toString();
    };
    child.stdout?.on('data', keep);
    child.stderr?.on('data', keep);
    let timedOut = false;
    const group = (signal) => {
      try {
        process.kill(-child.pid, signal);
      } catch {
        // The group has already gone.
      }
    };
    const timer = setTimeout(() => {
      timedOut = true;
      group('SIGTERM');
      setTimeout(() => group('SIGKILL'), 5000).unref();
    }, LIMIT_MS);
    const finish = (code, signal, spawnError) => {
      clearTimeout(timer);
      // Whatever the benchmark started and left running goes with it.
      group('SIGKILL');
      const left = existsSync(tmp) ? readdirSync(tmp) : [];
      rmSync(tmp, { recursive: true, force: true });
      const seconds = (Date.now() - started) / 1000;
      let failure = '';
      if (spawnError) failure = `could not start: ${spawnError.message}`;
      else if (timedOut) failure = `still running after ${LIMIT_MS / 1000} s, stopped`;
      else if (code !== 0) failure = signal ? `killed by ${signal}` : `exit status ${code}`;
      else if (left.length) failure = `left ${left.slice(0, 5).join(', ')} in its temporary folder`;
      resolve({ name: bench.name, seconds, failure, output });
    };
    child.once('error', (e) => finish(null, null, e));
    child.once('exit', (code, signal) => finish(code, signal));
  });
}

const chosen = benchmarks().filter((b) => !only || only.has(b.name));
if (only && chosen.length !== only.size) {
  const known = new Set(benchmarks().map((b) => b.name));
  console.error(`no such benchmark: ${[...only].filter((n) => !known.has(n)).join(', ')}`);
  process.exit(2);
}
const results = [];
const queue = chosen.filter((bench) => {
  if (bench.needs && !existsSync(bench.needs)) {
    console.log(`== [${bench.name}]\n(skipped: ${bench.needs} was not built)`);
    return false;
  }
  return true;
});
async function worker() {
  for (let bench = queue.shift(); bench; bench = queue.shift()) {
    if (JOBS === 1) console.log(`== [${bench.name}]`);
    const r = await run(bench);
    if (JOBS > 1) process.stdout.write(`== [${bench.name}]\n${r.output}${r.output.endsWith('\n') || !r.output ? '' : '\n'}`);
    console.log(`-- ${r.name}: ${r.failure ? `FAILED (${r.failure})` : 'ok'} in ${r.seconds.toFixed(1)} s`);
    results.push(r);
  }
}
await Promise.all(Array.from({ length: JOBS }, worker));
const failed = results.filter((r) => r.failure);
console.log(`\n${results.length} benchmarks run${smoke ? ' (smoke sizes)' : ''}, ${failed.length} failed${failed.length ? `: ${failed.map((r) => r.name).join(', ')}` : ''}`);
process.exit(Math.min(failed.length, 125));
