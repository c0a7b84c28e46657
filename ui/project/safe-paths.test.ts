import { describe, expect, it } from 'vitest';
import {
  backupStampMs,
  cleanNameText,
  cutToBytes,
  fitSegment,
  hashedSegment,
  isConfinedBelow,
  isDotSegment,
  nameHash,
  relativeFolderSegments,
  utf8Length,
  writeBackupCopy,
} from './safe-paths';
import { slugifyFileName, uniqueSiblingPath } from './chapter-naming';
import { resetFileServiceForTests } from './fs';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';

describe('cleanNameText', () => {
  it.each([
    ['林 渊', '林 渊'],
    ['  第一卷  ', '第一卷'],
    ['总\n纲', '总 纲'],
    ['a\r\n\tb', 'a b'],
    ['名\u0000字', '名 字'],
    ['\u202e右到左', '右到左'],
    ['零\u200b宽', '零 宽'],
    ['ＡＢＣ１２３', 'ABC123'],
    ['\u2025', '..'],
  ])('%j → %j', (raw, clean) => {
    expect(cleanNameText(raw)).toBe(clean);
  });
});

describe('isDotSegment', () => {
  it.each([
    ['.', true],
    ['..', true],
    ['\u2025', true],
    ['\uff0e\uff0e', true],
    ['\ufe52\ufe52', true],
    ['\u2024', true],
    ['...', false],
    ['.hidden', false],
    ['第.一卷', false],
  ])('%j → %s', (seg, dot) => {
    expect(isDotSegment(seg)).toBe(dot);
  });
});

describe('relativeFolderSegments', () => {
  it.each([
    ['卷纲/第一卷', { ok: true, segments: ['卷纲', '第一卷'] }],
    ['./卷纲//第一卷/', { ok: true, segments: ['卷纲', '第一卷'] }],
    ['卷纲\\第一卷', { ok: true, segments: ['卷纲', '第一卷'] }],
    ['设定\n/人物', { ok: true, segments: ['设定', '人物'] }],
    ['../x', { ok: false, reason: 'parent' }],
    ['\u2025/\u2025/planted', { ok: false, reason: 'parent' }],
    ['a/\uff0e\uff0e', { ok: false, reason: 'parent' }],
    ['\ufe52\ufe52', { ok: false, reason: 'parent' }],
    ['a\uff0f\u2025', { ok: false, reason: 'parent' }],
    ['/etc', { ok: false, reason: 'absolute' }],
    ['\uff0fetc', { ok: false, reason: 'absolute' }],
    ['C:/x', { ok: false, reason: 'absolute' }],
  ])('%j', (text, result) => {
    expect(relativeFolderSegments(text)).toEqual(result);
  });

  it('fits every segment to the name limit', () => {
    const r = relativeFolderSegments(`${'卷'.repeat(100)}/短`);
    expect(r.ok && r.segments.map(utf8Length).every((n) => n <= 255)).toBe(true);
    expect(r.ok && r.segments[1]).toBe('短');
  });
});

describe('cutToBytes and utf8Length', () => {
  it.each([
    ['abc', 2, 'ab'],
    ['长夜', 4, '长'],
    ['长夜', 6, '长夜'],
    ['𠀀a', 3, ''],
    ['𠀀a', 5, '𠀀a'],
  ])('%j cut to %i bytes → %j', (text, max, cut) => {
    expect(cutToBytes(text, max)).toBe(cut);
    expect(utf8Length(cut)).toBeLessThanOrEqual(max);
  });
});

describe('fitSegment and hashedSegment', () => {
  const long = '长'.repeat(100);
  it.each([
    ['a name that fits is unchanged', '第一卷', '.md', '第一卷.md'],
    ['exactly 255 bytes fits', 'a'.repeat(252), '.md', `${'a'.repeat(252)}.md`],
  ])('%s', (_n, stem, suffix, name) => {
    expect(fitSegment(stem, suffix)).toBe(name);
  });

  it('cuts a long name with a stable hash of the whole, within the limit, suffix kept', () => {
    const a = fitSegment(long, '-skill.md');
    expect(utf8Length(a)).toBeLessThanOrEqual(255);
    expect(a.endsWith(`-${nameHash(long)}-skill.md`)).toBe(true);
    expect(fitSegment(long, '-skill.md')).toBe(a);
    // Two long names with the same beginning part ways.
    expect(fitSegment(`${long}甲`, '-skill.md')).not.toBe(fitSegment(`${long}乙`, '-skill.md'));
  });

  it('keeps a code-point limit too, and always hashes when asked', () => {
    expect([...fitSegment(long, '', { maxChars: 80 })].length).toBeLessThanOrEqual(80);
    expect(hashedSegment('林_渊', '-skill.md', { hashOf: '林·渊' })).toBe(`林_渊-${nameHash('林·渊')}-skill.md`);
    expect(nameHash('林·渊')).not.toBe(nameHash('林 渊'));
    expect(nameHash('苏小小（少年）')).not.toBe(nameHash('苏小小(少年)'));
  });
});

