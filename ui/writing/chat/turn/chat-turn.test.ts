import { beforeEach, describe, expect, it, vi } from 'vitest';
import { bindStoryFramework, clearActiveBinding, deleteStoryFramework, saveStoryFramework, type StoryFramework } from '../../../context';
import { setTransport } from '../../../platform';
import { FakeBridge } from '../../../platform/test-support/fake-bridge';
import { useWikiStore } from '../../../project/wiki-store';
import { ToolRegistry } from '../../../agent/tool-registry';
import { agentSetup, boundFrameworkTitle, keepChatSkillsLoaded, loadChatSkills } from './chat-turn';
import type { TurnAgentSetup } from './send-turn';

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

describe("the chat's agent setup between turns", () => {
  const extra = { getPlanBlueprint: () => null, getSelectedSkillsPrompt: () => null, systemPrompt: '规则' };
  const definitions = (setup: TurnAgentSetup, more: { listAhead?: boolean } = {}) => {
    const registry = new ToolRegistry();
    setup.registerTools(registry, { ...extra, ...more });
    return JSON.stringify(registry.list().map((t) => ({ name: t.name, description: t.description, parameters: t.parameters })));
  };
  const chapterListings = () => bridge.calls.filter((c) => c.command === 'list_directory' && String((c.args as { path?: string } | undefined)?.path).endsWith('/wiki/chapters')).length;
  const library = (...names: string[]) =>
    bridge.put(`${P}/writing-skills.json`, JSON.stringify({ version: 1, skills: names.map((name, i) => ({ id: `user-${i}`, name, content: `${name}的写法。`, enabled: true, category: 'style' })) }));
  // Each case starts from skills of its own, so nothing kept by an earlier case is taken for its first build.
  let opened = 0;
  const open = () => {
    library(`开篇技法${++opened}`);
    bridge.mkdirs(`${P}/wiki/chapters`);
    bridge.mkdirs('/books/晨光/wiki/chapters');
    useWikiStore.setState({ project: { path: P, name: '长夜' } as never, dataVersion: 70 + 10 * opened, novelMode: true, aiWorkflowMode: 'fast' });
  };

  it.each([
    ['the project', () => useWikiStore.setState({ project: { path: '/books/晨光', name: '晨光' } as never })],
    ['the skills (a new data version that reads other skills)', () => (library('夜行笔法'), useWikiStore.getState().bumpDataVersion())],
    ['the workflow mode', () => useWikiStore.setState({ aiWorkflowMode: 'strict' })],
    ['the novel mode', () => useWikiStore.setState({ novelMode: false })],
    ['the reasoning depth', () => useWikiStore.setState({ aiChatReasoningDepth: 'high' } as never)],
    ['the model settings', () => useWikiStore.setState((s) => ({ llmConfig: { ...s.llmConfig, maxContextSize: 8192 } }))],
    ['the model settings changed in place', () => void ((useWikiStore.getState().llmConfig as unknown as { maxContextSize: number }).maxContextSize = 4096)],
  ])('is built again when %s changes', async (_, change) => {
    open();
    const first = (await agentSetup())!;
    expect((await agentSetup())!.availableSkills).toBe(first.availableSkills);
    change();
    const next = (await agentSetup())!;
    expect(next.availableSkills).not.toBe(first.availableSkills);
    expect((await agentSetup())!.availableSkills).toBe(next.availableSkills);
  });

  it.each([
    ['the skills (a new data version that reads other skills)', () => (library('夜行笔法'), useWikiStore.getState().bumpDataVersion())],
    ['the workflow mode', () => useWikiStore.setState({ aiWorkflowMode: 'strict' })],
    ['the model settings changed in place', () => void ((useWikiStore.getState().llmConfig as unknown as { maxContextSize: number }).maxContextSize = 2048)],
  ])('registers the tool names the chain reads once until %s changes', async (_, change) => {
    open();
    const register = vi.spyOn(ToolRegistry.prototype, 'register');
    try {
      const first = (await agentSetup())!;
      const names = first.toolNames!();
      const built = register.mock.calls.length;
      expect(built).toBeGreaterThan(0);
      expect(names.map((t) => t.name)).toEqual(JSON.parse(definitions(first)).map((t: { name: string }) => t.name));
      register.mockClear();
      expect(first.toolNames!()).toBe(names);
      expect((await agentSetup())!.toolNames!()).toBe(names);
      expect(register).not.toHaveBeenCalled();
      change();
      const again = (await agentSetup())!.toolNames!();
      expect(again).not.toBe(names);
      expect(register).toHaveBeenCalledTimes(built);
    } finally {
      register.mockRestore();
    }
  });

  it('keeps the tool names without listing the chapters folder for them', async () => {
    open();
    (await agentSetup())!.toolNames!();
    await new Promise((r) => setTimeout(r, 20));
    expect(chapterListings()).toBe(0);
  });

  it('is kept across what it is not built from, and offers the same tools as when it was built', async () => {
    open();
    const first = (await agentSetup())!;
    const before = definitions(first);
    useWikiStore.setState({ selectedFile: `${P}/wiki/chapters/第1章.md`, planExecuteEnabled: true, searchApiConfig: { provider: 'none' } } as never);
    const kept = (await agentSetup())!;
    expect(kept.availableSkills).toBe(first.availableSkills);
    expect(definitions(kept)).toBe(before);
    // Every turn's file refresh moves the data version: skills read again as they were keep the setup and its tool names.
    const names = kept.toolNames!();
    useWikiStore.getState().bumpDataVersion();
    const reread = (await agentSetup())!;
    expect(reread.availableSkills).toBe(first.availableSkills);
    expect(reread.toolNames!()).toBe(names);
    expect(JSON.parse(before).map((t: { name: string }) => t.name)).toEqual(expect.arrayContaining(['read_chapter', 'apply_skill', 'web_search', 'run_chapter_workflow']));
    expect(JSON.parse(before).map((t: { name: string }) => t.name)).not.toContain('write_chapter');
  });

  it('names a skill added to the library in the next turn', async () => {
    open();
    const first = (await agentSetup())!;
    expect(definitions(first)).not.toContain('灯下笔法');
    library(`开篇技法${opened}`, '灯下笔法');
    useWikiStore.getState().bumpDataVersion();
    expect(definitions((await agentSetup())!)).toContain('灯下笔法');
  });

  it('lists the chapters folder afresh each turn, and not at all for a run that offers no read tool', async () => {
    open();
    const settle = () => new Promise((r) => setTimeout(r, 20));
    const a = (await agentSetup())!;
    definitions(a);
    await settle();
    const once = chapterListings();
    expect(once).toBeGreaterThan(0);
    // The turn's second registry (its chain's, or its context cache's) shares the turn's scan.
    definitions(a);
    await settle();
    expect(chapterListings()).toBe(once);
    definitions((await agentSetup())!);
    await settle();
    expect(chapterListings()).toBe(2 * once);
    definitions((await agentSetup())!, { listAhead: false });
    await settle();
    expect(chapterListings()).toBe(2 * once);
  });
});
