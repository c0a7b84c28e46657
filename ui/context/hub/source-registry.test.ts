import { createHash } from 'node:crypto';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { installFakeFiles } from '../../project/test-support/fake-files';
import { SOURCE_DEPENDENCIES } from './context-hub';
import { ALL_SOURCE_KINDS, prefixMatches, sourceKindOf, STABLE_SOURCE_KINDS, SourceRegistry, versionsUnder, type ListedFile, type SourceKind, type SourceVersion } from './source-registry';

// The length of every text hashed, to tell how much of a list a change has hashed again.
const hashed = vi.hoisted(() => ({ chars: 0 }));
vi.mock('../../llm/sha256', async (actual) => {
  const real = await actual<typeof import('../../llm/sha256')>();
  return {
    ...real,
    sha256HexSync: (text: string) => {
      hashed.chars += text.length;
      return real.sha256HexSync(text);
    },
  };
});

const P = '/books/长夜';
let bridge: FakeBridge;
/** The pages the catalogue lists, by relative path, with a time that moves on every write. */
let pages: Map<string, ListedFile>;
let clock = 1;

function put(rel: string, text: string): void {
  bridge.put(`${P}/${rel}`, text);
  pages.set(rel, { rel, size: new TextEncoder().encode(text).length, mtimeMs: clock++ });
}

function remove(rel: string): void {
  bridge.files.delete(`${P}/${rel}`);
  pages.delete(rel);
}

/** Every stamp and path list the Hub's sources ask for, plus the full and stable stamps. */
function stamps(r: SourceRegistry): unknown[] {
  const out: unknown[] = [r.kindStamp(ALL_SOURCE_KINDS), r.kindStamp(STABLE_SOURCE_KINDS)];
  for (const dep of Object.values(SOURCE_DEPENDENCIES)) {
    out.push(dep.prefixes ? r.prefixStamp(dep.prefixes, dep.kinds) : r.kindStamp(dep.kinds));
    out.push([...r.pathsOf(dep.kinds, dep.prefixes)]);
  }
  return out;
}

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.on('get_file_md5', (a) => {
    const text = bridge.text(String(a.path));
    if (text === undefined) throw `No such file: ${String(a.path)}`;
    return createHash('md5').update(text).digest('hex');
  });
  bridge.mkdirs(P);
  pages = new Map();
  put('soul.md', '# 灵魂');
  put('wiki/canon.md', '规则一');
  for (let n = 1; n <= 40; n++) put(`wiki/chapters/第${n}章.md`, `第${n}章正文`);
  for (let n = 1; n <= 30; n++) put(`wiki/entities/人物${n}.md`, `人物${n}`);
  put('wiki/outlines/总纲.md', '总纲');
  put('wiki/concepts/不追踪.md', '概念页不在任何来源之下');
});

describe('stamps after a change', () => {
  const steps: Array<[string, () => void]> = [
    ['a chapter edited', () => put('wiki/chapters/第7章.md', '第7章改过的正文')],
    ['the canon edited', () => put('wiki/canon.md', '规则一\n规则二')],
    ['an outline added', () => put('wiki/outlines/章纲/第41章.md', '第41章章纲')],
    ['an entity deleted', () => remove('wiki/entities/人物3.md')],
    ['a chapter written again with the same text', () => put('wiki/chapters/第8章.md', '第8章正文')],
    ['an untracked page edited', () => put('wiki/concepts/不追踪.md', '改过')],
    [
      'every chapter rewritten at once',
      () => {
        for (let n = 1; n <= 300; n++) put(`wiki/chapters/第${n}章.md`, `第${n}章第二稿`);
      },
    ],
  ];

  it('kept stamps agree with stamps made afresh from the same versions, step after step', async () => {
    let persisted: Record<string, SourceVersion> = {};
    const live = new SourceRegistry(P, async (s) => void (persisted = s()), async () => [...pages.values()]);
    await live.refresh();
    stamps(live);
    for (const [name, step] of steps) {
      const before = stamps(live);
      step();
      await live.refresh();
      const kept = stamps(live);
      const fresh = new SourceRegistry(P);
      fresh.restore(persisted);
      expect(kept, name).toEqual(stamps(fresh));
      if (name === 'an untracked page edited') expect(kept, name).toEqual(before);
      else expect(kept, name).not.toEqual(before);
    }
  });

  it('a chapter edit keeps the stable stamp and changes the chapters’ own', async () => {
    const r = new SourceRegistry(P, async () => {}, async () => [...pages.values()]);
    await r.refresh();
    // The first write of a file seen once takes its digest.
    put('wiki/chapters/第7章.md', '第7章正文');
    await r.refresh();
    const stable = r.kindStamp(STABLE_SOURCE_KINDS);
    const chapters = r.prefixStamp(['wiki/chapters/'], ['chapter']);
    put('wiki/chapters/第7章.md', '第7章又改了');
    expect(await r.refresh()).toEqual(['wiki/chapters/第7章.md']);
    expect(r.kindStamp(STABLE_SOURCE_KINDS)).toBe(stable);
    expect(r.prefixStamp(['wiki/chapters/'], ['chapter']).fingerprint).not.toBe(chapters.fingerprint);
  });
});

