import { beforeEach, describe, expect, it, vi } from 'vitest';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { buildSettingsDraft, currentDraftSources, saveAllSettings, type SaveAllDeps, type SettingsDraft } from './settings-draft';
import { useSettingsStore } from './settings-store';

type Saver = keyof SaveAllDeps['savers'];
const SAVERS: Saver[] = [
  'saveLlmConfig',
  'saveEmbeddingConfig',
  'saveRerankConfig',
  'saveMultimodalConfig',
  'saveProxyConfig',
  'saveRevisionFeedbackWindowConfig',
  'saveNovelConfig',
  'saveDefaultLlmModel',
  'saveOutputLanguage',
  'saveMaxHistoryMessages',
  'saveUiFontSizeScale',
  'saveUiFontFamily',
  'saveVisualStyle',
  'saveLanguage',
];

let order: string[];
let saved: Record<string, unknown[]>;

function deps(options: { desktop?: boolean; failing?: Saver; proxyFails?: boolean; language?: string } = {}): SaveAllDeps {
  const savers = {} as Record<Saver, (...args: unknown[]) => Promise<void>>;
  for (const name of SAVERS) {
    savers[name] = async (...args: unknown[]) => {
      order.push(name);
      saved[name] = args;
      if (name === options.failing) throw new Error('磁盘已满');
    };
  }
  return {
    savers: savers as unknown as SaveAllDeps['savers'],
    inDesktopShell: () => options.desktop ?? false,
    setProxyEnv: async (config) => {
      order.push('set_proxy_env');
      saved.set_proxy_env = [config];
      if (options.proxyFails) throw new Error('env');
    },
    currentLanguage: () => options.language ?? 'zh',
    switchLanguage: async (l) => order.push(`switch:${l}`),
    applyVisualStyle: (s) => order.push(`apply:${s}`),
  };
}

function draft(patch: Partial<SettingsDraft> = {}): SettingsDraft {
  return { ...buildSettingsDraft(currentDraftSources(), 'zh'), ...patch };
}

beforeEach(() => {
  order = [];
  saved = {};
  useWikiStore.setState({
    ...initialWikiState(),
    llmConfig: { ...initialWikiState().llmConfig, provider: 'azure', apiMode: 'responses', maxOutputTokens: 8192, functionCallingEnabled: false },
  });
  useSettingsStore.setState({ maxHistoryMessages: 20 });
});

describe('buildSettingsDraft', () => {
  it('fills the defaults the store lacks and mirrors the rest', () => {
    const d = buildSettingsDraft({ ...currentDraftSources(), llmConfig: { provider: 'openai', apiKey: 'k' }, multimodalConfig: {} }, 'zh');
    expect(d).toMatchObject({ provider: 'openai', apiKey: 'k', azureApiVersion: '2024-10-21', azureModelFamily: 'auto', maxContextSize: 204800, localCliIsolation: false, multimodalAzureApiVersion: '2024-10-21', maxHistoryMessages: 20, uiLanguage: 'zh' });
  });
});

