import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { getAppStateStore, resetFileServiceForTests } from '../fs';
import { initialWikiState, useWikiStore } from '../wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../workspace-services';
import { BUILT_IN_WRITING_SKILLS } from './catalogue';
import { BUILT_IN_DE_AI_SKILLS } from './de-ai-builtins';
import { useFavoriteSkillStore } from './favorite-skill-store';
import { normalizeWritingSkill } from './writing-skill';

const A = '/书/甲';
const B = '/书/乙';
let bridge: FakeBridge;
const notices: Array<[string, string]> = [];

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  registerWorkspaceServices({ notify: (kind, message) => void notices.push([kind, message]) });
  notices.length = 0;
  useWikiStore.setState(initialWikiState());
  useFavoriteSkillStore.setState({ favorites: [], currentProjectPath: '', loaded: false, loading: false });
});

async function openProject(path: string) {
  useWikiStore.setState({ project: { id: path, name: path, path } as never });
  await useFavoriteSkillStore.getState().load(path);
}

const store = () => useFavoriteSkillStore.getState();
const own = normalizeWritingSkill({ id: 'skill:1', name: '我的节奏', content: '规则', source: 'uploaded' });

describe('starring', () => {
  it('a built-in starred in two projects is one favourite; starring again removes it', async () => {
    await openProject(A);
    await store().toggleFavorite({ library: 'writing', skill: BUILT_IN_WRITING_SKILLS[0] });
    await openProject(B);
    expect(store().isStarred('writing', BUILT_IN_WRITING_SKILLS[0])).toBe(true);
    await store().toggleFavorite({ library: 'writing', skill: BUILT_IN_WRITING_SKILLS[0] });
    expect(store().favorites).toEqual([]);
    expect(notices.map(([, m]) => m)).toEqual([`已收藏「${BUILT_IN_WRITING_SKILLS[0].name}」`, `已取消收藏「${BUILT_IN_WRITING_SKILLS[0].name}」`]);
  });

  it('one own id starred in A and B is two favourites, and the star follows the open project', async () => {
    await openProject(A);
    await store().toggleFavorite({ library: 'writing', skill: own });
    await openProject(B);
    expect(store().isFavorited('writing', own.id)).toBe(true);
    expect(store().isStarred('writing', own)).toBe(false);
    await store().toggleFavorite({ library: 'writing', skill: own });
    expect(store().favorites.map((f) => f.originProjectPath)).toEqual([A, B]);
    expect(store().isStarred('writing', own)).toBe(true);
    const saved = await (await getAppStateStore()).get<{ favorites: unknown[] }>('favoriteSkills');
    expect(saved?.favorites).toHaveLength(2);
  });

  it('a built-in de-AI skill is kept as shipped, not as the project edited it', async () => {
    await openProject(A);
    await store().toggleFavorite({ library: 'de-ai', skill: { ...BUILT_IN_DE_AI_SKILLS[1], content: '项目改过' } });
    expect(store().favorites[0]).toMatchObject({ originProjectPath: '', source: 'built-in', snapshot: { content: BUILT_IN_DE_AI_SKILLS[1].content, category: '去AI味' } });
  });

  it('a failed save puts the previous list back and says so', async () => {
    await openProject(A);
    bridge.failWhen('write_app_state_atomic', () => '磁盘已满');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await store().toggleFavorite({ library: 'writing', skill: own });
    expect(store().favorites).toEqual([]);
    expect(notices).toEqual([['error', '收藏保存失败，请重试']]);
    errors.mockRestore();
  });

  it('load for a project that is no longer open changes nothing but loading; stored junk is dropped', async () => {
    const settings = await getAppStateStore();
    await settings.set('favoriteSkills', { version: 1, favorites: [{ favoriteId: 'x', library: 'writing', skillId: 's', originProjectPath: '', source: 'built-in', snapshot: {} }, { favoriteId: 'y', library: 'writing', skillId: 's', originProjectPath: '', source: 'built-in', snapshot: {}, favoritedAt: 1 }] });
    useWikiStore.setState({ project: { id: 'b', name: 'b', path: B } as never });
    await store().load(A);
    expect(store()).toMatchObject({ favorites: [], currentProjectPath: '', loaded: false, loading: false });
    await store().load(B);
    expect(store().favorites.map((f) => f.favoriteId)).toEqual(['y']);
    expect(store().loaded).toBe(true);
  });
});

describe('copying into the open project', () => {
  async function favourite(library: 'writing' | 'de-ai', name: string, content = '内容') {
    await openProject(A);
    const skill = library === 'writing' ? normalizeWritingSkill({ id: 'skill:9', name, content, source: 'uploaded' }) : { id: 'project:9', name, description: '', templateId: 'custom', content, source: 'project' as const };
    await store().toggleFavorite({ library, skill });
    return store().favorites.find((f) => f.snapshot.name === name)!.favoriteId;
  }

  it.each([
    ['writing named like a built-in', 'writing', '章节承接', '内容', 'duplicate-name'],
    ['blank content', 'writing', '空的', '  ', 'empty-content'],
    ['de-AI named like a built-in', 'de-ai', '综合去AI味', '内容', undefined],
  ] as const)('%s', async (_name, library, name, content, reason) => {
    const id = await favourite(library, name, content);
    await openProject(B);
    const before = useWikiStore.getState().dataVersion;
    const result = await store().copyToCurrentProject(id);
    expect(result).toEqual(reason ? { ok: false, reason } : { ok: true });
    expect(useWikiStore.getState().dataVersion).toBe(reason ? before : before + 1);
  });

  it('a de-AI favourite named like one of the project skills is refused; a second copy of a writing favourite too', async () => {
    const id = await favourite('de-ai', '我的去味');
    bridge.put(`${B}/de-ai-skills.json`, JSON.stringify({ projectSkills: [{ id: 'project:1', name: '我的去味', content: 'x' }] }));
    await openProject(B);
    expect(await store().copyToCurrentProject(id)).toEqual({ ok: false, reason: 'duplicate-name' });
    const wid = await favourite('writing', '独门');
    await openProject(B);
    expect(await store().copyToCurrentProject(wid)).toEqual({ ok: true });
    const saved = JSON.parse(bridge.text(`${B}/writing-skills.json`)!);
    expect(saved.skills.at(-1)).toMatchObject({ name: '独门', source: 'uploaded', priority: 50, categoryId: '' });
    expect(await store().copyToCurrentProject(wid)).toEqual({ ok: false, reason: 'duplicate-name' });
  });

  it('no project and a damaged de-AI library give their reasons', async () => {
    const id = await favourite('de-ai', '我的去味');
    useFavoriteSkillStore.setState({ currentProjectPath: '' });
    expect(await store().copyToCurrentProject(id)).toEqual({ ok: false, reason: 'no-project' });
    bridge.put(`${B}/de-ai-skills.json`, '坏');
    await openProject(B);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await store().copyToCurrentProject(id)).toEqual({ ok: false, reason: 'write-failed' });
    errors.mockRestore();
    expect(notices.slice(-1)).toEqual([['error', '复制失败，请重试']]);
    expect(bridge.text(`${B}/de-ai-skills.json`)).toBe('坏');
  });
});