describe('the stamps of a long novel as it changes', () => {
  /** Each stamp the Hub asks for, with whether a path is among the files it covers. */
  const asked: Array<{ name: string; covers: (rel: string) => boolean; stamp: (r: SourceRegistry) => string }> = [
    ...[ALL_SOURCE_KINDS, STABLE_SOURCE_KINDS, ['chapter'] as SourceKind[]].map((kinds) => ({
      name: `kinds ${kinds.join(',')}`,
      covers: (rel: string) => kinds.includes(sourceKindOf(rel)!),
      stamp: (r: SourceRegistry) => r.kindStamp(kinds).fingerprint,
    })),
    ...Object.entries(SOURCE_DEPENDENCIES).map(([name, dep]) => ({
      name,
      covers: (rel: string) => (dep.prefixes ? dep.prefixes.some((p) => prefixMatches(rel, p)) : dep.kinds.includes(sourceKindOf(rel)!)),
      stamp: (r: SourceRegistry) => (dep.prefixes ? r.prefixStamp(dep.prefixes, dep.kinds) : r.kindStamp(dep.kinds)).fingerprint,
    })),
  ];
  const all = (r: SourceRegistry) => asked.map((a) => a.stamp(r));
  const rename = (from: string, to: string) => {
    const text = bridge.text(`${P}/${from}`)!;
    remove(from);
    put(to, text);
  };

  it('change exactly the stamps covering what changed, and equal the stamps made afresh, through edits, adds, renames and deletes', async () => {
    // Enough files for a list's digest to be made of many runs.
    for (let n = 41; n <= 900; n++) put(`wiki/chapters/第${n}章.md`, `第${n}章正文`);
    for (let n = 31; n <= 400; n++) put(`wiki/entities/人物${n}.md`, `人物${n}`);
    let persisted: Record<string, SourceVersion> = {};
    const live = new SourceRegistry(P, async (s) => void (persisted = s()), async () => [...pages.values()]);
    await live.refresh();
    // Every file's digest taken, so that writing the same text again changes nothing.
    for (const rel of [...pages.keys()]) put(rel, bridge.text(`${P}/${rel}`)!);
    await live.refresh();
    all(live);
    const steps: Array<[string, () => void, string[]]> = [
      ['the first chapter edited', () => put('wiki/chapters/第1章.md', '第1章改过'), ['wiki/chapters/第1章.md']],
      ['a chapter in the middle edited', () => put('wiki/chapters/第455章.md', '第455章改过'), ['wiki/chapters/第455章.md']],
      ['the last chapter edited', () => put('wiki/chapters/第99章.md', '第99章改过'), ['wiki/chapters/第99章.md']],
      ['a chapter written again as it was', () => put('wiki/chapters/第300章.md', '第300章正文'), []],
      ['a chapter added among the others', () => put('wiki/chapters/第455章之二.md', '插入的一章'), ['wiki/chapters/第455章之二.md']],
      ['a chapter deleted', () => remove('wiki/chapters/第610章.md'), ['wiki/chapters/第610章.md']],
      ['a chapter renamed', () => rename('wiki/chapters/第700章.md', 'wiki/chapters/第700章（修订）.md'), ['wiki/chapters/第700章.md', 'wiki/chapters/第700章（修订）.md']],
      ['an entity renamed into the characters', () => rename('wiki/entities/人物200.md', 'wiki/characters/人物200.md'), ['wiki/characters/人物200.md', 'wiki/entities/人物200.md']],
      ['the soul edited', () => put('soul.md', '# 灵魂\n第二稿'), ['soul.md']],
      ['an outline added, a chapter deleted', () => (put('wiki/outlines/卷二.md', '卷二'), remove('wiki/chapters/第12章.md')), ['wiki/chapters/第12章.md', 'wiki/outlines/卷二.md']],
      ['ten neighbouring chapters deleted', () => Array.from({ length: 10 }, (_, i) => remove(`wiki/chapters/第${800 + i}章.md`)), Array.from({ length: 10 }, (_, i) => `wiki/chapters/第${800 + i}章.md`)],
      ['an untracked page edited', () => put('wiki/concepts/不追踪.md', '又改过'), []],
    ];
    for (const [name, step, touched] of steps) {
      const before = all(live);
      step();
      expect((await live.refresh()).sort(), name).toEqual(touched);
      const kept = all(live);
      const fresh = new SourceRegistry(P);
      fresh.restore(persisted);
      expect(kept, name).toEqual(all(fresh));
      asked.forEach((a, i) => expect(kept[i] !== before[i], `${name}: ${a.name}`).toBe(touched.some(a.covers)));
    }
  });

  it('hash again only a small part of a long list after one of its files changes', async () => {
    for (let n = 41; n <= 2000; n++) put(`wiki/chapters/第${n}章.md`, `第${n}章正文`);
    const r = new SourceRegistry(P, async () => {}, async () => [...pages.values()]);
    await r.refresh();
    all(r);
    // The text of the tracked files' lines, each a path and its revision.
    const whole = [...pages.keys()].filter((rel) => sourceKindOf(rel) !== null).reduce((n, rel) => n + rel.length + 12, 0);
    // An edit, an add among the others and one at the end.
    for (const rel of ['wiki/chapters/第1000章.md', 'wiki/chapters/第1000章之二.md', 'wiki/chapters/第2001章.md']) {
      put(rel, '改过的一章');
      await r.refresh();
      hashed.chars = 0;
      all(r);
      expect(hashed.chars, rel).toBeLessThan(whole / 4);
    }
  });
});