describe('saveAllSettings', () => {
  it('saves the sixteen steps in their order, the proxy env only inside the desktop shell', async () => {
    await saveAllSettings(draft({ uiLanguage: 'en' }), { id: 'p1', path: '/书' }, deps({ desktop: true }));
    expect(order).toEqual([
      'saveLlmConfig',
      'saveEmbeddingConfig',
      'saveRerankConfig',
      'saveMultimodalConfig',
      'saveProxyConfig',
      'set_proxy_env',
      'saveRevisionFeedbackWindowConfig',
      'saveNovelConfig',
      'saveDefaultLlmModel',
      'saveOutputLanguage',
      'saveMaxHistoryMessages',
      'saveUiFontSizeScale',
      'saveUiFontFamily',
      'saveVisualStyle',
      `apply:${useWikiStore.getState().visualStyle}`,
      'switch:en',
      'saveLanguage',
    ]);
    expect(saved.saveRerankConfig.slice(1)).toEqual(['p1', '/书']);
  });

  it('outside the desktop shell sends no proxy env, and an unchanged language is neither switched nor stored', async () => {
    await saveAllSettings(draft(), null, deps());
    expect(order).not.toContain('set_proxy_env');
    expect(order.some((s) => s.startsWith('switch:'))).toBe(false);
    expect(order).not.toContain('saveLanguage');
  });

  it('goes on when the live proxy update fails', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await saveAllSettings(draft(), null, deps({ desktop: true, proxyFails: true }));
    expect(order.slice(order.indexOf('set_proxy_env') + 1, order.indexOf('set_proxy_env') + 2)).toEqual(['saveRevisionFeedbackWindowConfig']);
    expect(order).toContain('saveVisualStyle');
    expect(log).toHaveBeenCalledWith('[settings] live network update failed; restart will still apply:', expect.any(Error));
    log.mockRestore();
  });

  it('stops at a rejecting step: earlier steps stay applied, later ones never run', async () => {
    const d = draft({ proxyEnabled: true, proxyUrl: '  http://127.0.0.1:7890  ', outputLanguage: 'English' });
    await expect(saveAllSettings(d, null, deps({ failing: 'saveRevisionFeedbackWindowConfig' }))).rejects.toThrow('磁盘已满');
    expect(order.at(-1)).toBe('saveRevisionFeedbackWindowConfig');
    expect(order).not.toContain('saveNovelConfig');
    expect(useWikiStore.getState().proxyConfig).toEqual({ enabled: true, url: 'http://127.0.0.1:7890', bypassLocal: true });
    expect(useWikiStore.getState().outputLanguage).toBe('Chinese');
  });

  it.each([
    [0, 12],
    [50, 30],
    [1, 3],
    [undefined, 12],
    [17, 17],
  ])('rerank maxCandidates %s is stored as %i', async (value, want) => {
    await saveAllSettings(draft({ rerankConfig: { ...useWikiStore.getState().rerankConfig, maxCandidates: value as number } }), null, deps());
    expect((saved.saveRerankConfig[0] as { maxCandidates: number }).maxCandidates).toBe(want);
    expect(useWikiStore.getState().rerankConfig.maxCandidates).toBe(want);
  });

  it.each([
    [0, 4],
    [32, 16],
    [undefined, 4],
    [3, 3],
  ])('multimodal concurrency %s is stored as %i', async (value, want) => {
    await saveAllSettings(draft({ multimodalConcurrency: value }), null, deps());
    expect((saved.saveMultimodalConfig[0] as { concurrency: number }).concurrency).toBe(want);
  });

  it.each([
    ['openai', {}, ['azureApiVersion', 'azureModelFamily', 'apiMode']],
    ['azure', { azureApiVersion: ' 2025-01-01 ', azureModelFamily: 'gpt5' }, ['apiMode']],
    ['custom', { apiMode: 'responses' }, ['azureApiVersion', 'azureModelFamily']],
  ])('provider %s keeps only its own fields, the rest of llmConfig as stored', async (provider, kept, absent) => {
    await saveAllSettings(draft({ provider, apiMode: 'responses', azureApiVersion: ' 2025-01-01 ', azureModelFamily: 'gpt5' }), null, deps());
    const llm = saved.saveLlmConfig[0] as Record<string, unknown>;
    for (const key of absent) expect(llm).not.toHaveProperty(key);
    expect(llm).toMatchObject({ provider, maxOutputTokens: 8192, functionCallingEnabled: false, ...(provider === 'azure' ? { azureApiVersion: '2025-01-01', azureModelFamily: 'gpt5' } : kept) });
  });

  it('leaves the rerank apiMode only for a custom rerank provider', async () => {
    await saveAllSettings(draft({ rerankConfig: { ...useWikiStore.getState().rerankConfig, provider: 'openai', apiMode: 'responses' } }), null, deps());
    expect(saved.saveRerankConfig[0]).not.toHaveProperty('apiMode');
  });
});
