import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { catalogueRowFacts } from '../../project/test-support/fake-files';
import { writeFileAtomic } from '../../project/fs';
import { useWikiStore } from '../../project/wiki-store';
import { clearSearchCache } from '../../memory/search';
import { estimateTokens } from '../../llm/fit-messages';
import { ContextHubController, disposeAllContextHubs, getContextHub, initializeProjectContextCache, LOADED_AHEAD_CHARS, LoadedAhead, preparedAhead, readContextHubSnapshotRef, type ContextHubPrepareRequest } from './context-hub';
import { compressText } from './compose';
import { SourceRegistry } from './source-registry';

const P = '/books/长夜';
const CACHE = `${P}/.kavi/context-cache/v2`;
let bridge: FakeBridge;
let hub: ContextHubController;

const request = (over: Partial<ContextHubPrepareRequest> = {}): ContextHubPrepareRequest => ({
  projectPath: P,
  surface: 'ai-chat',
  sessionId: 's1',
  task: '请写第3章',
  intent: 'write_chapter',
  ...over,
});

function fixture(): void {
  bridge.put(`${P}/soul.md`, '# 灵魂\n克制、冷峻的叙事。');
  bridge.put(`${P}/wiki/canon.md`, '# canon 正史规则\n规则一：死者不能复生。');
  bridge.put(`${P}/wiki/outlines/章纲/第3章.md`, '# 第3章：夜袭\n当前状态：已确认\n林砚夜探山门');
  bridge.put(`${P}/wiki/chapters/第2章-入山.md`, '---\nchapter_number: 2\n---\n林砚进山，遇见守门老人。');
}

beforeEach(() => {
  bridge = new FakeBridge();
  bridge.catalogueFacts = catalogueRowFacts;
  setTransport(bridge);
  bridge.on('get_file_md5', (a) => {
    const text = bridge.text(String(a.path));
    if (text === undefined) throw `No such file: ${String(a.path)}`;
    return createHash('md5').update(text).digest('hex');
  });
  bridge.mkdirs(P);
  clearSearchCache();
  useWikiStore.setState({ novelMode: true });
  fixture();
  hub = new ContextHubController(P);
});

afterEach(() => {
  hub.dispose();
  disposeAllContextHubs();
  vi.useRealTimers();
});

/** The file versions the manifest on disk was written with, from the file it names. */
function savedVersions(): Record<string, { revision: number; hash: string }> {
  const manifest = JSON.parse(bridge.text(`${CACHE}/manifest.json`)!);
  return JSON.parse(bridge.text(`${CACHE}/${manifest.sourcesFile}`)!).sources;
}

const statusOf = (items: Array<{ sourceName: string; status: string }>, name: string) => items.find((i) => i.sourceName === name)?.status;

describe('prepare', () => {
  it('answers null for review and lint turns without touching the cache', async () => {
    expect(await hub.prepare(request({ intent: 'review' }))).toBeNull();
    expect(await hub.prepare(request({ intent: 'lint' }))).toBeNull();
    expect(bridge.calls).toEqual([]);
  });

  it('takes every non-empty source from the cache on an unchanged second turn', async () => {
    const first = (await hub.prepare(request()))!;
    expect(first.stats.stablePrefixStatus).toBe('updated');
    expect(first.stableCore).toContain('### 作品灵魂');
    expect(first.dynamicContext).toContain('林砚夜探山门');
    const loaded = first.cacheItems.filter((i) => i.status === 'reloaded' && i.key.startsWith('data-source:')).map((i) => i.sourceName);
    expect(loaded).toEqual(expect.arrayContaining(['soulDoc', 'canonRules', 'chapterOutline', 'recentChapterContents']));

    const second = (await hub.prepare(request()))!;
    expect(second.stats.stablePrefixStatus).toBe('unchanged');
    const hits = second.cacheItems.filter((i) => i.status === 'cache_hit' && i.key.startsWith('data-source:')).map((i) => i.sourceName);
    expect(hits.sort()).toEqual(loaded.sort());
    expect(second.stats.reloaded).toBe(0);
    expect(second.stats.cacheHits).toBe(loaded.length);
    expect(second.stableCore).toBe(first.stableCore);
    expect(second.dynamicContext).toBe(first.dynamicContext);
  });

  it('reloads the canon rules and rewrites the stable bundle after wiki/canon.md changes, but not after a chapter edit', async () => {
    await hub.prepare(request());
    const bundle = () => JSON.parse(bridge.text(`${CACHE}/stable-bundles/ai-chat.json`)!);
    const stampBefore = bundle().dependencyStamp.fingerprint;

    await writeFileAtomic(`${P}/wiki/chapters/第2章-入山.md`, '---\nchapter_number: 2\n---\n林砚进山，遇见守门老人，老人赠他一盏灯。');
    const afterChapter = (await hub.prepare(request()))!;
    expect(afterChapter.stats.stablePrefixStatus).toBe('unchanged');
    expect(bundle().dependencyStamp.fingerprint).toBe(stampBefore);
    expect(statusOf(afterChapter.cacheItems, 'recentChapterContents')).toBe('reloaded');
    expect(statusOf(afterChapter.cacheItems, 'soulDoc')).toBe('cache_hit');

    await writeFileAtomic(`${P}/wiki/canon.md`, '# canon 正史规则\n规则一：死者不能复生。\n规则二：灵力不可外借。');
    const afterCanon = (await hub.prepare(request()))!;
    expect(statusOf(afterCanon.cacheItems, 'canonRules')).toBe('reloaded');
    expect(afterCanon.stats.stablePrefixStatus).toBe('updated');
    expect(bundle().dependencyStamp.fingerprint).not.toBe(stampBefore);
    expect(bundle().text).toContain('灵力不可外借');
  });

  it('rebuilds 本节速记 once the tracking documents it reads change', async () => {
    const states = (status: string) => `# 角色状态快照\n\n## 林砚\n- **当前位置**：山门\n- **状态**：${status}\n`;
    bridge.put(`${P}/wiki/tracking/角色状态.md`, states('正常'));
    const ask = request({ task: '请写第3章\n出场角色：林砚' });
    const first = (await hub.prepare(ask))!;
    expect(first.dynamicContext).toContain('**林砚** 正常');
    await writeFileAtomic(`${P}/wiki/tracking/角色状态.md`, states('重伤'));
    const second = (await hub.prepare(ask))!;
    expect(statusOf(second.cacheItems, 'sectionBriefing')).toBe('reloaded');
    expect(second.dynamicContext).toContain('**林砚** 重伤');
  });

  it('shares one run between equal requests', async () => {
    const [a, b] = await Promise.all([hub.prepare(request()), hub.prepare(request())]);
    expect(a).toBe(b);
  });

  it('fits the stable core into 40 % of a 4,000-token budget by compressing the soul', async () => {
    bridge.put(`${P}/soul.md`, '魂'.repeat(3000));
    const result = (await hub.prepare(request({ tokenBudget: 4000 })))!;
    expect(estimateTokens(result.stableCore)).toBeLessThanOrEqual(1600);
    expect(result.stats.budgetTokens).toBe(4000);
    expect(result.stats.fragmentTraces.find((f) => f.title === '作品灵魂')?.disposition).toBe('truncated');
    expect(result.stableCore).toContain('[内容已按上下文预算压缩]');
    expect(result.dynamicContext).toContain('### 本轮任务');
  });

  it('reuses a session summary only while the project is unchanged', async () => {
    const first = (await hub.prepare(request()))!;
    const summary = { text: '之前聊过夜袭的安排', dependencyFingerprint: first.dependencyStamp.fingerprint };
    const same = (await hub.prepare(request({ existingSummary: summary })))!;
    expect(same.sessionSummary).toBe('之前聊过夜袭的安排');
    expect(same.warnings).toEqual([]);
    const stale = (await hub.prepare(request({ existingSummary: { ...summary, dependencyFingerprint: 'old' } })))!;
    expect(stale.sessionSummary).toBe('');
    expect(stale.warnings).toEqual(['项目资料已更新，本轮未使用旧会话摘要。']);
  });

  it('reads project files through its cache and refuses others', async () => {
    expect(await hub.readFile(`${P}/soul.md`)).toContain('克制');
    await expect(hub.readFile('/etc/passwd')).rejects.toThrow('拒绝读取项目以外的文件');
    await expect(hub.readFile(`${P}/../other/soul.md`)).rejects.toThrow('拒绝读取项目以外的文件');
  });

  it('answers null once disposed', async () => {
    hub.dispose();
    expect(await hub.prepare(request())).toBeNull();
  });
});

