import { beforeEach, describe, expect, it, vi } from 'vitest';
import { bindStoryFramework, clearActiveBinding, deleteStoryFramework, saveStoryFramework, type StoryFramework } from '../../../context';
import { setTransport } from '../../../platform';
import { FakeBridge } from '../../../platform/test-support/fake-bridge';
import { useWikiStore } from '../../../project/wiki-store';
import { boundFrameworkTitle, keepChatSkillsLoaded, loadChatSkills } from './chat-turn';

const P = '/books/长夜';
const framework = (id: string, title: string): StoryFramework => ({
  id,
  title,
  createdAt: '2030-01-01T00:00:00.000Z',
  sourceChapters: 3,
  targetWords: 100000,
  simulationMode: 'event-driven',
  premise: '城中灯灭',
  nodes: [{ index: 1, phase: '起', title: '灯灭', coreConflict: '冲突', involvedCharacters: ['林砚'], goal: '目标', causeFromPrev: '前因', expectedOutcome: '结果' }],
});

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(P);
});

describe('the bound story framework of the chat', () => {
  it('is read again only when the binding version, the novel mode or the project changes', async () => {
    await saveStoryFramework(P, framework('fw-1', '长夜破局'));
    await saveStoryFramework(P, framework('fw-2', '晨光'));
    await bindStoryFramework(P, framework('fw-1', '长夜破局'), 10);
    expect(await boundFrameworkTitle(P, true, 1)).toBe('长夜破局');

    // Binding another framework without bumping the version changes nothing yet.
    await bindStoryFramework(P, framework('fw-2', '晨光'), 10);
    expect(await boundFrameworkTitle(P, true, 1)).toBe('长夜破局');
    expect(await boundFrameworkTitle(P, true, 2)).toBe('晨光');
    expect(await boundFrameworkTitle(P, false, 2)).toBe('晨光');

    // A binding whose framework was deleted, and no binding at all, give no title.
    await deleteStoryFramework(P, 'fw-2');
    expect(await boundFrameworkTitle(P, true, 3)).toBeNull();
    await clearActiveBinding(P);
    expect(await boundFrameworkTitle(P, true, 4)).toBeNull();
    expect(await boundFrameworkTitle(null, true, 5)).toBeNull();
  });
});

describe("the chat's skills", () => {
  const skillReads = () => bridge.calls.filter((c) => c.command === 'read_file' && String((c.args as { path?: string } | undefined)?.path).endsWith('/writing-skills.json')).length;

  it('are read when the data version changes, and a send of that version reads nothing more', async () => {
    useWikiStore.setState({ project: { path: P, name: '长夜' } as never, dataVersion: 40 });
    const stop = keepChatSkillsLoaded();
    await vi.waitFor(() => expect(skillReads()).toBe(1));
    await loadChatSkills(P, 40);
    expect(skillReads()).toBe(1);

    // The next version is read again, by the change itself rather than by the send.
    bridge.put(`${P}/writing-skills.json`, JSON.stringify({ version: 1, skills: [] }));
    useWikiStore.getState().bumpDataVersion();
    await vi.waitFor(() => expect(skillReads()).toBe(2));
    await loadChatSkills(P, 41);
    expect(skillReads()).toBe(2);

    stop();
    useWikiStore.getState().bumpDataVersion();
    await new Promise((r) => setTimeout(r, 20));
    expect(skillReads()).toBe(2);
    useWikiStore.setState({ project: null });
  });
});
