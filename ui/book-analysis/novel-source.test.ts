import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { pageScope } from '../lib/scope';
import { resetFileServiceForTests } from '../project/fs';
import { contentFingerprint, CONTENT_FINGERPRINT_LIMIT } from '../lib/content-fingerprint';
import { sha256Hex } from '../llm/sha256';
import { bookChapterFileText, sha256OfNormalisedText } from '../project/book-analysis/library';
import { cacheImportSource, newImportTask, saveImportTask, taskFolder, type ImportTask } from './import-tasks';
import { examineNovel, forgetPreparedSources, keepPreparedSource, PREPARED_SOURCE_CHARS, novelSourceWorkers, takePreparedSource } from './novel-source';
import { answerNovelSource, examineNovelSource, type NovelSourcePart } from './novel-source-work';
import { runImportTask } from './run-import';
import { splitNovelIntoChapters } from './split-chapters';
import { readFileAnswer } from './test-support/import-files';

const P = '/书/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  forgetPreparedSources();
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => pageScope.renew());

describe('the facts of a novel worked out off the main thread', () => {
  const long = `第1章 起\n${'灯下城'.repeat(CONTENT_FINGERPRINT_LIMIT / 2)}\n第2章 终\n${'a'.repeat(CONTENT_FINGERPRINT_LIMIT)}`;
  it.each([
    ['LF text', '第1章 雪夜\n林砚推门。\n第2章 城门\n阿九回头。'],
    ['Windows line ends and a byte-order mark', '\uFEFF序\r\n第1章 雪夜\r\n林砚推门。\r\n第2章 城门\r\n阿九。\r\n'],
    ['lone CR line ends', '第1章 雪夜\r林砚推门。\r第2章 城门\r阿九。'],
    ['a byte-order mark and LF line ends', '\uFEFF第1章 雪夜\n林砚推门。'],
    ['a byte-order mark inside, CR LF and a CR at the very end', '第1章 雪\uFEFF夜\r\n\r\r\n林砚。\r'],
    ['a lone surrogate and no heading', '没有章节\ud800的文本'],
    ['head and tail past the fingerprint limit', long],
  ])('%s: the same digests, fingerprint and chapters as the library computes', async (_name, text) => {
    const facts = await examineNovelSource(text, null);
    expect(facts.sha256).toBe(await sha256OfNormalisedText(text));
    expect(facts.textSha256).toBe(await sha256Hex(text));
    expect(facts.fingerprint).toBe(contentFingerprint(text));
    expect(facts.chapters).toEqual(splitNovelIntoChapters(text));
  });

  /** A worker that answers on a later turn, as a real one does, counting what it was sent. */
  function fakeWorkers(behave: (w: { onmessage: ((ev: MessageEvent) => void) | null; onerror: ((ev: ErrorEvent) => void) | null }, data: { id: number; part: NovelSourcePart; text: string; fileSize: number | null }) => void) {
    const made: Array<{ parts: string[] }> = [];
    novelSourceWorkers().make = () => {
      const seen = { parts: [] as string[] };
      made.push(seen);
      const w = {
        onmessage: null as ((ev: MessageEvent) => void) | null,
        onerror: null as ((ev: ErrorEvent) => void) | null,
        postMessage(data: { id: number; part: NovelSourcePart; text: string; fileSize: number | null }) {
          seen.parts.push(data.part);
          setTimeout(() => behave(w, data), 0);
        },
        terminate() {},
      };
      return w as unknown as Worker;
    };
    return made;
  }

  it('asks three workers side by side: for the chapters, the digests and the fingerprint', async () => {
    const made = fakeWorkers(async (w, d) => w.onmessage?.({ data: { id: d.id, ...(await answerNovelSource(d.part, d.text, d.fileSize)) } } as MessageEvent));
    const text = '第1章 雪夜\n林砚推门。';
    const facts = await examineNovel(text, new TextEncoder().encode(text).length);
    expect(made.map((m) => m.parts)).toEqual([['cut'], ['digest'], ['fingerprint']]);
    expect(facts).toMatchObject({ encoding: 'utf-8', notice: null, sha256: await sha256OfNormalisedText(text), fingerprint: contentFingerprint(text), chapters: splitNovelIntoChapters(text) });
  });

  it("a worker's refusal reaches the writer as its reason; a broken worker leaves the work to the page", async () => {
    fakeWorkers(async (w, d) => w.onmessage?.({ data: { id: d.id, ...(await answerNovelSource(d.part, d.text, d.fileSize)) } } as MessageEvent));
    const binary = '\u0000'.repeat(64);
    await expect(examineNovel(binary, 64)).rejects.toThrow(/空字符/);

    fakeWorkers((w) => w.onerror?.({ message: 'script failed to load' } as ErrorEvent));
    const text = '第1章 雪夜\n林砚推门。';
    await expect(examineNovel(text, null)).resolves.toMatchObject({ chapters: splitNovelIntoChapters(text) });
  });

  it('keeps prepared texts up to its ceiling, dropping the oldest first, and hands each out once', async () => {
    const facts = await examineNovelSource('第1章 雪夜\n一', null);
    const big = 'a'.repeat(PREPARED_SOURCE_CHARS / 2 + 1);
    keepPreparedSource('/a', big, facts);
    keepPreparedSource('/b', big, facts);
    expect(takePreparedSource('/a')).toBeNull();
    expect(takePreparedSource('/b')?.text).toBe(big);
    expect(takePreparedSource('/b')).toBeNull();
  });
});