describe('warming', () => {
  const digests = () => vi.spyOn(SourceRegistry.prototype as unknown as { digest: (t: string) => string }, 'digest');
  const shape = (r: Awaited<ReturnType<ContextHubController['prepare']>>) => ({
    stableCore: r!.stableCore,
    dynamicContext: r!.dynamicContext,
    stamp: r!.dependencyStamp,
    // The sources trace as their loads end, in no fixed order.
    items: r!.cacheItems.map((i) => [i.key, i.status, i.dependencyStamp.fingerprint, i.dependencyPaths]).sort((a, b) => String(a[0]).localeCompare(String(b[0]))),
  });

  it("makes every stamp the first turn asks for, which then hashes nothing and answers as a cold turn does", async () => {
    const cold = shape(await hub.prepare(request()));
    hub.dispose();
    bridge = new FakeBridge();
    bridge.catalogueFacts = catalogueRowFacts;
    setTransport(bridge);
    bridge.on('get_file_md5', (a) => createHash('md5').update(bridge.text(String(a.path))!).digest('hex'));
    bridge.mkdirs(P);
    fixture();
    hub = new ContextHubController(P);
    await hub.warm();
    const spy = digests();
    const warm = shape(await hub.prepare(request()));
    expect(spy).not.toHaveBeenCalled();
    spy.mockRestore();
    expect(warm).toEqual(cold);
  });

  it('a file changed after the warm-up is in the turn, its stamps made again', async () => {
    await hub.warm();
    bridge.put(`${P}/wiki/canon.md`, '# canon 正史规则\n规则二：夜里不点灯。');
    const spy = digests();
    const after = (await hub.prepare(request()))!;
    expect(spy).toHaveBeenCalled();
    spy.mockRestore();
    expect(after.stableCore).toContain('夜里不点灯');
  });

  it("leaves the versions it finds to the next turn's manifest write, which a new session starts from", async () => {
    await hub.prepare(request());
    bridge.put(`${P}/wiki/canon.md`, '# canon 正史规则\n规则二：夜里不点灯。');
    bridge.calls = [];
    await hub.warm();
    expect(bridge.commands('get_file_md5').map((c) => c.args.path)).toEqual([`${P}/wiki/canon.md`]);
    const manifestWrites = () => bridge.commands('write_file_atomic').filter((c) => String(c.args.path).endsWith('/manifest.json'));
    expect(manifestWrites()).toEqual([]);
    await hub.prepare(request({ task: '请写第4章' }));
    expect(manifestWrites().length).toBeGreaterThan(0);
    hub.dispose();
    hub = new ContextHubController(P);
    bridge.calls = [];
    await hub.warm();
    // The changed page's version was saved with the turn: nothing is hashed again.
    expect(bridge.commands('get_file_md5')).toEqual([]);
  });

  it('does nothing once disposed', async () => {
    hub.dispose();
    bridge.calls = [];
    await hub.warm();
    expect(bridge.calls).toEqual([]);
  });
});

