import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { parseFrontmatter } from '../lib/frontmatter';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import type { IngestConversationPort } from '../project/workspace-services';
import { EMBEDDED_IMAGES_MARKER, buildEmbeddedImagesSection, injectImagesIntoSourceSummary, loadImageCaptions, withoutPictureBlocks, type SavedOfficeImage } from './embedded-images';
import { parseIngestFileBlocks, safeIngestPath } from './ingest-blocks';
import { executeIngestWrites } from './ingest-writes';
import { loadSourceIngestQueue, pauseSourceIngestQueue, sourceIngestQueueLoaded } from './source-ingest-queue';

const answer: { tokens: string[]; error?: string } = { tokens: [] };
vi.mock('../llm/llm-client', () => ({
  streamChat: vi.fn(async (_c: unknown, _m: unknown, cb: { onToken: (t: string) => void; onError: (e: Error) => void; onDone: () => void }) => {
    for (const t of answer.tokens) cb.onToken(t);
    if (answer.error) cb.onError(new Error(answer.error));
    else cb.onDone();
  }),
}));

const P = '/书/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  useWikiStore.setState({ ...initialWikiState() });
  answer.tokens = [];
  answer.error = undefined;
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});

function port(): IngestConversationPort & { log: string[] } {
  const log: string[] = [];
  return {
    log,
    messages: [{ role: 'user', content: '谈谈这份设定' }, { role: 'system', content: 'x' }],
    ingestSource: null,
    addMessage: (role, content) => void log.push(`${role}:${content}`),
    startStreaming: () => void log.push('start'),
    appendStreamToken: (t) => void log.push(`token:${t}`),
    finalizeStream: (t) => void log.push(`final:${t}`),
  };
}

describe('knowledge file blocks', () => {
  it('reads blocks with and without spaces around the path, content as it stands', () => {
    expect(parseIngestFileBlocks('前言\n---FILE: wiki/a.md---\n# A\n\n---END FILE---\n---FILE:wiki/b.md ---\nB\n---END FILE---')).toEqual([
      { path: 'wiki/a.md', content: '# A\n\n' },
      { path: 'wiki/b.md', content: 'B\n' },
    ]);
  });

  it.each([
    ['wiki/sources/a.md', 'wiki/sources/a.md'],
    ['wiki\\entities\\张三.md', 'wiki/entities/张三.md'],
    ['/etc/passwd', null],
    ['\\\\server\\share\\x.md', null],
    ['C:\\x.md', null],
    ['C:x.md', null],
    ['../x.md', null],
    ['wiki/../../x.md', null],
    ['wiki\\..\\..\\x', null],
    ['.kavi/app.json', null],
    ['chapters/x.md', null],
    ['wiki', null],
    ['wiki/a\0.md', null],
  ])('%j → %j', (path, safe) => {
    expect(safeIngestPath(path)).toBe(safe);
  });
});

describe('executeIngestWrites', () => {
  it('appends the log entry, replaces other pages, refuses hostile paths and reports to the conversation that asked', async () => {
    bridge.put(`${P}/wiki/log.md`, '# 日志\n旧条目');
    bridge.put(`${P}/wiki/sources/a.md`, '旧页');
    bridge.put(`${P}/wiki/schema.md`, '规则');
    answer.tokens = ['---FILE: wiki/log.md---\n  新条目  \n---END FILE---\n', '---FILE: wiki/sources/a.md---\n新页\n---END FILE---\n---FILE: wiki\\..\\..\\x---\nevil\n---END FILE---'];
    const conversation = port();
    const written = await executeIngestWrites(P, { provider: 'openai', model: 'm' } as never, conversation);
    expect(written).toEqual([`${P}/wiki/log.md`, `${P}/wiki/sources/a.md`]);
    expect(bridge.text(`${P}/wiki/log.md`)).toBe('# 日志\n旧条目\n\n新条目');
    expect(bridge.text(`${P}/wiki/sources/a.md`)).toBe('新页\n');
    expect(bridge.exists('/书/x')).toBe(false);
    expect(conversation.log[0]).toMatch(/^user:Based on our discussion/);
    expect(conversation.log[0]).toContain('## Wiki Schema\n规则');
    expect(conversation.log.at(-1)).toBe(`system:已写入知识库文件：\n- ${P}/wiki/log.md\n- ${P}/wiki/sources/a.md`);
  });

  it('an answer without blocks writes nothing and says so; a model error still ends the answer', async () => {
    answer.tokens = ['我不确定。'];
    answer.error = '额度不足';
    const conversation = port();
    expect(await executeIngestWrites(P, {} as never, conversation)).toEqual([]);
    expect(conversation.log.slice(-2)).toEqual(['final:Error generating wiki files: 额度不足', 'system:未写入任何文件。LLM 响应中未包含有效的文件块。']);
  });
});

