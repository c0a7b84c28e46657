import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useCatalogueStore } from '../project/catalogue';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import {
  applyRouteRules,
  checkClassificationVersion,
  DEFAULT_CLASSIFICATION_CONFIG,
  deserializeClassificationFromMarkdown,
  generateDefaultClassificationMarkdown,
  getCategoryFields,
  loadClassificationConfig,
  mergeRoutes,
  resolveRouteRule,
  serializeClassificationToMarkdown,
  upgradeClassificationConfig,
  validateFeatureRoutes,
  writeProjectClassification,
  type ClassificationConfig,
} from './classification';
import { emptyContextPack } from './context-pack';

const P = '/books/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(P);
});

describe('classification markdown', () => {
  it('keeps the fourteen default routes through writing and parsing', () => {
    const parsed = deserializeClassificationFromMarkdown(generateDefaultClassificationMarkdown());
    expect(parsed?.routes).toHaveLength(14);
    expect(parsed?.routes.map((r) => [r.intent, r.required, r.optional, r.forbidden])).toEqual(
      DEFAULT_CLASSIFICATION_CONFIG.routes.map((r) => [r.intent, r.required, r.optional, r.forbidden]),
    );
    expect(parsed?.version).toBe('1.0.0');
    expect(generateDefaultClassificationMarkdown()).toContain('### 章节生成 (`write_chapter`)\n\n#### 必载数据源\n\n- 大纲结构 (`outline`)');
  });

  it('ignores a route line naming an unknown category', () => {
    const text = generateDefaultClassificationMarkdown().replace('- 人物状态 (`character_states`)', '- 人物 (`characters`)');
    const write = deserializeClassificationFromMarkdown(text)!.routes[0];
    expect(write.required).toEqual(['outline', 'soul', 'foreshadowing']);
  });

  it.each([
    ['no end marker', (t: string) => t.replace('<!-- AUTO-GENERATED-ROUTE:END -->', '')],
    ['no start marker', (t: string) => t.replace('<!-- AUTO-GENERATED-ROUTE:START -->', '')],
    ['no route heading', () => '<!-- AUTO-GENERATED-ROUTE:START -->\n### 无意图\n<!-- AUTO-GENERATED-ROUTE:END -->'],
  ])('cannot parse a file with %s', (_name, edit) => {
    expect(deserializeClassificationFromMarkdown(edit(generateDefaultClassificationMarkdown()))).toBeNull();
  });
});

describe('loading routes', () => {
  it('answers the defaults with the reason when the project file lost its end marker', async () => {
    bridge.put(`${P}/classification/classification.md`, generateDefaultClassificationMarkdown().replace('<!-- AUTO-GENERATED-ROUTE:END -->', ''));
    const loaded = await loadClassificationConfig(P);
    expect(loaded.source).toBe('default');
    expect(loaded.fallbackReason).toBe('项目级 classification.md 加载失败：classification.md 格式不正确，无法解析');
    expect(loaded.config.routes).toHaveLength(14);
  });

  it('merges a feature file over the project routes, keeping required soul and reporting the conflict', async () => {
    const project = DEFAULT_CLASSIFICATION_CONFIG;
    const feature: ClassificationConfig = {
      version: '1.0.0',
      routes: [{ intent: 'write_chapter', required: ['revision'], optional: ['graph'], forbidden: ['soul', 'timeline'] }],
    };
    bridge.put(`${P}/classification/classification.md`, serializeClassificationToMarkdown(project));
    bridge.put(`${P}/classification/classification.assist.md`, serializeClassificationToMarkdown(feature));
    const loaded = await loadClassificationConfig(P, 'assist');
    expect(loaded.source).toBe('project_with_feature');
    const route = resolveRouteRule(loaded.config, 'write_chapter');
    expect(route.required).toContain('soul');
    expect(route.optional).not.toContain('timeline');
    expect(applyRouteRules({ ...emptyContextPack('t'), soulDoc: '灵魂', timeline: '时间' }, route).pack).toMatchObject({ soulDoc: '灵魂', timeline: '' });
    expect(validateFeatureRoutes(project.routes, feature.routes).errors).toEqual([
      '意图 write_chapter：分支级禁载不能包含项目级必载数据源 soul',
      '意图 write_chapter：分支级必载 revision 不在项目级必载或选载中',
    ]);
  });

  it('falls back to the project routes when the feature file cannot be parsed', async () => {
    bridge.put(`${P}/classification/classification.md`, generateDefaultClassificationMarkdown());
    bridge.put(`${P}/classification/classification.assist.md`, '坏文件');
    const loaded = await loadClassificationConfig(P, 'assist');
    expect(loaded.source).toBe('project');
    expect(loaded.fallbackReason).toBe('分支级 classification 加载失败：classification.assist.md 格式不正确，无法解析');
  });

  it('adds a feature route for an intent the project lacks', () => {
    const merged = mergeRoutes([], [{ intent: 'x', required: ['soul'], optional: [], forbidden: [] }]);
    expect(merged).toEqual([{ intent: 'x', required: ['soul'], optional: [], forbidden: [] }]);
  });
});

