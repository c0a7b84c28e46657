// The chosen book's detail in two steps: what the first paint needs, then its skills and evidence
// taken with the first step's parts rather than reading them again.
import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installAnalysisBook } from './test-support/analysis-book';
import { loadBookDetail } from './book-detail';
import type { LibraryBook } from './library-books';

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
const OTHER = `${P}/book-analysis/book-t2`;
const storage = new Map<string, string>();
let bridge: FakeBridge;
const constraints = { enabledStyle: null, bindings: [] };
const bookAt = (id: string, path: string): LibraryBook => ({ id, path, title: '长夜', totalChapters: 2, totalWords: 100, createdAt: 1, updatedAt: 1, charactersCount: 1, skillsCount: 1 });

function putCharacter(book: string, id: string, name: string) {
  bridge.put(`${book}/characters/${id}.json`, JSON.stringify({ id, name, aliases: [], importance: 8, category: 'protagonist', firstAppearance: 1, lastAppearance: 2, appearanceCount: 2, description: `${name}的简介` }));
  bridge.put(`${book}/skills/${name}-skill.md`, `---\nname: ${name}\n---\n# ${name}\n`);
  bridge.put(`${book}/analysis/evidence.json`, JSON.stringify({ version: 1, bookId: book.split('/').pop(), snippets: [{ version: 1, id: `e-${id}`, bookId: book.split('/').pop(), skill: 'characters', taskId: 't', chapterId: 'ch-0001', chapterOrder: 1, text: `${name}说话。`, tags: [], reason: '', purpose: '', enabled: true, userPinned: false, createdAt: 1, updatedAt: 1 }], updatedAt: 1 }));
}

beforeEach(() => {
  bridge = installAnalysisBook(B, 2, storage);
  bridge.put(`${OTHER}/metadata.json`, JSON.stringify({ title: '别书', totalChapters: 1, totalWords: 10, sourceType: 'file', createdAt: 1, updatedAt: 1 }));
  putCharacter(B, 'c1', '张三');
  putCharacter(OTHER, 'c9', '李四');
});

const pathsRead = () => bridge.calls.flatMap((c) => (Array.isArray(c.args.paths) ? (c.args.paths as string[]) : typeof c.args.path === 'string' ? [c.args.path] : []));

describe('a book’s detail in two steps', () => {
  it('the first step leaves out skills and evidence; the rest reads only those', async () => {
    const first = await loadBookDetail(P, bookAt('book-t1', B), constraints, 'first');
    expect(first).toMatchObject({ id: 'book-t1', skills: [], evidence: [] });
    expect(first!.characters.map((c) => c.name)).toEqual(['张三']);
    expect(pathsRead().some((p) => p.includes('/skills') || p.endsWith('evidence.json'))).toBe(false);
    bridge.calls.length = 0;
    const full = await loadBookDetail(P, bookAt('book-t1', B), constraints, 'all', first);
    expect(full!.characters).toBe(first!.characters);
    expect(full!.skills.map((s) => s.characterName)).toEqual(['张三']);
    expect(full!.evidence.map((e) => e.id)).toEqual(['e-c1']);
    // Metadata, characters, recognition, style, manifest and souls came with the first step.
    expect(pathsRead().filter((p) => !p.includes('/skills') && !p.endsWith('evidence.json'))).toEqual([]);
  });

  it.each([
    ['no first step', null],
    ['the first step of another book', 'other'],
  ] as const)('with %s the whole detail is read', async (_name, given) => {
    const other = given ? await loadBookDetail(P, bookAt('book-t2', OTHER), constraints, 'first') : null;
    bridge.calls.length = 0;
    const full = await loadBookDetail(P, bookAt('book-t1', B), constraints, 'all', other);
    expect(full!.characters.map((c) => c.name)).toEqual(['张三']);
    expect(full!.skills.map((s) => s.characterName)).toEqual(['张三']);
    expect(full!.evidence.map((e) => e.id)).toEqual(['e-c1']);
    expect(pathsRead()).toEqual(expect.arrayContaining([`${B}/metadata.json`, `${B}/characters/c1.json`]));
  });
});
