import { describe, expect, it } from 'vitest';
import { APP_VERSION } from '../platform/window';
import { getReleaseHistory, type ReleaseRecord } from './release-history';

// The published release list, newest first: "version (date)".
const PUBLISHED = `4.0.4 (2026-09-29); 4.0.3 (2026-09-28); 4.0.2 (2026-09-27); 4.0.1 (2026-09-27); 4.0.0 (2026-09-27);
3.2.19 (2026-09-20); 3.2.18 (2026-09-16); 3.2.17 (2026-09-16); 3.2.16 (2026-09-08); 3.2.15 (2026-09-04);
3.2.14 (2026-09-04); 3.2.13 (2026-09-03); 3.2.12 (2026-09-02); 3.2.11 (2026-08-28); 3.2.10 (2026-08-28);
3.2.9 (2026-08-26); 3.2.8 (2026-08-25); 3.2.7 (2026-08-23); 3.2.6 (2026-08-20); 3.2.5 (2026-08-17);
3.2.4 (2026-08-16); 3.2.3 (2026-08-16); 3.2.2 (2026-08-15); 3.2.1 (2026-08-14); 3.2.0 (2026-08-14);
3.1.9 (2026-08-14); 3.1.8 (2026-08-13); 3.1.7 (2026-08-13); 3.1.6 (2026-08-13); 3.1.5 (2026-08-12);
3.1.2 (2026-08-08); 3.1.1 (2026-08-06); 3.1.0 (2026-08-06); 3.0.9 (2026-08-04); 3.0.8 (2026-08-04);
3.0.7 (2026-08-04); 3.0.6 (2026-08-03); 3.0.5 (2026-08-03); 3.0.4 (2026-08-02); 3.0.3 (2026-08-01);
3.0.1 (2026-07-23); 3.0.0 (2026-07-22); 2.2.37 (2026-07-15); 2.2.36 (2026-07-15); 2.2.35 (2026-07-15);
2.2.33 (2026-07-06); 2.2.32 (2026-07-04); 2.2.31 (2026-06-30); 2.2.30 (2026-06-30); 2.2.29 (2026-06-28);
2.2.27 (2026-06-28); 2.2.26 (2026-06-28); 2.2.25 (2026-06-28); 2.2.24 (2026-06-26); 2.2.23 (2026-06-25);
2.2.22 (2026-06-23); 2.2.21 (2026-06-23); 2.2.20 (2026-06-23); 2.2.19 (2026-06-20); 2.2.18 (2026-06-19);
2.2.17 (2026-06-18); 2.2.16 (2026-06-18); 2.2.14 (2026-06-13); 2.2.13 (2026-06-11); 2.2.12 (2026-06-11);
2.2.11 (2026-06-10); 2.2.10 (2026-06-09); 2.2.9 (2026-06-09); 2.2.8 (2026-06-08); 2.2.7 (2026-06-06);
2.2.0 (2026-06-05); 2.1.0 (2026-06-05); 2.0.0 (2026-06-04); 1.0.7 (2026-06-02); 1.0.0 (2026-06-01);
0.4.20 (2026-06-01); 0.4.10 (2026-05-20)`;

const history = getReleaseHistory();
const byVersion = new Map(history.map((r) => [r.version, r]));
const ZH_ONLY = ['3.0.1', '2.2.29', '2.2.27', '2.2.26', '2.2.25'];

function versionParts(v: string): number[] {
  return v.split('.').map(Number);
}

function compareVersions(a: string, b: string): number {
  const [x, y] = [versionParts(a), versionParts(b)];
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] - y[i];
  return 0;
}

/** Whether a release is at least `v` (inclusive). */
function atLeast(r: ReleaseRecord, v: string): boolean {
  return compareVersions(r.version, v) >= 0;
}