describe('applying routes', () => {
  it('empties every governed field for an intent without a route', () => {
    const full = { ...emptyContextPack('任务'), outline: 'o', chapterGoal: 'g', recentSummaries: ['s'], recentChapterContents: ['c'], soulDoc: 'soul', revisionDirectives: 'r', writingStyle: 'w' };
    const applied = applyRouteRules(full, resolveRouteRule(DEFAULT_CLASSIFICATION_CONFIG, 'unknown_intent'));
    expect(applied.keptSources).toEqual([]);
    expect(applied.blockedSources).toHaveLength(12);
    expect(applied.pack).toMatchObject({ outline: '', chapterGoal: '', recentSummaries: [], recentChapterContents: [], soulDoc: '', revisionDirectives: '', task: '任务', writingStyle: 'w' });
  });

  it('names the fields of each category', () => {
    expect(getCategoryFields('character_states')).toEqual(['characterStates', 'characterAuras', 'cognitionStates']);
    expect(getCategoryFields('characters')).toEqual([]);
  });

  it('upgrades an old configuration with the missing default routes', () => {
    const old: ClassificationConfig = { version: '0.9.1', routes: [{ intent: 'write_chapter', required: ['soul'], optional: [], forbidden: [] }] };
    expect(checkClassificationVersion(old)).toMatchObject({ upToDate: false, needsUpgrade: true });
    const up = upgradeClassificationConfig(old);
    expect(up.version).toBe('1.0.0');
    expect(up.routes).toHaveLength(14);
    expect(up.routes[0].required).toEqual(['soul']);
    expect(checkClassificationVersion({ ...old, version: 'abc' }).upToDate).toBe(false);
  });
});

describe('the classification routes kept while their files stay the same', () => {
  const entry = (rel: string, size: number, mtimeMs: number) => [rel, { path: `${P}/${rel}`, rel, size, mtimeMs, unreadable: false, origin: null }] as const;
  const follow = (...entries: Array<ReturnType<typeof entry>>) =>
    useCatalogueStore.setState({ projectPath: P, status: 'ready', data: { projectPath: P, version: 1, entries: new Map(entries) as never } } as never);
  const reads = () => bridge.count('file_exists') + bridge.count('read_file');
  const custom = (intent: string): ClassificationConfig => ({ ...DEFAULT_CLASSIFICATION_CONFIG, routes: DEFAULT_CLASSIFICATION_CONFIG.routes.filter((r) => r.intent === intent) });
  afterEach(() => useCatalogueStore.setState({ projectPath: null, data: null } as never));

  it('reads once per state of the file, and again when its size or time moves, the page writes it, or the file goes', async () => {
    const intents = (c: { config: ClassificationConfig }) => c.config.routes.map((r) => r.intent);
    const [first, second] = DEFAULT_CLASSIFICATION_CONFIG.routes.map((r) => r.intent);
    bridge.put(`${P}/classification/classification.md`, serializeClassificationToMarkdown(custom(first)));
    follow(entry('classification/classification.md', 10, 1));
    const a = await loadClassificationConfig(P);
    expect(intents(a)).toEqual([first]);
    const once = reads();
    const b = await loadClassificationConfig(P);
    expect(reads()).toBe(once);
    expect(b).toEqual(a);
    // Each caller has its own copy: one's change is not another's.
    b.config.routes[0].required.push('x' as never);
    expect((await loadClassificationConfig(P)).config.routes[0].required).toEqual(a.config.routes[0].required);

    bridge.put(`${P}/classification/classification.md`, serializeClassificationToMarkdown(custom(second)));
    follow(entry('classification/classification.md', 10, 2));
    expect(intents(await loadClassificationConfig(P))).toEqual([second]);
    const twice = reads();
    await loadClassificationConfig(P);
    expect(reads()).toBe(twice);

    // The page's own write is read at once, before the catalogue has heard of it.
    await writeProjectClassification(P, custom(first));
    expect(intents(await loadClassificationConfig(P))).toEqual([first]);

    const written = reads();
    await loadClassificationConfig(P);
    expect(reads()).toBe(written);
    // The catalogue no longer lists the file: the next load looks again.
    follow();
    await loadClassificationConfig(P);
    expect(reads()).toBeGreaterThan(written);
  });

  it('reads every time for a novel the catalogue does not follow', async () => {
    follow(entry('classification/classification.md', 10, 1));
    const other = '/books/晨光';
    bridge.mkdirs(other);
    await loadClassificationConfig(other);
    const once = reads();
    await loadClassificationConfig(other);
    expect(reads()).toBeGreaterThan(once);
  });
});