/** The project files a turn read (listings and the Hub's own cache left out). */
const projectReads = () =>
  bridge.calls
    .filter((c) => ['read_file', 'read_files', 'file_exists', 'get_file_md5'].includes(c.command))
    .flatMap((c) => (Array.isArray(c.args.paths) ? (c.args.paths as string[]) : [String(c.args.path)]))
    .filter((path) => !path.startsWith(CACHE));

describe('sources loaded ahead of the turn', () => {
  it('reads nothing again on an unchanged second turn, not even what the novel does not have', async () => {
    // No soul, framework binding, cognition or feedback files: sources that load empty, which are never stored.
    bridge.files.delete(`${P}/soul.md`);
    const first = (await hub.prepare(request()))!;
    expect(statusOf(first.cacheItems, 'soulDoc')).toBe('empty');
    expect(projectReads()).toContain(`${P}/soul.md`);
    bridge.calls = [];
    const second = (await hub.prepare(request()))!;
    expect(projectReads()).toEqual([]);
    expect(statusOf(second.cacheItems, 'soulDoc')).toBe('empty');
    expect(second.dynamicContext).toBe(first.dynamicContext);
  });

  it('reads again a source found empty once the page writes a file it reads, or a page of the novel moves', async () => {
    bridge.files.delete(`${P}/soul.md`);
    await hub.prepare(request());
    await writeFileAtomic(`${P}/soul.md`, '# 灵魂\n写给夜行人的故事。');
    const afterWrite = (await hub.prepare(request()))!;
    expect(afterWrite.stableCore).toContain('写给夜行人的故事');

    // A page the stamps do not cover (a style page), written by the page: its source is read again.
    await writeFileAtomic(`${P}/wiki/写作风格.md`, '# 写作风格\n短句，少形容词。');
    const afterStyle = (await hub.prepare(request()))!;
    expect(afterStyle.stableCore).toContain('短句，少形容词');
  });

  it('a warm-up loads the sources the text does not change, which the turn then takes unread and stores as its own', async () => {
    const cold = (await new ContextHubController(P).prepare(request()))!;
    bridge.files.clear();
    bridge.dirs.clear();
    bridge.mkdirs(P);
    fixture();
    await hub.warm(3);
    expect(hub.loadedAhead).toBeGreaterThan(0);
    bridge.calls = [];
    const turn = (await hub.prepare(request()))!;
    const read = projectReads();
    // What only those sources read (the turn's own sources read the pages they find and the chapter's outline).
    for (const path of [`${P}/soul.md`, `${P}/.novel/cognition-state.json`, `${P}/.kavi/simulations/bindings/active-binding.json`]) expect(read).not.toContain(path);
    expect(turn.stableCore).toBe(cold.stableCore);
    expect(turn.dynamicContext).toBe(cold.dynamicContext);
    // Stored by the turn, as a cold turn stores them: the next session finds them.
    expect(statusOf(turn.cacheItems, 'soulDoc')).toBe('reloaded');
    const again = new ContextHubController(P);
    expect(statusOf((await again.prepare(request()))!.cacheItems, 'soulDoc')).toBe('cache_hit');
    again.dispose();
  });

  it('a turn that begins while the warm-up is loading takes what it finds instead of reading the same files beside it', async () => {
    await hub.initialize();
    bridge.holdCommands.add('read_file');
    const warming = hub.warm(3);
    const soulReads = () => bridge.commands('read_file').filter((c) => c.args.path === `${P}/soul.md`).length;
    for (let i = 0; i < 200 && soulReads() === 0; i++) await new Promise((r) => setTimeout(r, 0));
    expect(soulReads()).toBe(1);
    const turn = hub.prepare(request());
    await new Promise((r) => setTimeout(r, 0));
    bridge.holdCommands.delete('read_file');
    bridge.release();
    const [result] = await Promise.all([turn, warming]);
    expect(soulReads()).toBe(1);
    expect(result!.stableCore).toContain('克制、冷峻的叙事');
  });

  it('a chapter edited after the warm-up, just before the send, is what the turn sends', async () => {
    await hub.warm(3);
    await writeFileAtomic(`${P}/wiki/chapters/第2章-入山.md`, '---\nchapter_number: 2\n---\n林砚进山，守门老人把灯吹灭了。');
    const turn = (await hub.prepare(request({ maxContextSize: 400_000 })))!;
    expect(statusOf(turn.cacheItems, 'fallbackPreviousEnding')).not.toBe('cache_hit');
    expect(JSON.stringify(turn.contextPack)).toContain('守门老人把灯吹灭了');
    expect(JSON.stringify(turn.contextPack)).not.toContain('遇见守门老人');
  });

  it('leaves to the turn every source whose value depends on its text, reads chapters or searches pages', () => {
    for (const name of ['searchResults', 'graphSearchResults', 'bookAnalysisReferences', 'sectionBriefing', 'writingStyle']) expect(preparedAhead(name)).toBe(false);
    // Nor what reads the chapters or searches the pages (the keyword index) while the chat is merely open.
    for (const name of ['recentChapterContents', 'fallbackRecentSummaries', 'fallbackPreviousEnding', 'revisionFeedback', 'canonRules', 'relatedSettings', 'fallbackCharacterStates']) expect(preparedAhead(name)).toBe(false);
    for (const name of ['soulDoc', 'outline', 'chapterOutline', 'storyFrameworkBinding', 'cognitionText']) expect(preparedAhead(name)).toBe(true);
  });

  it.each([
    ['a value found before a change that came during its load', (a: LoadedAhead) => {
      const since = a.now();
      a.moved();
      return a.note('k', 'f', null, since, '值');
    }],
    ['a value beyond what is kept in all', (a: LoadedAhead) => a.note('k', 'f', null, a.now(), 'x'.repeat(LOADED_AHEAD_CHARS + 1))],
  ])('keeps no %s', (_case, note) => {
    const ahead = new LoadedAhead();
    expect(note(ahead)).toBe(false);
    expect(ahead.get('k', 'f', null)).toBeNull();
  });

  it('answers a kept value only under its stamp and its catalogue state', () => {
    const ahead = new LoadedAhead();
    const pages = [{ rel: 'wiki/a.md', size: 1, mtimeMs: 1 }];
    expect(ahead.note('k', 'f', pages, ahead.now(), '值')).toBe(true);
    expect(ahead.get('k', 'f', pages)).toEqual({ value: '值' });
    expect(ahead.get('k', 'g', pages)).toBeNull();
    expect(ahead.get('k', 'f', [...pages])).toBeNull();
    ahead.moved();
    expect(ahead.get('k', 'f', pages)).toBeNull();
  });
});