describe('pictures on the source summary page', () => {
  const images: SavedOfficeImage[] = [
    { index: 0, page: 10, relPath: 'media/deck/img-0.png', absPath: '/a', sha256: 'h0' },
    { index: 1, page: null, relPath: 'media/deck/img-1.png', absPath: '/b' },
    { index: 2, page: 2, relPath: 'media/deck/img-2.png', absPath: '/c', sha256: 'h2' },
  ];

  it('groups by page with the document last and cleans captions', () => {
    const section = buildEmbeddedImagesSection(images, new Map([['h2', ' 地图\n[北境] ']]));
    expect(section).toBe('\n\n## Embedded Images\n\n### Page 2\n\n![地图 [北境)](media/deck/img-2.png)\n\n### Page 10\n\n![](media/deck/img-0.png)\n\n### Document\n\n![](media/deck/img-1.png)\n');
  });

  it('running twice keeps one picture list; a missing page becomes a stub whose title stays one line', async () => {
    await injectImagesIntoSourceSummary(P, '设定\n集.pptx', images, () => '2026-01-02');
    const target = `${P}/wiki/sources/设定\n集.md`;
    const first = bridge.text(target)!;
    expect(parseFrontmatter(first).frontmatter).toMatchObject({ type: 'source', title: 'Source: 设定\n集.pptx', created: '2026-01-02' });
    await injectImagesIntoSourceSummary(P, '设定\n集.pptx', images.slice(0, 1), () => '2026-01-02');
    const second = bridge.text(target)!;
    expect(second.split('## Embedded Images')).toHaveLength(2);
    expect(second).toContain('img-0.png');
    expect(second).not.toContain('img-2.png');
  });

  it.each([
    ['text after the list', '要点一\n\nM\nold\nM\n后来补写的一段\n', '要点一\n\n后来补写的一段\n'],
    ['the list at the end', '要点一\n\nM\nold\nM\n', '要点一'],
    ['the list first', 'M\nold\nM\n\n正文', '正文'],
    ['two lists', '甲\n\nM\na\nM\n乙\n\nM\nb\nM\n', '甲\n\n乙'],
    ['no list', '甲\n乙', '甲\n乙'],
  ])('an earlier picture list goes without joining the writer\'s lines: %s', (_name, page, kept) => {
    const M = EMBEDDED_IMAGES_MARKER;
    expect(withoutPictureBlocks(page.replaceAll('M\n', `${M}\n`).replace(/M$/, M))).toBe(kept);
  });

  it('reads captions only from an object, and a damaged cache as none', async () => {
    bridge.put(`${P}/.kavi/image-caption-cache.json`, JSON.stringify({ h1: { caption: '城门', model: 'x' }, h2: { note: 1 } }));
    expect([...(await loadImageCaptions(P))]).toEqual([['h1', '城门']]);
    bridge.put(`${P}/.kavi/image-caption-cache.json`, '[1,2]');
    expect((await loadImageCaptions(P)).size).toBe(0);
    bridge.put(`${P}/.kavi/image-caption-cache.json`, '{');
    expect((await loadImageCaptions(P)).size).toBe(0);
  });
});

describe('the source-ingest queue on leaving the project', () => {
  it('returns at once without a queue, and otherwise stops the work and keeps the unfinished items', async () => {
    await pauseSourceIngestQueue();
    expect(bridge.count('write_file_atomic')).toBe(0);
    const { controller } = loadSourceIngestQueue('p', P, [
      { id: '1', sourcePath: '/a.docx', status: 'done' },
      { id: '2', sourcePath: '/b.docx', status: 'processing' },
      { id: '3', sourcePath: '/c.docx', status: 'pending' },
    ]);
    await pauseSourceIngestQueue();
    expect(controller.signal.aborted).toBe(true);
    expect(sourceIngestQueueLoaded()).toBe(false);
    expect(JSON.parse(bridge.text(`${P}/.kavi/ingest-queue.json`)!).map((i: { id: string; status: string }) => [i.id, i.status])).toEqual([
      ['2', 'pending'],
      ['3', 'pending'],
    ]);
  });
});
