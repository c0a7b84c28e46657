import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { resetFileServiceForTests } from '../project/fs';
import { saveActivePresetId, saveLlmConfig } from '../project/project-store';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { COMMIT_CONFLICT_TEXT, commitProviderConfig, ROLLBACK_FAILED_TEXT, saveWithRollback } from './provider-commit';

let bridge: FakeBridge;
const lastFile = () => bridge.saves[bridge.saves.length - 1] ?? {};

const deepseek = { apiKey: 'k-old', model: 'deepseek-v4-flash', maxContextSize: 1_000_000 };
const mainBefore = { ...initialWikiState().llmConfig, provider: 'custom', model: 'deepseek-v4-flash', apiKey: 'k-old', maxContextSize: 1_000_000 };

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  useWikiStore.setState({ ...initialWikiState(), providerConfigs: { deepseek }, activePresetId: 'deepseek', llmConfig: mainBefore });
});

function failWrites(times: number) {
  let left = times;
  bridge.failWhen('write_app_state_atomic', () => (left-- > 0 ? '磁盘已满' : null));
}

describe('commitProviderConfig', () => {
  it('saves a record into the store and the file, and keeps the active main configuration in step', async () => {
    const next = { ...deepseek, apiKey: 'k-new' };
    await commitProviderConfig('deepseek', next, deepseek);
    const s = useWikiStore.getState();
    expect(s.providerConfigs.deepseek).toMatchObject({ apiKey: 'k-new' });
    expect(s.llmConfig).toMatchObject({ provider: 'custom', apiKey: 'k-new', customEndpoint: 'https://api.deepseek.com/v1' });
    expect(lastFile().providerConfigs).toEqual({ deepseek: next });
    expect((lastFile().llmConfig as { apiKey: string }).apiKey).toBe('k-new');
  });

  it('refuses a record changed elsewhere since the editor loaded it', async () => {
    const first = { ...deepseek, model: 'deepseek-v4-pro' };
    await commitProviderConfig('deepseek', first, deepseek);
    await expect(commitProviderConfig('deepseek', { ...deepseek, apiKey: 'other' }, deepseek)).rejects.toThrow(COMMIT_CONFLICT_TEXT);
    expect(useWikiStore.getState().providerConfigs.deepseek).toEqual(first);
  });

  it('treats two absent entries as the same and a new id as savable', async () => {
    await commitProviderConfig('custom-1', { label: '新', model: 'm' }, undefined);
    expect(Object.keys(useWikiStore.getState().providerConfigs)).toEqual(['deepseek', 'custom-1']);
  });

  it('runs commits one after another in start order, the second seeing the first', async () => {
    const a = commitProviderConfig('deepseek', { ...deepseek, model: 'a' }, deepseek);
    const b = commitProviderConfig('deepseek', { ...deepseek, model: 'b' }, { ...deepseek, model: 'a' });
    await Promise.all([a, b]);
    expect(useWikiStore.getState().providerConfigs.deepseek).toMatchObject({ model: 'b' });
  });

  it('leaves providerConfigs, llmConfig and activePresetId as they were, in store and file, when the write fails', async () => {
    await saveLlmConfig(mainBefore);
    await saveActivePresetId('deepseek');
    await commitProviderConfig('custom-keep', { label: '旧' }, undefined);
    const before = structuredClone(lastFile());
    const store = useWikiStore.getState();
    const snapshot = { providerConfigs: store.providerConfigs, llmConfig: store.llmConfig, activePresetId: store.activePresetId };
    failWrites(1);
    await expect(commitProviderConfig('deepseek', { ...deepseek, apiKey: 'k-new' }, deepseek)).rejects.toThrow('磁盘已满');
    const after = useWikiStore.getState();
    expect({ providerConfigs: after.providerConfigs, llmConfig: after.llmConfig, activePresetId: after.activePresetId }).toEqual(snapshot);
    expect(lastFile()).toEqual(before);
  });

  it('reports a rollback that fails as well', async () => {
    failWrites(2);
    await expect(commitProviderConfig('deepseek', null, deepseek)).rejects.toThrow(ROLLBACK_FAILED_TEXT);
    expect(useWikiStore.getState().activePresetId).toBe('deepseek');
  });

  it('deleting the active configuration clears activePresetId in store and file', async () => {
    await commitProviderConfig('deepseek', null, deepseek);
    expect(useWikiStore.getState().providerConfigs).toEqual({});
    expect(useWikiStore.getState().activePresetId).toBeNull();
    expect(lastFile().activePresetId).toBeNull();
    expect(lastFile().providerConfigs).toEqual({});
  });

  it('deleting another configuration leaves the active one alone', async () => {
    await commitProviderConfig('custom-x', { label: 'x' }, undefined);
    await commitProviderConfig('custom-x', null, { label: 'x' });
    expect(useWikiStore.getState().activePresetId).toBe('deepseek');
  });
});

describe('saveWithRollback', () => {
  it('runs the undo and fails with the first error', async () => {
    const steps: string[] = [];
    await expect(
      saveWithRollback(
        async () => {
          steps.push('apply');
          throw new Error('写入失败');
        },
        async () => {
          steps.push('rollback');
        },
      ),
    ).rejects.toThrow('写入失败');
    expect(steps).toEqual(['apply', 'rollback']);
  });
});
