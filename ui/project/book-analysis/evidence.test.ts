import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../fs';
import { loadEvidence, replaceAutomaticEvidence, type EvidenceSnippet } from './evidence';

const B = '/书/长夜/book-analysis/book-t1';
const F = `${B}/analysis/evidence.json`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

function snippet(skill: string, n: number, more: Partial<EvidenceSnippet> = {}): EvidenceSnippet {
  return {
    version: 1,
    id: `evidence-task-${skill}-chunk-0001-0010-${n}`,
    bookId: 'book-t1',
    taskId: 'task',
    skill,
    chapterId: `ch-000${n}`,
    chapterOrder: n,
    text: `第${n}段原文`,
    tags: [],
    reason: '',
    purpose: '',
    enabled: true,
    userPinned: false,
    createdAt: 100 + n,
    updatedAt: 100 + n,
    ...more,
  };
}

const stored = () => JSON.parse(bridge.text(F) ?? 'null') as { version: number; bookId: string; snippets: EvidenceSnippet[] };
const put = (snippets: EvidenceSnippet[], version = 1) => bridge.put(F, JSON.stringify({ version, bookId: 'book-t1', snippets, updatedAt: 5 }));

describe('replacing a skill\'s automatic evidence', () => {
  it('leaves the other skills untouched and keeps only the new run of its own', async () => {
    put([snippet('characters', 1), snippet('story', 2), snippet('story', 3)]);
    await replaceAutomaticEvidence(B, 'story', [snippet('story', 4, { taskId: 'second' }), snippet('characters', 9)]);
    const s = stored().snippets;
    expect(s.map((x) => `${x.skill}:${x.chapterId}`)).toEqual(['characters:ch-0001', 'story:ch-0004']);
    expect(s[1].taskId).toBe('second');
  });

  it('a pinned passage survives, and a new one equal but for white space takes its place with its id and creation time', async () => {
    const pinned = snippet('style', 1, { id: 'old-id', text: '风  起\n  云涌', userPinned: true, enabled: false, createdAt: 7 });
    put([pinned, snippet('style', 2)]);
    const again = snippet('style', 1, { id: 'new-id', text: ' 风 起 云涌 ', createdAt: 999, updatedAt: 999, purpose: '新的用途' });
    const saved = await replaceAutomaticEvidence(B, 'style', [again, snippet('style', 3)]);
    expect(saved.snippets.map((x) => x.id)).toEqual(['old-id', 'evidence-task-style-chunk-0001-0010-3']);
    expect(saved.snippets[0]).toMatchObject({ text: '风 起 云涌', createdAt: 7, enabled: false, userPinned: true, purpose: '新的用途', updatedAt: 999 });
    expect(stored().snippets).toEqual(saved.snippets);
  });

  it('a pinned passage with no new twin stays as it was', async () => {
    put([snippet('style', 1, { userPinned: true })]);
    await replaceAutomaticEvidence(B, 'style', [snippet('style', 5)]);
    expect(stored().snippets.map((x) => [x.chapterId, x.userPinned])).toEqual([
      ['ch-0001', true],
      ['ch-0005', false],
    ]);
  });

  it('two passages of one run with the same identity are kept once', async () => {
    await replaceAutomaticEvidence(B, 'characters', [snippet('characters', 1), snippet('characters', 1, { id: 'dup', text: '第1段原文 ' })]);
    expect(stored().snippets.map((x) => x.id)).toEqual(['evidence-task-characters-chunk-0001-0010-1']);
  });

  it('concurrent publishes of two skills of one book both land', async () => {
    put([]);
    await Promise.all([
      replaceAutomaticEvidence(B, 'characters', [snippet('characters', 1)]),
      replaceAutomaticEvidence(B, 'story', [snippet('story', 2)]),
      replaceAutomaticEvidence(B, 'style', [snippet('style', 3)]),
    ]);
    expect(stored().snippets.map((x) => x.skill).sort()).toEqual(['characters', 'story', 'style']);
    expect(bridge.commands('write_file').length).toBe(0);
  });
});

describe('reading the evidence file', () => {
  it.each([
    ['version 2', JSON.stringify({ version: 2, bookId: 'book-t1', snippets: [snippet('style', 1)] })],
    ['broken JSON', '{"version":1,"snippets":['],
    ['no bookId', JSON.stringify({ version: 1, snippets: [] })],
  ])('%s reads as empty; the next publish keeps the old bytes aside and writes a fresh version-1 file', async (_n, text) => {
    bridge.put(F, text);
    expect(await loadEvidence(B)).toEqual({ version: 1, bookId: 'book-t1', snippets: [], updatedAt: 0 });
    await replaceAutomaticEvidence(B, 'style', [snippet('style', 2)]);
    expect(stored()).toMatchObject({ version: 1, bookId: 'book-t1' });
    expect(stored().snippets.map((x) => x.chapterId)).toEqual(['ch-0002']);
    const aside = Object.keys(bridge.snapshot(`${B}/analysis`)).filter((p) => p.includes('evidence.json.corrupt-'));
    expect(aside.length).toBe(1);
    expect(bridge.text(aside[0].startsWith('/') ? aside[0] : `${B}/analysis/${aside[0]}`)).toBe(text);
  });

  it('a missing file is the empty file of the book named by the folder', async () => {
    expect(await loadEvidence(`${B}/`)).toMatchObject({ bookId: 'book-t1', snippets: [] });
  });

  it('goes through the injected file operations when given', async () => {
    const files = new Map<string, string>();
    const io = {
      fileExists: async (p: string) => files.has(p),
      readFile: async (p: string) => files.get(p) ?? '',
      writeFileAtomic: async (p: string, t: string) => void files.set(p, t),
    };
    await replaceAutomaticEvidence(B, 'story', [snippet('story', 1)], io);
    expect((await loadEvidence(B, io)).snippets.length).toBe(1);
    expect(JSON.parse(files.get(F)!).snippets).toHaveLength(1);
    expect(bridge.exists(F)).toBe(false);
  });
});
