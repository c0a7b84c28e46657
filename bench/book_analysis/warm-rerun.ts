// A characters analysis of a 100-chapter range run a second time with the same model, against
// kavi-serve and the loopback model: the re-run must ask the model nothing (recognition, chunks,
// merge and audit all come from the book's caches) and take at most 1.5 times as long as a peer
// doing the same file work without the analysis: reading the files it depends on (its chapter
// files and its cache records) and durably writing every file the re-run writes (the task and
// chunk records, the results, the published characters), one `readFiles` and one
// `writeFilesAtomic` pass.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTransport } from '../../ui/platform';
import { createLoopbackTransport } from '../../ui/platform/loopback';
import type { LlmConfig } from '../../ui/llm';
import { readFiles, writeFilesAtomic } from '../../ui/project/fs';
import type { Transport } from '../../ui/platform/types';
import { bookChapterFileText, loadChapterList } from '../../ui/project/book-analysis/library';
import { analysisTasksIdle, setAnalysisModelResolver, useBookAnalysisTaskStore } from '../../ui/book-analysis/analysis-task-store';
import { parseChapterFile } from '../../ui/book-analysis/characters-extraction';
import { llmRecognizeCharacters } from '../../ui/book-analysis/characters-recognition';
import { requestTexts, startFakeProvider } from '../../e2e/fakes/fake-provider';
import { startServe } from '../../e2e/serve';
import { median, prose } from '../bench-kit';
import { figure, sized } from '../figure.mjs';

const CHAPTERS = sized(100, 10);
const TARGET_RATIO = 1.5;
const NAMES = ['林砚', '阿九'];

const profile = (name: string, chapterId: string) =>
  JSON.stringify({
    name, aliases: [], category: name === '林砚' ? 'protagonist' : 'supporting', description: `${name}是灯下城的人物`, personality: '克制', motivation: '守城',
    goals: ['真相'], fears: ['失守'], growthArc: '成长', behaviorPatterns: '先看后说', speechStyle: '短句', relationships: [], keyEvents: [],
    representativeQuotes: [{ chapterId, text: `${name}说：灯灭则城门不可开。` }],
  });
const AUDIT = JSON.stringify({
  triple: ['crossDomain', 'predictive', 'unique'].map((key) => ({ key, status: 'pass', detail: '成立', evidenceCount: 2 })),
  pressure: ['apply', 'boundary'].map((kind) => ({ kind, prompt: '新场景', verdict: 'pass', reason: '成立' })),
});