describe('storage', () => {
  it('resets a manifest larger than 32 MiB when it opens', async () => {
    // Valid JSON, only too large: the size alone sends it away.
    bridge.put(`${CACHE}/manifest.json`, JSON.stringify({ schemaVersion: 2, sources: {}, artifacts: {} }) + ' '.repeat(33 * 1024 * 1024));
    bridge.put(`${CACHE}/artifacts/stale.json`, '{}');
    await hub.initialize();
    expect(bridge.exists(`${CACHE}/artifacts/stale.json`)).toBe(false);
    expect(bridge.commands('delete_file').map((c) => c.args.path)).toContain(CACHE);
    expect(bridge.exists(`${CACHE}/snapshots/ai-outline`)).toBe(true);
  });

  describe('the file versions beside the manifest', () => {
    const hitsOfNewSession = async () => {
      const again = new ContextHubController(P);
      const stats = (await again.prepare(request()))!.stats;
      again.dispose();
      return stats.cacheHits;
    };

    it('reads a manifest that holds its versions itself, and writes them apart with its next write', async () => {
      await hub.prepare(request());
      const manifest = JSON.parse(bridge.text(`${CACHE}/manifest.json`)!);
      const versions = savedVersions();
      bridge.files.delete(`${CACHE}/${manifest.sourcesFile}`);
      bridge.put(`${CACHE}/manifest.json`, JSON.stringify({ schemaVersion: 2, sources: versions, artifacts: manifest.artifacts }));
      const again = new ContextHubController(P);
      bridge.calls = [];
      const result = (await again.prepare(request({ task: '请写第4章' })))!;
      // Nothing hashed again: the versions were read from the manifest.
      expect(bridge.count('get_file_md5')).toBe(0);
      expect(result.stats.cacheHits).toBeGreaterThan(0);
      again.dispose();
      const rewritten = JSON.parse(bridge.text(`${CACHE}/manifest.json`)!);
      expect(rewritten.sources).toBeUndefined();
      expect(savedVersions()).toEqual(versions);
    });

    it.each([
      ['its versions file gone', (file: string) => bridge.files.delete(`${CACHE}/${file}`)],
      ['its versions file damaged', (file: string) => bridge.put(`${CACHE}/${file}`, '{"schemaVersion":2,"sour')],
      ['its versions file of another shape', (file: string) => bridge.put(`${CACHE}/${file}`, JSON.stringify({ schemaVersion: 2, sources: [] }))],
    ])('starts afresh from a manifest with %s: no value it names is taken', async (_case, spoil) => {
      await hub.prepare(request());
      spoil(JSON.parse(bridge.text(`${CACHE}/manifest.json`)!).sourcesFile);
      expect(await hitsOfNewSession()).toBe(0);
    });

    it('keeps the versions a manifest was written with when the next manifest write fails', async () => {
      await hub.prepare(request());
      const before = bridge.text(`${CACHE}/manifest.json`)!;
      await writeFileAtomic(`${P}/wiki/canon.md`, '# canon 正史规则\n规则二：夜里不点灯。');
      bridge.failWhen('write_file_atomic', (a) => (String(a.path).endsWith('/manifest.json') ? '磁盘已满' : null));
      await hub.prepare(request()).catch(() => null);
      bridge.clearFailures();
      // The manifest on disk is the one before, its versions file still there; none other is left.
      expect(bridge.text(`${CACHE}/manifest.json`)).toBe(before);
      expect([...bridge.files.keys()].filter((p) => p.includes('/sources-'))).toEqual([`${CACHE}/${JSON.parse(before).sourcesFile}`]);
      expect(await hitsOfNewSession()).toBeGreaterThan(0);
    });

    it('deletes, when it opens, a versions file no manifest names', async () => {
      await hub.prepare(request());
      bridge.put(`${CACHE}/sources-left-1.json`, JSON.stringify({ schemaVersion: 2, sources: {} }));
      const again = new ContextHubController(P);
      await again.initialize();
      again.dispose();
      expect(bridge.exists(`${CACHE}/sources-left-1.json`)).toBe(false);
      expect(bridge.exists(`${CACHE}/${JSON.parse(bridge.text(`${CACHE}/manifest.json`)!).sourcesFile}`)).toBe(true);
    });
  });

  it('opens a cache that is all there with one listing and the manifest and its versions read at once, making no folder again', async () => {
    await hub.prepare(request());
    bridge.calls = [];
    const again = new ContextHubController(P);
    await again.initialize();
    expect(bridge.calls.map((c) => c.command)).toEqual(['list_directory', 'read_file', 'read_file']);
    // The manifest it read is the one the first hub wrote: the values it names are hits.
    expect((await again.prepare(request()))!.stats.cacheHits).toBeGreaterThan(0);
    again.dispose();
  });

  it.each([
    ['no cache folder yet', [CACHE], ['artifacts', 'stable-bundles', 'snapshots/ai-chat', 'snapshots/ai-outline']],
    ['one surface folder gone', [`${CACHE}/snapshots/ai-outline`], ['snapshots/ai-outline']],
    ['the snapshots folder gone', [`${CACHE}/snapshots`], ['snapshots/ai-chat', 'snapshots/ai-outline']],
    ['two folders gone', [`${CACHE}/stable-bundles`, `${CACHE}/snapshots/ai-chat`], ['stable-bundles', 'snapshots/ai-chat']],
  ])('makes only the folders that are missing when it opens: %s', async (_case, gone, expected) => {
    await hub.prepare(request());
    for (const path of gone) await bridge.invoke('delete_file', { path });
    bridge.calls = [];
    const again = new ContextHubController(P);
    await again.initialize();
    for (const rel of ['artifacts', 'stable-bundles', 'snapshots/ai-chat', 'snapshots/ai-outline']) expect(bridge.dirs.has(`${CACHE}/${rel}`)).toBe(true);
    const made = bridge.commands('create_directory').map((c) => String(c.args.path).slice(CACHE.length + 1));
    expect(made.sort()).toEqual([...expected].sort());
    again.dispose();
  });

  it('deletes artifact files no manifest entry names', async () => {
    await hub.prepare(request());
    bridge.put(`${CACHE}/artifacts/orphan.json`, '{}');
    const again = new ContextHubController(P);
    await again.initialize();
    expect(bridge.exists(`${CACHE}/artifacts/orphan.json`)).toBe(false);
    const manifest = JSON.parse(bridge.text(`${CACHE}/manifest.json`)!);
    expect(Object.keys(manifest.artifacts).length).toBeGreaterThan(0);
    for (const a of Object.values(manifest.artifacts) as Array<{ path: string }>) expect(bridge.exists(`${CACHE}/${a.path}`)).toBe(true);
    again.dispose();
  });

  it('keeps a 30-second-old snapshot outside the keep list and prunes a two-minute-old one', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2030-01-01T00:00:00Z'));
    const result = (await hub.prepare(request()))!;
    const old = await hub.saveSnapshot('m-old', result);
    vi.setSystemTime(new Date('2030-01-01T00:01:30Z'));
    const recent = await hub.saveSnapshot('m-recent', result);
    const kept = await hub.saveSnapshot('m-kept', { ...result });
    vi.setSystemTime(new Date('2030-01-01T00:02:00Z'));
    await hub.pruneSnapshots('ai-chat', ['m-kept']);
    expect(await hub.readSnapshot(old)).toBeNull();
    expect((await hub.readSnapshot(recent))?.dynamicContext).toBe(result.dynamicContext);
    expect(await hub.readSnapshot(kept)).not.toBeNull();
    expect(await hub.readSnapshot({ ...recent, createdAt: recent.createdAt + 1 })).toBeNull();
  });
});