describe('an import reads its novel once', () => {
  const NOVEL = Array.from({ length: 30 }, (_v, i) => `第${i + 1}章 雪夜${i + 1}\r\n　　林砚推开城门，回头看了 ${i + 1} 眼。\r\n`).join('');

  /** A chosen file of these bytes, read as the back end's `read_file` reads it. */
  async function chosen(bytes: Uint8Array): Promise<ImportTask> {
    bridge.put('/下载/长夜.txt', bytes);
    bridge.on('read_file', ({ path }) => {
      if (path === '/下载/长夜.txt') return readFileAnswer(bytes);
      const text = bridge.text(String(path));
      if (text === undefined) throw `File does not exist: '${String(path)}'`;
      return text;
    });
    const task = newImportTask(P, 'batch-1', { sourcePath: '/下载/长夜.txt', fileName: '长夜.txt' }, 1000);
    await saveImportTask(task);
    return task;
  }

  const splitting = (t: ImportTask): ImportTask => ({ ...t, finalTitle: '长夜', status: 'splitting', startedAt: 1 });

  it('read once, copied by the back end into the cache, the copy never read on the page', async () => {
    const task = await chosen(new TextEncoder().encode(NOVEL));
    const cached = await cacheImportSource(task);
    expect(cached.sourceSha256).toBe(await sha256OfNormalisedText(NOVEL));
    expect(bridge.commands('copy_file').map((c) => c.args.destination)).toEqual([`${taskFolder(P, task.id)}/source.txt`]);
    expect(bridge.commands('write_file_atomic').some((c) => c.args.path === cached.cachedSourcePath)).toBe(false);
    const result = await runImportTask(splitting(cached));
    expect(bridge.commands('read_file').map((c) => c.args.path)).toEqual(['/下载/长夜.txt']);
    expect(result.chapters).toHaveLength(30);
    expect(bridge.text(`${P}/book-analysis/${task.bookId}/chapters/ch-0030.md`)).toBe(bookChapterFileText(splitNovelIntoChapters(NOVEL)[29]));
    expect(bridge.text(`${P}/book-analysis/${task.bookId}/source.txt`)).toBe(NOVEL);
  });

  it('a file whose copy does not read as its text: the cache is the text as read, not read again by the run', async () => {
    // "第1章 雪夜" and so on in GBK bytes, which the fake back end's digests read as UTF-8, so
    // the byte copy does not read back as the text.
    const gbk = new Uint8Array([0xb5, 0xda, 0x31, 0xd5, 0xc2, 0x20, 0xd1, 0xa9, 0xd2, 0xb9, 0x0a, 0xc1, 0xd6, 0xd1, 0xe2]);
    const text = readFileAnswer(gbk);
    const task = await chosen(gbk);
    const cached = await cacheImportSource(task);
    expect(bridge.text(cached.cachedSourcePath)).toBe(text);
    await runImportTask(splitting(cached));
    expect(bridge.commands('read_file').map((c) => c.args.path)).toEqual(['/下载/长夜.txt']);
    expect(bridge.text(`${P}/book-analysis/${task.bookId}/source.txt`)).toBe(text);
  });

  it('a cache changed after caching is read and refused, though its text was kept', async () => {
    const task = await chosen(new TextEncoder().encode(NOVEL));
    const cached = await cacheImportSource(task);
    bridge.put(cached.cachedSourcePath, `${NOVEL}多了一句`);
    await expect(runImportTask(splitting(cached))).rejects.toThrow('缓存源文件校验失败：文件内容与任务记录不一致');
    expect(bridge.exists(`${P}/book-analysis/library.json`)).toBe(false);
  });

  it('a refused file leaves no copy in the cache', async () => {
    const task = await chosen(new Uint8Array(64));
    await expect(cacheImportSource(task)).rejects.toThrow(/空字符/);
    expect(bridge.exists(`${taskFolder(P, task.id)}/source.txt`)).toBe(false);
  });
});
