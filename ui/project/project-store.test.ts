import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { getAppStateStore, resetFileServiceForTests } from './fs';
import {
  getLastProject,
  getRecentProjects,
  loadLlmConfig,
  loadNovelConfig,
  loadNovelMode,
  loadProviderConfigs,
  loadRegisteredProjects,
  loadRerankConfig,
  removeProjectRecords,
  saveAiOutlineModel,
  saveLastProject,
  saveLlmConfig,
  saveRerankConfig,
} from './project-store';
import { FakeBridge } from '../platform/test-support/fake-bridge';

let bridge: FakeBridge;
const P = '/书/长夜';

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

async function set(key: string, value: unknown) {
  await (await getAppStateStore()).set(key, value);
}

describe('recent and last project', () => {
  it('keeps ten entries newest first and moves a known path to the front', async () => {
    for (let i = 0; i < 11; i++) await saveLastProject({ id: `i${i}`, name: `n${i}`, path: `/p/${i}` });
    let recent = await getRecentProjects();
    expect(recent.map((r) => r.id)).toEqual(['i10', 'i9', 'i8', 'i7', 'i6', 'i5', 'i4', 'i3', 'i2', 'i1']);
    await saveLastProject({ id: 'i5', name: 'n5', path: '/p/5' });
    recent = await getRecentProjects();
    expect(recent.map((r) => r.id).slice(0, 3)).toEqual(['i5', 'i10', 'i9']);
    expect(recent).toHaveLength(10);
  });

  it('removing by a Windows-style path forgets recent, last and registry entries', async () => {
    await saveLastProject({ id: 'a', name: '长夜', path: 'D:/书/长夜' });
    await set('projectRegistry', {
      a: { id: 'a', name: '长夜', path: 'D:/书/长夜', lastOpened: 2 },
      b: { id: 'b', name: '别', path: '/书/别', lastOpened: 3 },
      c: { id: 'c', name: ' ', path: '/书/空', lastOpened: 9 },
      d: { id: 'd', name: '相对', path: '书/相对', lastOpened: 9 },
    });
    expect((await loadRegisteredProjects()).map((p) => p.id)).toEqual(['b', 'a']);
    await removeProjectRecords('D:\\书\\长夜');
    expect(await getLastProject()).toBeNull();
    expect(await getRecentProjects()).toEqual([]);
    expect((await loadRegisteredProjects()).map((p) => p.id)).toEqual(['b']);
  });
});

describe('model configuration migrations', () => {
  it('run once: a codex timeout of 10 becomes 40, a later 10 saved by the user stays', async () => {
    await set('llmConfig', { provider: 'codex-cli', codexCliTimeoutMinutes: 10, model: 'gpt-5.4-mini', maxContextSize: 300000 });
    const first = await loadLlmConfig();
    expect(first).toMatchObject({ codexCliTimeoutMinutes: 40, model: 'gpt-5.6-terra' });
    expect(await (await getAppStateStore()).get('codexCliTimeoutMigratedV1.llmConfig')).toBe(true);
    await saveLlmConfig({ ...first!, codexCliTimeoutMinutes: 10 });
    expect((await loadLlmConfig())?.codexCliTimeoutMinutes).toBe(10);
  });

  it('raises a DeepSeek window once, keeps configured sizes, and migrates provider entries by key', async () => {
    await set('llmConfig', { provider: 'openai', customEndpoint: 'https://API.DeepSeek.com/v1', maxContextSize: 1000 });
    expect((await loadLlmConfig())?.maxContextSize).toBe(1_000_000);
    await set('providerConfigs', {
      deepseek: { maxContextSize: 500000 },
      'codex-cli': { codexCliTimeoutMinutes: 90, model: '' },
      other: { maxContextSize: 5 },
    });
    const map = await loadProviderConfigs();
    expect(map).toEqual({
      deepseek: { maxContextSize: 1_000_000 },
      'codex-cli': { codexCliTimeoutMinutes: 90, model: 'gpt-5.6-terra' },
      // A small configured window is kept: raising it would stop the budgets from trimming.
      other: { maxContextSize: 5 },
    });
    await set('providerConfigs', { deepseek: { maxContextSize: 500000 } });
    expect((await loadProviderConfigs())?.deepseek.maxContextSize).toBe(500000);
  });

  it('absent records load as null', async () => {
    expect(await loadLlmConfig()).toBeNull();
    expect(await loadProviderConfigs()).toBeNull();
  });
});