describe('project lifetime', () => {
  it('opens the cache, removes the old cache folder and forgets hubs on reset', async () => {
    bridge.put(`${P}/.kavi/context-cache/v1/old.json`, '{}');
    await initializeProjectContextCache(P);
    await vi.waitFor(() => expect(bridge.exists(`${P}/.kavi/context-cache/v1`)).toBe(false));
    expect(bridge.exists(`${CACHE}/artifacts`)).toBe(true);
    const first = getContextHub(`${P}/`);
    expect(getContextHub(P)).toBe(first);
    disposeAllContextHubs();
    expect(await first.prepare(request())).toBeNull();
    expect(getContextHub(P)).not.toBe(first);
  });
});

describe('snapshot references', () => {
  const stats = { cacheHits: 1, reloaded: 2, empty: 0, fallbackUsed: 0, readFailed: 0, writeFailed: 0, stableTokens: 10, summaryTokens: 0, dynamicTokens: 20, candidateTokens: 40, estimatedSavedTokens: 10, estimatedSavedPercent: 25, expanded: false, providerCacheEnabled: true };

  it.each([
    ['a valid reference', { id: 'm1', surface: 'ai-chat', createdAt: 5, stats }, true],
    ['an unknown surface', { id: 'm1', surface: 'ai-review', createdAt: 5, stats }, false],
    ['a missing count', { id: 'm1', surface: 'ai-chat', createdAt: 5, stats: { ...stats, cacheHits: undefined } }, false],
    ['a text time', { id: 'm1', surface: 'ai-outline', createdAt: '5', stats }, false],
  ])('reads %s', (_n, value, ok) => expect(readContextHubSnapshotRef(value) !== null).toBe(ok));

  it('drops invalid diagnostics and inconsistent cacheable counts but keeps the record', () => {
    const ref = readContextHubSnapshotRef({
      id: 'm1',
      surface: 'ai-chat',
      createdAt: 5,
      stats: { ...stats, cacheableLoaded: 2, cacheableHits: 3, requestDiagnostics: { requestCount: -1 } },
    })!;
    expect(ref.stats).not.toHaveProperty('cacheableHits');
    expect(ref.stats).not.toHaveProperty('requestDiagnostics');
    const kept = readContextHubSnapshotRef({ id: 'm1', surface: 'ai-chat', createdAt: 5, stats: { ...stats, cacheableLoaded: 3, cacheableHits: 2, requestDiagnostics: { requestCount: 2, providerUsageAvailable: true, usageScope: 'other', requests: [{}] } } })!;
    expect(kept.stats.requestDiagnostics).toEqual({ requestCount: 2, providerUsageAvailable: true, requests: [] });
    expect(kept.stats.cacheableHits).toBe(2);
  });
});