export async function run(): Promise<void> {
  const fake = await startFakeProvider();
  const { served, stop } = await startServe();
  // Every path a command writes, so the peer writes the same files.
  let written = new Set<string>();
  // Every bridge call of a run, for the detail printed below: which command, how many files, when.
  let calls: Array<{ command: string; files: number; what: string; from: number; to: number }> = [];
  const loopback = createLoopbackTransport(served.token, served.origin);
  const recording: Transport = Object.assign(Object.create(loopback) as Transport, {
    invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
      if (command === 'write_files_atomic' && Array.isArray(args?.paths)) for (const p of args.paths as string[]) written.add(p);
      else if ((command === 'write_file_atomic' || command === 'write_file' || command === 'write_file_if_absent') && typeof args?.path === 'string') written.add(args.path);
      const paths = Array.isArray(args?.paths) ? (args.paths as string[]) : [String(args?.path ?? '')];
      const what = [...new Set(paths.map((p) => p.replace(/^.*\/book-analysis\/[^/]+\//, '').replace(/[^/]*$/, '')))].join(' ');
      const call = { command, files: paths.length, what, from: performance.now(), to: Number.NaN };
      calls.push(call);
      const answer = loopback.invoke<T>(command, args);
      void answer.then(
        () => (call.to = performance.now()),
        () => (call.to = performance.now()),
      );
      return answer;
    },
  });
  setTransport(recording);
  const project = mkdtempSync(join(tmpdir(), 'kavi-bench-analysis-'));
  fake.respond = (body) => {
    const text = requestTexts(body).messages;
    if (text.includes('你是一个中文小说角色分析助手')) return { kind: 'stream', tokens: [JSON.stringify(NAMES.map((name, i) => ({ name, importanceScore: 90 - i * 30, chapterIndices: [0, 50, 99] })))], delayMs: 0 };
    if (text.includes('你是拆书质量审计员')) return { kind: 'stream', tokens: [AUDIT], delayMs: 0 };
    const name = NAMES.find((n) => text.includes(`请深度分析小说角色"${n}"`)) ?? NAMES[0];
    // The quote cites the first chapter the request shows, as a model following the prompt does.
    return { kind: 'stream', tokens: [profile(name, /【(ch-\d{4})/.exec(text)?.[1] ?? 'ch-0001')], delayMs: 0 };
  };
  try {
    const bookId = 'book-bench';
    const book = join(project, 'book-analysis', bookId);
    mkdirSync(join(book, 'chapters'), { recursive: true });
    mkdirSync(join(project, '.kavi'));
    writeFileSync(join(book, 'metadata.json'), JSON.stringify({ title: '灯下', totalChapters: CHAPTERS, totalWords: CHAPTERS * 3000, sourceType: 'file', createdAt: 1, updatedAt: 1 }));
    for (let i = 1; i <= CHAPTERS; i++) writeFileSync(join(book, 'chapters', `ch-${String(i).padStart(4, '0')}.md`), bookChapterFileText({ title: `第${i}章`, content: `林砚与阿九。${prose(i, 3000)}`, order: i }));
    const llmConfig: LlmConfig = { provider: 'custom', apiMode: 'chat_completions', apiKey: 'sk-bench', model: 'fake-analyst', customEndpoint: `${fake.base}/v1`, maxContextSize: 32_000 };
    setAnalysisModelResolver(() => ({ config: llmConfig, usable: true }));
    const store = useBookAnalysisTaskStore;
    await store.getState().initializeProject(project);
    const bookPath = `${project.replace(/\\/g, '/')}/book-analysis/${bookId}`;
    const auditFile = join(book, 'verification', 'characters-verification.json');
    const auditWritten = async (after: number) => {
      for (let i = 0; i < 600; i++) {
        try {
          if (JSON.parse(readFileSync(auditFile, 'utf8')).verifiedAt > after) return;
        } catch {
          // not written yet
        }
        await new Promise((r) => setTimeout(r, 20));
      }
      throw new Error('质量审计没有完成');
    };

    /** One whole task: range, recognition, choice, chunks, merge, publish. */
    const analyse = async () => {
      written = new Set();
      calls = [];
      const started = Date.now() - 1;
      const t0 = performance.now();
      const chapters = await loadChapterList(bookPath);
      const listed = performance.now();
      const task = (await store.getState().createAwaitingRangeTask({ bookId, bookPath, selectedSkills: ['characters'], forceNew: true }))!;
      const configuring = performance.now();
      // As the range dialog does: the range is planned over the list it was chosen from.
      await store.getState().configureTaskRange(task.id, { startOrder: 1, endOrder: CHAPTERS }, undefined, { chapters });
      const configured = performance.now();
      const texts = await readFiles(project, chapters.map((c) => `${bookPath}/chapters/${c.chapterId}.md`));
      const contents = texts.map((r, index) => ({ index, content: 'text' in r ? parseChapterFile(r.text)?.content ?? '' : '' }));
      const recognized = await llmRecognizeCharacters({ chapters: contents, llmConfig, sourceBook: '灯下', bookPath });
      await store.getState().setTaskRecognizedCharacters(task.id, recognized);
      // As the selection dialog does: the choice confirmed and the analysis started in one step.
      const runStart = performance.now();
      await store.getState().confirmCharacterSelection(task.id, recognized.map((c) => c.id), { start: true });
      for (;;) {
        const t = store.getState().tasks.find((x) => x.id === task.id)!;
        if (t.status === 'completed') break;
        if (t.status === 'failed' || t.status === 'cancelled') throw new Error(`分析未完成：${t.error}`);
        await new Promise((r) => setTimeout(r, 2));
      }
      await analysisTasksIdle();
      const end = performance.now();
      const writes = [...written];
      await auditWritten(started);
      const trace = [
        ...calls.map((c) => ({ ...c, from: c.from - t0, to: c.to - t0 })),
        ...([['chapter list', listed], ['range', configuring], ['range done', configured], ['scheduler run', runStart], ['end', end]] as const).map(([what, at]) => ({ command: '—', files: 0, what, from: at - t0, to: at - t0 })),
      ].sort((a, b) => a.from - b.from);
      return { writes, trace, ms: end - t0, runMs: end - runStart, listMs: listed - t0, rangeMs: configured - configuring, task: store.getState().tasks.find((x) => x.id === task.id)! };
    };

    const cold = await analyse();
    const coldRequests = fake.received.length;
    const reruns: number[] = [];
    const runs: number[] = [];
    const lists: number[] = [];
    const ranges: number[] = [];
    let last = cold.task;
    let lastWrites: string[] = [];
    let lastTrace: typeof cold.trace = [];
    for (let i = 0; i < sized(5, 2); i++) {
      const r = await analyse();
      reruns.push(r.ms);
      runs.push(r.runMs);
      lists.push(r.listMs);
      ranges.push(r.rangeMs);
      last = r.task;
      lastWrites = r.writes;
      lastTrace = r.trace;
    }
    const rerunRequests = fake.received.length - coldRequests;
    // The re-run's result files, copied in the back end from the cache records, must read as the
    // page would have written them: two-space JSON labelled for the last task only.
    for (const id of last.modules.characters.chunkIds) {
      const text = readFileSync(join(book, 'analysis', 'chunks', last.id, 'characters', `${id}.result.json`), 'utf8');
      const parsed = JSON.parse(text) as { evidence: Array<{ id: string; taskId: string }> };
      if (text !== JSON.stringify(parsed, null, 2) || !parsed.evidence.every((e) => e.taskId === last.id && e.id.startsWith(`evidence-${last.id}-characters-${id}-`)) || text.includes(cold.task.id)) {
        throw new Error(`区块结果 ${id} 与重新标注后的输出不符`);
      }
    }

    // The peer: reading what the re-run depends on — the chapters and the cache records — in one
    // pass, then writing every file the last re-run wrote, with the contents it left, in one
    // durable batch. Files written by the back end from a copy are written here as text.
    const cacheFiles = ['result-cache', 'stage-cache'].flatMap((d) => readdirSync(join(book, 'analysis', d)).map((f) => `${bookPath}/analysis/${d}/${f}`));
    const chapterFiles = Array.from({ length: CHAPTERS }, (_, i) => `${bookPath}/chapters/ch-${String(i + 1).padStart(4, '0')}.md`);
    const rewrites = lastWrites.filter((p) => existsSync(p)).map((path) => ({ path, contents: readFileSync(path, 'utf8') }));
    const peer: number[] = [];
    for (let i = 0; i < sized(7, 2); i++) {
      calls = [];
      const t = performance.now();
      const got = await readFiles(project, [...chapterFiles, ...cacheFiles]);
      if (got.some((g) => 'error' in g)) throw new Error('读取失败');
      const put = await writeFilesAtomic(project, rewrites);
      if (put.some((w) => 'error' in w)) throw new Error('写入失败');
      peer.push(performance.now() - t);
    }
    const peerCalls = calls;
    const rerun = median(reruns);
    const base = median(peer);
    const ratio = rerun / base;
    console.log(`chunks: ${last.modules.characters.chunkIds.length}, cache files: ${cacheFiles.length}, reuse: ${JSON.stringify(last.resultReuse)}`);
    console.log(`cold run: ${cold.ms.toFixed(0)} ms with ${coldRequests} model requests`);
    console.log(`warm re-run of ${CHAPTERS} chapters: ${rerun.toFixed(1)} ms (median of ${reruns.length}; range, recognition and the scheduler's run of ${median(runs).toFixed(1)} ms), ${rerunRequests} model requests`);
    console.log(`peer, readFiles of its ${chapterFiles.length} chapter and ${cacheFiles.length} cache files and writeFilesAtomic of the ${rewrites.length} files the re-run wrote: ${base.toFixed(1)} ms (median of ${peer.length})`);
    console.log(`before the run: chapter list ${median(lists).toFixed(1)} ms (first run ${cold.listMs.toFixed(1)} ms), range of ${last.modules.characters.chunkIds.length} chunks ${median(ranges).toFixed(1)} ms`);
    const byCommand = (list: typeof calls) => {
      const counted = new Map<string, { n: number; files: number }>();
      for (const c of list) {
        if (c.command === '—') continue;
        const k = counted.get(c.command) ?? { n: 0, files: 0 };
        counted.set(c.command, { n: k.n + 1, files: k.files + c.files });
      }
      return [...counted].map(([k, v]) => `${k} ×${v.n} (${v.files} files)`).join(', ');
    };
    console.log(`last re-run's bridge calls: ${byCommand(lastTrace)}; the peer's: ${byCommand(peerCalls)}`);
    // KAVI_BENCH_TRACE=1: the last re-run's bridge calls one by one, in ms from its start.
    if (process.env.KAVI_BENCH_TRACE) for (const c of lastTrace) console.log(`  ${c.from.toFixed(1).padStart(7)}–${(Number.isNaN(c.to) ? '…' : c.to.toFixed(1)).padStart(7)} ms ${c.command} ${c.files || ''} ${c.what}`);
    console.log(`scheduler run alone: ${(median(runs) / base).toFixed(2)}× the peer`);
    console.log(`ratio: ${ratio.toFixed(2)}× (target ≤ ${TARGET_RATIO}×), model requests on re-run: ${rerunRequests} (target 0) — ${ratio <= TARGET_RATIO && rerunRequests === 0 ? 'met' : 'NOT met'}`);
    figure('book analysis warm re-run', ratio, 'readFiles of its chapter and cache files, then writeFilesAtomic of the files it writes, one pass each', `<= ${TARGET_RATIO}`);
    if (rerunRequests !== 0) throw new Error(`the warm re-run sent ${rerunRequests} model requests`);
  } finally {
    await stop();
    await fake.close();
    rmSync(project, { recursive: true, force: true });
  }
}