describe('last call wins', () => {
  it('ends with the last value whatever order the sets complete in', async () => {
    bridge.holdCommands.add('plugin:store|set');
    await getAppStateStore();
    const calls = [saveAiOutlineModel('a'), saveAiOutlineModel('b'), saveAiOutlineModel('c')];
    await vi.waitFor(() => expect(bridge.count('plugin:store|set')).toBe(3));
    bridge.holdCommands.clear();
    bridge.releaseReversed();
    await Promise.all(calls);
    expect(bridge.store.get('aiOutlineModel')).toBe('c');
  });
});

describe('per-project records', () => {
  it('precedence is file, then map, then global; a record from the map becomes the project file', async () => {
    await set('novelConfig', { searchTopK: 3 });
    await set('projectNovelConfigs', { p1: { searchTopK: 7, defaultLlmModel: 'm' } });
    expect((await loadNovelConfig())?.searchTopK).toBe(3);
    expect((await loadNovelConfig('p2'))?.searchTopK).toBe(3);
    const fromMap = await loadNovelConfig('p1', P);
    expect(fromMap?.searchTopK).toBe(7);
    expect(JSON.parse(bridge.text(`${P}/.kavi/novel-config.json`)!).searchTopK).toBe(7);
    bridge.put(`${P}/.kavi/novel-config.json`, JSON.stringify({ searchTopK: 99, defaultLlmModel: 'x' }));
    expect((await loadNovelConfig('p1', P))?.searchTopK).toBe(20);
    bridge.put(`${P}/.kavi/novel-config.json`, '{torn');
    expect((await loadNovelConfig('p1', P))?.searchTopK).toBe(7);
  });

  it('fills a missing default model from the global setting and saves it back', async () => {
    await set('defaultLlmModel', '  deepseek/v4  ');
    await set('projectNovelConfigs', { p1: { searchTopK: 4 } });
    expect((await loadNovelConfig('p1', P))?.defaultLlmModel).toBe('deepseek/v4');
    expect(JSON.parse(bridge.text(`${P}/.kavi/novel-config.json`)!).defaultLlmModel).toBe('deepseek/v4');
  });

  it('never writes the rerank API key into the project; the settings document keeps it per project', async () => {
    await saveRerankConfig({ enabled: true, apiKey: 'sk-secret', maxCandidates: 99 }, 'p1', P);
    const file = bridge.text(`${P}/.kavi/rerank-config.json`)!;
    expect(file).not.toContain('sk-secret');
    expect((bridge.store.get('projectRerankConfigs') as Record<string, { apiKey?: string }>).p1.apiKey).toBe('sk-secret');
    expect(bridge.calls.some((c) => c.command === 'write_file_atomic' && String(c.args.path).endsWith('rerank-config.json'))).toBe(true);
    const loaded = await loadRerankConfig('p1', P);
    expect(loaded).toMatchObject({ enabled: true, apiKey: 'sk-secret', maxCandidates: 30 });
  });

  it('each project keeps its own rerank key although the last save set the global one', async () => {
    const Q = '/书/白昼';
    await saveRerankConfig({ enabled: true, apiKey: 'sk-one' }, 'p1', P);
    await saveRerankConfig({ enabled: true, apiKey: 'sk-two' }, 'p2', Q);
    expect((await loadRerankConfig('p1', P))?.apiKey).toBe('sk-one');
    expect((await loadRerankConfig('p2', Q))?.apiKey).toBe('sk-two');
    // Without the project file the map's entry answers, key included.
    bridge.files.delete(`${P}/.kavi/rerank-config.json`);
    expect((await loadRerankConfig('p1', P))?.apiKey).toBe('sk-one');
    // A project the map does not know takes the global key.
    expect((await loadRerankConfig('p3'))?.apiKey).toBe('sk-two');
  });

  it('novel mode: the project description wins, then the map, then the global value', async () => {
    await set('novelMode', false);
    await set('projectNovelModes', { p1: true });
    expect(await loadNovelMode()).toBe(false);
    expect(await loadNovelMode('p1', P)).toBe(true);
    expect(await loadNovelMode('p2')).toBeNull();
    bridge.put(`${P}/.novel/project-meta.json`, '{"novelMode": false}');
    expect(await loadNovelMode('p1', P)).toBe(false);
  });
});