describe('compression', () => {
  it.each([
    ['short', 10, 'short'],
    ['abcdefghijklmnopqrstuvwxyz', 12, 'abcdefghijkl'],
  ])('%s to %i', (text, n, want) => expect(compressText(text, n)).toBe(want));

  it('keeps 60 % of the room at the head and ends on the tail', () => {
    const out = compressText(`${'a'.repeat(100)}${'z'.repeat(100)}`, 65);
    expect(out).toBe(`${'a'.repeat(30)}\n[内容已按上下文预算压缩]\n${'z'.repeat(20)}`);
    expect(out).toHaveLength(65);
  });
});

describe('file versions', () => {
  it('keeps the cache when a file is written again with the same text, once its digest is known', async () => {
    await hub.prepare(request());
    const canon = bridge.text(`${P}/wiki/canon.md`)!;
    await writeFileAtomic(`${P}/wiki/canon.md`, canon);
    // The first write after the file was first seen takes its digest and counts as a change.
    expect(statusOf((await hub.prepare(request()))!.cacheItems, 'canonRules')).toBe('reloaded');
    await writeFileAtomic(`${P}/wiki/canon.md`, canon);
    expect(statusOf((await hub.prepare(request()))!.cacheItems, 'canonRules')).toBe('cache_hit');
    expect(bridge.count('get_file_md5')).toBe(2);
  });
});

