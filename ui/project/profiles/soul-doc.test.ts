import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../fs';
import {
  loadProjectSoulStyles,
  normalizeProjectSoulStyles,
  readSoulDoc,
  saveProjectSoulStyles,
  saveProjectSoulStylesReporting,
  type ProjectSoulStyle,
} from './soul-doc';

const P = '/书/长夜';
const SOUL = `${P}/soul.md`;
const LIST = `${P}/.kavi/project-soul-styles.json`;
let bridge: FakeBridge;

const style = (id: string, extra: Partial<ProjectSoulStyle> = {}) => ({ id, name: id, content: `${id} 的规则`, enabled: false, createdAt: 1, updatedAt: 1, ...extra });

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  vi.useFakeTimers({ now: 5000, toFake: ['Date'] });
});
afterEach(() => vi.useRealTimers());

describe('normalizing the soul list', () => {
  it.each([
    ['a stale enabled id with a flagged style', { enabledStyleId: 'gone', styles: [style('a'), style('b', { enabled: true })] }, 'b'],
    ['a stale enabled id without flags', { enabledStyleId: 'gone', styles: [style('a'), style('b')] }, 'a'],
    ['a valid enabled id over a flag', { enabledStyleId: 'a', styles: [style('a'), style('b', { enabled: true })] }, 'a'],
    ['a non-text enabled id', { enabledStyleId: 3, styles: [style('a'), style('b', { enabled: true })] }, 'b'],
  ])('%s', (_label, stored, enabled) => {
    const store = normalizeProjectSoulStyles(stored);
    expect(store.enabledStyleId).toBe(enabled);
    expect(store.styles.filter((s) => s.enabled).map((s) => s.id)).toEqual([enabled]);
  });

  it('names blank styles by position and fills missing fields', () => {
    const store = normalizeProjectSoulStyles({ styles: [style('a'), { id: ' ', name: '  ', content: 7 }, { name: ' 冷峻 ' }] });
    expect(store.styles.map((s) => s.name)).toEqual(['a', '写作风格 2', '冷峻']);
    expect(store.styles[1]).toMatchObject({ content: '', createdAt: 5000, updatedAt: 5000 });
    expect(store.styles[1].id).toMatch(/^project-soul-style-5000-[0-9a-z]{1,6}$/);
    expect(new Set(store.styles.map((s) => s.id)).size).toBe(3);
  });

  it.each([[{}], [{ styles: [] }], [null], ['text']])('gives one empty default style for %j', (stored) => {
    const store = normalizeProjectSoulStyles(stored);
    expect(store.styles).toHaveLength(1);
    expect(store.styles[0]).toMatchObject({ name: '默认项目灵魂', content: '', enabled: true });
    expect(store.enabledStyleId).toBe(store.styles[0].id);
  });
});

describe('loading and saving', () => {
  it('builds the default style from soul.md without a list, and saving leaves soul.md as it was', async () => {
    bridge.put(SOUL, '# 灵魂\n克制。');
    const loaded = await loadProjectSoulStyles(P);
    expect(loaded.styles).toEqual([expect.objectContaining({ name: '默认项目灵魂', content: '# 灵魂\n克制。', enabled: true })]);
    expect(bridge.text(LIST)).toBeUndefined();
    await saveProjectSoulStyles(P, loaded);
    expect(bridge.text(SOUL)).toBe('# 灵魂\n克制。');
    expect(JSON.parse(bridge.text(LIST)!).styles[0].name).toBe('默认项目灵魂');
  });

  it('reads a missing soul.md as empty', async () => {
    expect(await readSoulDoc(P)).toBe('');
    expect((await loadProjectSoulStyles(P)).styles[0].content).toBe('');
  });

  it('writes the enabled style into soul.md, and an empty list empties it', async () => {
    bridge.put(SOUL, '旧的');
    await saveProjectSoulStyles(P, { version: 1, enabledStyleId: 'b', styles: [style('a'), style('b')] });
    expect(bridge.text(SOUL)).toBe('b 的规则');
    bridge.put(LIST, JSON.stringify({ version: 1, enabledStyleId: null, styles: [] }));
    await saveProjectSoulStyles(P, await loadProjectSoulStyles(P));
    expect(bridge.text(SOUL)).toBe('');
  });

  it('marks a damaged list, builds from soul.md and copies the list aside at the first save', async () => {
    bridge.put(SOUL, '克制');
    bridge.put(LIST, '{"styles": [');
    const loaded = await loadProjectSoulStyles(P);
    expect(loaded).toMatchObject({ damaged: true, styles: [expect.objectContaining({ content: '克制' })] });
    const first = await saveProjectSoulStylesReporting(P, loaded);
    expect(first.damagedCopyPath).toBe(`${LIST}.corrupt-5000`);
    expect(bridge.text(`${LIST}.corrupt-5000`)).toBe('{"styles": [');
    expect((await saveProjectSoulStylesReporting(P, first.store)).damagedCopyPath).toBeNull();
  });

  it('keeps the new list when writing soul.md fails', async () => {
    bridge.failWhen('write_file_atomic', (args) => (String(args.path).endsWith('soul.md') ? '只读文件' : null));
    await expect(saveProjectSoulStyles(P, { version: 1, enabledStyleId: 'a', styles: [style('a')] })).rejects.toThrow('只读文件');
    expect(JSON.parse(bridge.text(LIST)!).enabledStyleId).toBe('a');
  });
});