describe('a refresh over one catalogue state', () => {
  it("notices the other folders' changes while the catalogue's pages stand as they were", async () => {
    // One catalogue state: the same page list every time.
    const list = [...pages.values()];
    const r = new SourceRegistry(P, async () => {}, async () => list);
    bridge.put(`${P}/.novel/timeline.json`, '[]');
    bridge.put(`${P}/.novel/cognition-state.json`, '{}');
    expect(await r.refresh()).toHaveLength(list.filter((f) => f.rel !== 'wiki/concepts/不追踪.md').length + 2);
    expect(await r.refresh()).toEqual([]);
    bridge.put(`${P}/.novel/timeline.json`, '[1]');
    expect(await r.refresh()).toEqual(['.novel/timeline.json']);
    // One gone and another come: as many files as before.
    bridge.files.delete(`${P}/.novel/cognition-state.json`);
    bridge.put(`${P}/.novel/revision-feedback.json`, '{}');
    expect((await r.refresh()).sort()).toEqual(['.novel/cognition-state.json', '.novel/revision-feedback.json']);
    expect(await r.refresh()).toEqual([]);
    bridge.files.delete(`${P}/.novel/revision-feedback.json`);
    expect(await r.refresh()).toEqual(['.novel/revision-feedback.json']);
    // A page the file service wrote, its listing the same: read again.
    r.markDirty(`${P}/wiki/canon.md`);
    bridge.put(`${P}/wiki/canon.md`, '规则三');
    expect(await r.refresh()).toEqual(['wiki/canon.md']);
  });
});