describe('what a turn costs on disk', () => {
  const manifestWrites = () => bridge.commands('write_file_atomic').filter((c) => String(c.args.path) === `${CACHE}/manifest.json`).length;
  const listings = () => bridge.commands('list_directory').map((c) => String(c.args.path));

  it('writes the manifest once for a turn that stores sources, and not at all for one that stores nothing', async () => {
    const first = (await hub.prepare(request()))!;
    expect(first.stats.reloaded).toBeGreaterThan(1);
    expect(manifestWrites()).toBe(1);
    // The one write holds every stored value, and names the file versions it was made with.
    const manifest = JSON.parse(bridge.text(`${CACHE}/manifest.json`)!);
    const versions = savedVersions();
    expect(Object.keys(versions)).toEqual(expect.arrayContaining(['soul.md', 'wiki/canon.md', 'wiki/chapters/第2章-入山.md']));
    expect(Object.values(manifest.artifacts).map((a) => (a as { sourceName: string }).sourceName).sort()).toEqual(
      first.cacheItems.filter((i) => i.status === 'reloaded' && i.key.startsWith('data-source:')).map((i) => i.sourceName).sort(),
    );

    bridge.calls = [];
    await hub.prepare(request());
    expect(manifestWrites()).toBe(0);
    // Another task's values are stored: the versions, unchanged, are not written again.
    bridge.calls = [];
    await hub.prepare(request({ task: '请写第4章' }));
    expect(manifestWrites()).toBe(1);
    expect(bridge.commands('write_file_atomic').filter((c) => String(c.args.path).includes('/sources-'))).toEqual([]);
    expect(JSON.parse(bridge.text(`${CACHE}/manifest.json`)!).sourcesFile).toBe(manifest.sourcesFile);

    await writeFileAtomic(`${P}/wiki/chapters/第2章-入山.md`, '---\nchapter_number: 2\n---\n林砚进山，天色已晚。');
    bridge.calls = [];
    const after = (await hub.prepare(request()))!;
    expect(statusOf(after.cacheItems, 'recentChapterContents')).toBe('reloaded');
    expect(manifestWrites()).toBe(1);
    // The write carries the versions and the entries as they stand now, not as first written; the
    // versions file it replaces is gone.
    const later = JSON.parse(bridge.text(`${CACHE}/manifest.json`)!);
    expect(later.schemaVersion).toBe(2);
    expect(later.sourcesFile).not.toBe(manifest.sourcesFile);
    expect(bridge.exists(`${CACHE}/${manifest.sourcesFile}`)).toBe(false);
    expect(savedVersions()['wiki/chapters/第2章-入山.md']).toMatchObject({ revision: 2, hash: expect.stringMatching(/^[0-9a-f]{32}$/) });
    expect(savedVersions()['soul.md']).toEqual(versions['soul.md']);
    const entry = (m: { artifacts: Record<string, { sourceName: string; path: string }> }) => Object.values(m.artifacts).find((a) => a.sourceName === 'recentChapterContents')!.path;
    expect(entry(later)).not.toBe(entry(manifest));
    expect(bridge.exists(`${CACHE}/${entry(later)}`)).toBe(true);
  });

  it('an unchanged turn reads none of the stored values again; a new Hub on the same cache reads them from the files', async () => {
    const artifactReads = () =>
      bridge
        .calls
        .filter((c) => c.command === 'read_file' || c.command === 'read_files')
        .flatMap((c) => (c.command === 'read_file' ? [String(c.args.path)] : (c.args.paths as string[]).map(String)))
        .filter((p) => p.startsWith(`${CACHE}/artifacts/`));
    // What the hits saved, counted from the stored files' values: the same whether a value came
    // from memory (its estimate kept from when it was stored) or from its file.
    const storedTokens = () => {
      const manifest = JSON.parse(bridge.text(`${CACHE}/manifest.json`)!);
      return Object.values(manifest.artifacts as Record<string, { path: string }>).reduce((n, a) => {
        const value = JSON.parse(bridge.text(`${CACHE}/${a.path}`)!).value;
        return n + estimateTokens(typeof value === 'string' ? value : JSON.stringify(value ?? ''));
      }, 0);
    };
    const first = (await hub.prepare(request()))!;
    bridge.calls = [];
    const second = (await hub.prepare(request()))!;
    expect(second.stats.cacheHits).toBe(first.stats.reloaded);
    expect(artifactReads()).toEqual([]);
    expect(second.dynamicContext).toBe(first.dynamicContext);
    expect(second.stats.cacheHitTokens).toBeGreaterThan(0);
    expect(second.stats.cacheHitTokens).toBe(storedTokens());

    // The values a session kept in memory are its own: another Hub reads them from the files.
    const other = new ContextHubController(P);
    try {
      bridge.calls = [];
      const fresh = (await other.prepare(request()))!;
      expect(fresh.stats.cacheHits).toBe(first.stats.reloaded);
      expect(artifactReads().length).toBe(first.stats.reloaded);
      expect(fresh.stats.cacheHitTokens).toBe(storedTokens());
      bridge.calls = [];
      const again = (await other.prepare(request()))!;
      expect(artifactReads()).toEqual([]);
      expect(again.stats.cacheHitTokens).toBe(storedTokens());
    } finally {
      other.dispose();
    }

    // A changed source stores a new value, which the next unchanged turn takes from memory too.
    await writeFileAtomic(`${P}/wiki/chapters/第2章-入山.md`, '---\nchapter_number: 2\n---\n林砚进山，天色已晚。');
    await hub.prepare(request());
    bridge.calls = [];
    const after = (await hub.prepare(request()))!;
    expect(artifactReads()).toEqual([]);
    expect(after.dynamicContext).toContain('天色已晚');
    expect(after.stats.cacheHitTokens).toBe(storedTokens());
  });

  it("after a reopen, the warm-up reads the stored values the turn's text does not change, so the send reads only its own; an edit after the warm-up is still sent", async () => {
    const artifactReads = () =>
      bridge.calls
        .filter((c) => c.command === 'read_file' || c.command === 'read_files')
        .flatMap((c) => (c.command === 'read_file' ? [String(c.args.path)] : (c.args.paths as string[]).map(String)))
        .filter((p) => p.startsWith(`${CACHE}/artifacts/`));
    const first = (await hub.prepare(request()))!;
    const stored = JSON.parse(bridge.text(`${CACHE}/manifest.json`)!).artifacts as Record<string, { path: string; scope: string }>;
    const ofTask = Object.values(stored).filter((a) => a.scope === 'task').map((a) => `${CACHE}/${a.path}`);
    expect(Object.values(stored).some((a) => a.scope !== 'task')).toBe(true);

    const reopened = new ContextHubController(P);
    const edited = new ContextHubController(P);
    try {
      bridge.calls = [];
      await reopened.warm(3);
      const warmed = artifactReads();
      expect(warmed.length).toBeGreaterThan(0);
      bridge.calls = [];
      const turn = (await reopened.prepare(request()))!;
      expect(artifactReads().sort()).toEqual(ofTask.sort());
      expect(turn.stats.cacheHits).toBe(first.stats.reloaded);
      expect(turn.dynamicContext).toBe(first.dynamicContext);
      expect(turn.stableCore).toBe(first.stableCore);

      // A chapter changed between the warm-up and the send: its stored value is not taken.
      await edited.warm(3);
      await writeFileAtomic(`${P}/wiki/chapters/第2章-入山.md`, '---\nchapter_number: 2\n---\n林砚进山，守门老人把灯吹灭了。');
      const after = (await edited.prepare(request({ maxContextSize: 400_000 })))!;
      expect(statusOf(after.cacheItems, 'recentChapterContents')).toBe('reloaded');
      expect(JSON.stringify(after.contextPack)).toContain('守门老人把灯吹灭了');
    } finally {
      reopened.dispose();
      edited.dispose();
    }
  });

  it("answers a composed turn's layers before its stores are written, and its result once they are", async () => {
    let open!: () => void;
    const composed = (await hub.compose(request(), { storeAfter: new Promise<void>((r) => (open = r)) }))!;
    expect(composed.dynamicContext).toContain('林砚夜探山门');
    let settled = false;
    void composed.result.then(() => (settled = true));
    await new Promise((r) => setTimeout(r, 20));
    // Nothing of the turn's stores is written yet: no value, no manifest, no stable core, no final counts.
    expect(bridge.commands('write_file_atomic').filter((c) => String(c.args.path).startsWith(`${CACHE}/artifacts/`))).toEqual([]);
    expect(manifestWrites()).toBe(0);
    expect(bridge.exists(`${CACHE}/stable-bundles/ai-chat.json`)).toBe(false);
    expect(settled).toBe(false);
    open();
    const result = (await composed.result)!;
    expect(manifestWrites()).toBe(1);
    expect(result.stableCore).toBe(composed.stableCore);
    expect(result.dynamicContext).toBe(composed.dynamicContext);
    expect(result.stats.stablePrefixStatus).toBe('updated');
    expect(statusOf(result.cacheItems, 'soulDoc')).toBe('reloaded');
    expect(result.stats.reloaded).toBeGreaterThan(1);
    expect(JSON.parse(bridge.text(`${CACHE}/stable-bundles/ai-chat.json`)!).text).toBe(composed.stableCore);
    const manifest = JSON.parse(bridge.text(`${CACHE}/manifest.json`)!);
    expect(Object.values(manifest.artifacts).map((a) => (a as { sourceName: string }).sourceName)).toContain('soulDoc');
    for (const a of Object.values(manifest.artifacts) as Array<{ path: string }>) expect(bridge.exists(`${CACHE}/${a.path}`)).toBe(true);
  });

  it('a turn whose stores are put off has them written by the next manifest write, and counts a failed one', async () => {
    let open!: () => void;
    const waiting = (await hub.compose(request(), { storeAfter: new Promise<void>((r) => (open = r)) }))!;
    const other = (await hub.prepare(request({ sessionId: 's2', task: '请写第4章', chapterNumber: 4 })))!;
    expect(other.stats.writeFailed).toBe(0);
    expect(manifestWrites()).toBe(1);
    const manifest = JSON.parse(bridge.text(`${CACHE}/manifest.json`)!);
    const stored = Object.values(manifest.artifacts).map((a) => (a as { sourceName: string }).sourceName);
    // The put-off turn's chapter-scoped value for chapter 3 is named beside the other turn's.
    expect(stored.filter((n) => n === 'recentChapterContents').length).toBe(2);
    open();
    const result = (await waiting.result)!;
    expect(manifestWrites()).toBe(1);
    expect(result.stats.writeFailed).toBe(0);

    bridge.calls = [];
    bridge.failWhen('write_file_atomic', (a) => (String(a.path).endsWith('/manifest.json') ? '磁盘已满' : null));
    const failing = (await hub.compose(request({ task: '请写第5章', chapterNumber: 5 }), { storeAfter: Promise.resolve() }))!;
    const failed = (await failing.result)!;
    expect(failed.stats.reloaded).toBe(0);
    expect(failed.stats.writeFailed).toBeGreaterThan(0);
  });

  it('two turns at once share their manifest write', async () => {
    await Promise.all([hub.prepare(request()), hub.prepare(request({ task: '请写第4章', chapterNumber: 4 }))]);
    expect(manifestWrites()).toBe(1);
    const manifest = JSON.parse(bridge.text(`${CACHE}/manifest.json`)!);
    for (const a of Object.values(manifest.artifacts) as Array<{ path: string }>) expect(bridge.exists(`${CACHE}/${a.path}`)).toBe(true);
  });

  it('keeps the stable core while the manifest is being written, and answers only once both are written', async () => {
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    let manifestDone = false;
    let stableWrittenDuringManifest = false;
    bridge.on('write_file_atomic', async (a) => {
      const path = String(a.path);
      if (path === `${CACHE}/manifest.json`) {
        await gate;
        manifestDone = true;
      } else if (path.startsWith(`${CACHE}/stable-bundles/`) && !manifestDone) stableWrittenDuringManifest = true;
      bridge.put(path, String(a.contents));
      return null;
    });
    let answered = false;
    const run = hub.prepare(request()).then((r) => {
      answered = true;
      return r;
    });
    await vi.waitFor(() => expect(stableWrittenDuringManifest).toBe(true));
    expect(answered).toBe(false);
    open();
    const result = (await run)!;
    expect(result.stats.stablePrefixStatus).toBe('updated');
    expect(statusOf(result.cacheItems, 'soulDoc')).toBe('reloaded');
    // The stable core's trace still comes after every source's.
    expect(result.cacheItems.at(-1)?.sourceName).toBe('stableCore');
    expect(JSON.parse(bridge.text(`${CACHE}/stable-bundles/ai-chat.json`)!).text).toBe(result.stableCore);
  });

  it('a stable core that cannot be kept while the manifest fails is reported with both failures', async () => {
    bridge.failWhen('write_file_atomic', (a) => (String(a.path).endsWith('/manifest.json') || String(a.path).includes('/stable-bundles/') ? '磁盘已满' : null));
    const result = (await hub.prepare(request()))!;
    expect(result.stats.stablePrefixStatus).toBe('persist_failed');
    expect(result.warnings.length).toBe(1);
    expect(statusOf(result.cacheItems, 'stableCore')).toBe('write_failed');
    expect(statusOf(result.cacheItems, 'soulDoc')).toBe('write_failed');
    expect(result.stats.reloaded).toBe(0);
  });

  it('a manifest that cannot be written leaves the turn its context and counts every store as failed', async () => {
    bridge.failWhen('write_file_atomic', (a) => (String(a.path).endsWith('/manifest.json') ? '磁盘已满' : null));
    const result = (await hub.prepare(request()))!;
    expect(result.dynamicContext).toContain('林砚夜探山门');
    const stored = result.cacheItems.filter((i) => i.key.startsWith('data-source:') && (i.status === 'reloaded' || i.status === 'write_failed'));
    expect(stored.length).toBeGreaterThan(1);
    expect(stored.every((i) => i.status === 'write_failed')).toBe(true);
    expect(result.stats.writeFailed).toBe(stored.length);
    expect(result.stats.reloaded).toBe(0);
    // Nothing stored is left behind without a manifest naming it.
    expect([...bridge.files.keys()].filter((p) => p.startsWith(`${CACHE}/artifacts/`))).toEqual([]);
    bridge.clearFailures();
    const again = (await hub.prepare(request()))!;
    expect(again.stats.cacheHits).toBe(0);
    expect(again.stats.writeFailed).toBe(0);
  });

  it('lists the novel from its catalogue: no listing of the project or of its knowledge folder', async () => {
    await hub.prepare(request());
    expect(listings()).not.toContain(P);
    expect(listings().filter((p) => p === `${P}/wiki` || p === `${P}/KZ`)).toEqual([]);
    // The folders the catalogue does not hold are still listed.
    expect(listings()).toEqual(expect.arrayContaining([`${P}/.novel`, `${P}/.kavi`]));
    expect(Object.keys(savedVersions()).sort()).toEqual(['soul.md', 'wiki/canon.md', 'wiki/chapters/第2章-入山.md', 'wiki/outlines/章纲/第3章.md']);
  });

  it('without a catalogue the project and its knowledge folder are listed as before', async () => {
    bridge.failWhen('catalogue_snapshot', () => '目录不可用');
    const result = (await hub.prepare(request()))!;
    expect(result.dynamicContext).toContain('林砚夜探山门');
    expect(listings()).toEqual(expect.arrayContaining([P, `${P}/wiki`]));
    expect(Object.keys(savedVersions())).toEqual(expect.arrayContaining(['soul.md', 'wiki/canon.md', 'wiki/chapters/第2章-入山.md']));
  });
});
