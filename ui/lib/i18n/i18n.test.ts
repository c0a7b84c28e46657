import { describe, expect, it } from 'vitest';
import listedKeys from './__fixtures__/listed-keys.json';
import { t, uiStringTable } from './index';

function flatten(node: unknown, prefix = '', out: Record<string, unknown> = {}): Record<string, unknown> {
  for (const [k, v] of Object.entries(node as Record<string, unknown>)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === 'object') flatten(v, key, out);
    else out[key] = v;
  }
  return out;
}

const flat = flatten(uiStringTable);

describe('t', () => {
  it.each([
    ['sources.sourceCount', { count: 5 }, '5 个资料'],
    ['sources.sourceCount', { count: 1 }, '1 个资料'],
    ['lint.issues', { count: 2 }, '2 个问题'],
    ['time.minutesAgo', { count: 3 }, '3 分钟前'],
    ['reviewCenter.stats', { blocking: 1, high: 2, medium: 3, low: 4 }, '阻塞:1 高:2 中:3 低:4'],
    ['chat.saveFailed', { message: '<b>磁盘已满</b>' }, '保存失败：<b>磁盘已满</b>'],
    ['sources.refreshFailed', { error: 'a & b' }, '刷新原始资料失败：a & b'],
  ])('%s with %j', (key, values, text) => {
    expect(t(key, values)).toBe(text);
  });

  it('answers the key itself for a key without text, or the default when given', () => {
    expect(t('nope.missing.key')).toBe('nope.missing.key');
    expect(t('nope.missing.key', { defaultValue: '备用 {{n}}', n: 2 })).toBe('备用 2');
    expect(t('common.loading', { defaultValue: 'x' })).toBe('加载中...');
  });

  it('keeps line breaks of multi-line texts', () => {
    expect(t('sources.deleteConfirm', { name: '旧稿' })).toBe(
      '删除「旧稿」及其相关资料库页面？\n\n此操作将：\n- 删除原始资料文件\n- 删除由该资料生成的资料库页面\n- 更新 index.md',
    );
  });
});

describe('uiStringTable', () => {
  it('has a non-empty text for every listed key', () => {
    const missing = (listedKeys as string[]).filter((k) => typeof flat[k] !== 'string' || !(flat[k] as string).trim());
    expect(missing).toEqual([]);
  });

  it('holds 1,635 texts in 28 areas with the expected sizes', () => {
    const sizes: Record<string, number> = {};
    for (const key of Object.keys(flat)) sizes[key.split('.')[0]] = (sizes[key.split('.')[0]] ?? 0) + 1;
    expect(sizes).toEqual({
      common: 14, app: 2, appLayout: 15, dashboard: 26, reviewCenter: 22, nav: 15, theme: 7, iconSidebar: 6,
      welcome: 3, sidebar: 10, project: 16, templates: 10, sources: 27, chat: 55, search: 16, lint: 42,
      review: 35, settings: 507, preview: 14, trash: 10, knowledgeTree: 31, activity: 40, fileTree: 1,
      graph: 77, time: 4, novel: 525, storySimulation: 81, classification: 24,
    });
    expect(Object.keys(flat)).toHaveLength(1635);
  });

  it('has only finished texts with well-formed placeholders', () => {
    const bad = Object.entries(flat).filter(([, v]) => {
      const text = String(v);
      return /TODO|TBD|FIXME|待补|占位/i.test(text) || /\{\{(?![A-Za-z_]\w*\}\})/.test(text);
    });
    expect(bad).toEqual([]);
  });

  it('uses placeholders in 191 texts, with the commonest names as often as the callers expect', () => {
    const uses: Record<string, number> = {};
    let texts = 0;
    for (const text of Object.values(flat)) {
      const names = new Set([...String(text).matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]));
      if (names.size) texts += 1;
      for (const name of names) uses[name] = (uses[name] ?? 0) + 1;
    }
    expect(texts).toBe(191);
    const expected = { count: 48, total: 22, message: 17, value: 15, name: 15, chapter: 10, model: 10, n: 8, page: 7 };
    expect(Object.fromEntries(Object.keys(expected).map((name) => [name, uses[name] ?? 0]))).toEqual(expected);
    // No other name is more common than the rarest of those.
    const others = Object.entries(uses).filter(([name, n]) => !(name in expected) && n > expected.page);
    expect(others).toEqual([]);
  });

  it('gives the plural twins the same text', () => {
    expect(flat['sources.sourceCount_plural']).toBe(flat['sources.sourceCount']);
    expect(flat['lint.issues_plural']).toBe(flat['lint.issues']);
  });
});