describe('a refresh over the catalogue as it changes', () => {
  it('reports what each new catalogue state changed, and only that', async () => {
    const fake = installFakeFiles();
    fake.on('get_file_md5', (a) => {
      const text = fake.text(String(a.path));
      if (text === undefined) throw `No such file: ${String(a.path)}`;
      return createHash('md5').update(text).digest('hex');
    });
    for (let n = 1; n <= 5; n++) fake.put(`${P}/wiki/chapters/第${n}章.md`, `第${n}章正文`);
    fake.put(`${P}/wiki/entities/人物1.md`, '人物1');
    fake.put(`${P}/wiki/concepts/不追踪.md`, '概念');
    // The registry's own lister: the catalogue's pages, carried from one state to the next.
    const r = new SourceRegistry(P);
    expect(await r.refresh()).toHaveLength(6);
    const steps: Array<[string, () => void, string[]]> = [
      ['a chapter written', () => fake.put(`${P}/wiki/chapters/第2章.md`, '第2章改过的正文'), ['wiki/chapters/第2章.md']],
      ['the same chapter written again', () => fake.put(`${P}/wiki/chapters/第2章.md`, '第2章又改过'), ['wiki/chapters/第2章.md']],
      ['another chapter written', () => fake.put(`${P}/wiki/chapters/第4章.md`, '第4章改过'), ['wiki/chapters/第4章.md']],
      ['an untracked page written', () => fake.put(`${P}/wiki/concepts/不追踪.md`, '概念改过'), []],
      ['a page added', () => fake.put(`${P}/wiki/entities/人物2.md`, '人物2'), ['wiki/entities/人物2.md']],
      ['a chapter deleted', () => fake.files.delete(`${P}/wiki/chapters/第1章.md`), ['wiki/chapters/第1章.md']],
      ['nothing', () => {}, []],
    ];
    for (const [name, step, changed] of steps) {
      step();
      fake.emitCatalogueChange(P);
      expect((await r.refresh()).sort(), name).toEqual(changed);
    }
  });
});

describe('the versions under a set of prefixes', () => {
  it('are what filtering every version by its prefixes gives, in path order', () => {
    // Neighbours that sort between a file and its folder ("-", ".", "0" sort before "/"), a folder
    // and a file of one name, nested folders, paths beyond the last prefix and before the first.
    const paths = [
      '.kavi/simulations/a.json', '.kavi/writing-style.json', '.kavi/writing-style.json.bak', '.novel/snapshots/第1章.json',
      '.novel/timeline.json', 'soul.md', 'soul.md-old', 'soul.md/x', 'wiki/canon.md', 'wiki/canon.md-草稿', 'wiki/canon.md.bak',
      'wiki/canon.md/附录.md', 'wiki/canon.mdx', 'wiki/chapters/第1章.md', 'wiki/chapters/第10章.md', 'wiki/chapters/卷一/第2章.md',
      'wiki/chapters-old/第1章.md', 'wiki/characters/林渊.md', 'wiki/entities/人物1.md', 'wiki/memory/伏笔.md', 'wiki/outlines/总纲.md',
      'wiki/settings/世界.md', 'wiki/soul.md', 'wiki/tracking/角色状态.md', 'wiki/z.md', 'zz.md',
    ];
    const sorted: SourceVersion[] = [...paths].sort().map((path) => ({ path, kind: 'chapter', mtimeMs: 1, size: 1, hash: '', revision: 1 }));
    const cases: string[][] = [
      ...Object.values(SOURCE_DEPENDENCIES).flatMap((d) => (d.prefixes ? [d.prefixes] : [])),
      ['wiki/canon.md'],
      ['soul.md', 'wiki/soul.md'],
      ['wiki/', 'wiki/chapters/'],
      ['wiki/chapters/', 'wiki/chapters/卷一/', '.novel/'],
      ['zz.md', '.kavi/writing-style.json', 'wiki/z.md'],
      ['wiki/chapters'],
      ['nothing/', 'nothing.md'],
      [],
    ];
    for (const prefixes of cases) {
      const expected = sorted.filter((v) => prefixes.some((p) => prefixMatches(v.path, p)));
      expect(versionsUnder(sorted, prefixes).map((v) => v.path), prefixes.join(' ')).toEqual(expected.map((v) => v.path));
    }
  });
});