describe('slugifyFileName', () => {
  it.each([
    ['第一卷 风起', 'folder', '第一卷-风起'],
    ['\u2025', 'folder', 'folder'],
    ['\uff0e\uff0e', 'folder', 'folder'],
    ['\ufe52\ufe52', 'folder', 'folder'],
    ['.', 'folder', 'folder'],
    ['设定\uff0f人物', 'folder', '设定-人物'],
    ['总\n纲', 'x', '总-纲'],
  ])('%j → %j', (text, fallback, slug) => {
    expect(slugifyFileName(text, fallback)).toBe(slug);
  });

  it('keeps names of basic-plane ideographs at 80, and fits four-byte ones with a hash', () => {
    expect(slugifyFileName('长'.repeat(80))).toBe('长'.repeat(80));
    const wide = slugifyFileName('𠀀'.repeat(80));
    expect(utf8Length(`${wide}-1700000000123.md`)).toBeLessThanOrEqual(255);
    expect(wide).toMatch(/-[0-9a-f]{8}$/);
  });
});

describe('isConfinedBelow', () => {
  const links = new Map([
    ['/p/wiki/outlines/设定', '/etc'],
    ['/p/wiki/outlines/内部', '/p/wiki/outlines/卷纲'],
  ]);
  const realPath = async (p: string) => {
    if (p.includes('loop')) throw new Error('Too many levels of symbolic links');
    for (const [l, to] of links) if (p === l || p.startsWith(`${l}/`)) return to + p.slice(l.length);
    return p;
  };
  it.each([
    ['/p/wiki/outlines/卷纲/a.md', true],
    ['/p/wiki/outlines/内部/a.md', true],
    ['/p/wiki/outlines/设定/a.md', false],
    ['/p/wiki/outlines/设定', false],
    ['/p/wiki/outlines', false],
    ['/p/wiki/outlines-x/a.md', false],
    ['/p/wiki/outlines/loop/a.md', false],
  ])('%s → %s', async (path, inside) => {
    expect(await isConfinedBelow('/p/wiki/outlines/', path, realPath)).toBe(inside);
  });
});

describe('writeBackupCopy', () => {
  it('never replaces an earlier copy, even within one millisecond', async () => {
    const files = new Map<string, string>();
    const writeIfAbsent = async (p: string, t: string) => (files.has(p) ? false : (files.set(p, t), true));
    const stamp = backupStampMs(new Date(Date.UTC(2026, 11, 27, 12, 0, 5, 42)));
    expect(stamp).toBe('20261227T120005042Z');
    const a = await writeBackupCopy({ folder: '/b/', stem: 'chapter-003', ext: '.md', stamp, text: '原文', writeIfAbsent });
    const b = await writeBackupCopy({ folder: '/b', stem: 'chapter-003', ext: '.md', stamp, text: '第一次导入', writeIfAbsent });
    expect([a, b]).toEqual([`/b/chapter-003-${stamp}.md`, `/b/chapter-003-${stamp}-2.md`]);
    expect(files.get(a)).toBe('原文');
  });
});

describe('uniqueSiblingPath', () => {
  it('fits each candidate to the name limit', async () => {
    const bridge = new FakeBridge();
    setTransport(bridge);
    resetFileServiceForTests();
    // 84 ideographs and ".md" are 255 bytes: the name fits, its "-2" would not.
    const stem = '长'.repeat(84);
    bridge.put(`/d/${stem}.md`, 'x');
    const path = await uniqueSiblingPath('/d', `${stem}.md`, null);
    const name = path.slice('/d/'.length);
    expect(utf8Length(name)).toBeLessThanOrEqual(255);
    expect(name).toMatch(/-[0-9a-f]{8}-2\.md$/);
  });
});