describe('the release history', () => {
  it('lists exactly the published versions and dates, in order', () => {
    const expected = PUBLISHED.split(';').map((s) => s.trim());
    expect(history).toHaveLength(77);
    expect(history.map((r) => `${r.version} (${r.date})`)).toEqual(expected);
  });

  it('runs newest first: versions strictly descending by number, dates never increasing', () => {
    for (let i = 1; i < history.length; i++) {
      expect(compareVersions(history[i - 1].version, history[i].version), history[i].version).toBeGreaterThan(0);
      expect(history[i - 1].date >= history[i].date, history[i].version).toBe(true);
      expect(history[i].version).toMatch(/^\d+\.\d+\.\d+$/);
      expect(history[i].date).toMatch(/^\d{4}-\d{2}-\d{2}$/);
    }
  });

  it('begins with the running version', () => {
    expect(history[0].version).toBe(APP_VERSION);
  });

  it('holds 381 English and 442 Chinese items', () => {
    expect(history.reduce((n, r) => n + r.highlights.en.length, 0)).toBe(381);
    expect(history.reduce((n, r) => n + r.highlights.zh.length, 0)).toBe(442);
  });

  it.each([
    ['4.0.4', 3, 3],
    ['3.0.1', 0, 8],
    ['2.2.29', 0, 10],
    ['2.2.27', 0, 3],
    ['2.2.26', 0, 4],
    ['2.2.25', 0, 22],
    ['2.2.32', 13, 25],
    ['2.2.22', 11, 13],
    ['2.1.0', 18, 18],
  ])('%s has %i English and %i Chinese items', (version, en, zh) => {
    const r = byVersion.get(version)!;
    expect([r.highlights.en.length, r.highlights.zh.length]).toEqual([en, zh]);
  });

  it('has no English only in the five Chinese-only releases, and equal lists elsewhere but two', () => {
    expect(history.filter((r) => r.highlights.en.length === 0).map((r) => r.version)).toEqual(ZH_ONLY);
    const unequal = history.filter((r) => r.highlights.en.length !== r.highlights.zh.length).map((r) => r.version);
    expect(unequal).toEqual(['3.0.1', '2.2.32', '2.2.29', '2.2.27', '2.2.26', '2.2.25', '2.2.22']);
    expect(history.every((r) => r.highlights.zh.length > 0)).toBe(true);
  });

  it('has 26 releases with more than five English items and 29 with more than five Chinese', () => {
    expect(history.filter((r) => r.highlights.en.length > 5)).toHaveLength(26);
    expect(history.filter((r) => r.highlights.zh.length > 5)).toHaveLength(29);
  });

  it('has exactly one empty item, among the Chinese items of 2.2.32', () => {
    const empty = history.flatMap((r) => [
      ...r.highlights.en.map((t) => ({ v: r.version, lang: 'en', t })),
      ...r.highlights.zh.map((t) => ({ v: r.version, lang: 'zh', t })),
    ]).filter((x) => x.t.trim() === '');
    expect(empty).toEqual([{ v: '2.2.32', lang: 'zh', t: '' }]);
  });

  it('titles each item by the convention of its release', () => {
    const zhTitled = /^【[^【】]+】\S/;
    const enBracket = /^\[[^[\]]+\] \S/;
    const enFullWidth = /^【[^【】]+】\S/;
    const untitled = /^(?!【|\[)/;
    for (const r of history) {
      for (const item of r.highlights.zh.filter((t) => t !== '')) {
        expect(item, `${r.version} zh`).toMatch(atLeast(r, '3.0.0') ? zhTitled : untitled);
      }
      for (const item of r.highlights.en) {
        const rule = atLeast(r, '3.0.4') ? enBracket : r.version === '3.0.0' || r.version === '3.0.3' ? enFullWidth : untitled;
        expect(item, `${r.version} en`).toMatch(rule);
      }
    }
  });

  it('holds plain text only: no HTML tags, Markdown emphasis or links', () => {
    const markup = [/<\/?[a-z][^>]*>/i, /\*\*|__|(^|\s)[*_][^*_\s]/, /\[[^\]]*\]\([^)]*\)/, /`/, /^#{1,6}\s/];
    for (const r of history) {
      for (const item of [...r.highlights.en, ...r.highlights.zh]) {
        for (const pattern of markup) expect(item, `${r.version}: ${item}`).not.toMatch(pattern);
        expect(item).toBe(item.trim());
      }
    }
  });

  it('answers a fresh list each call, so a caller cannot reorder the history', () => {
    const mine = getReleaseHistory();
    mine.reverse();
    expect(getReleaseHistory()[0].version).toBe('4.0.4');
  });
});
