import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { loadOutlineIndex } from './outline-index';
import { briefingNames, buildSectionBriefing } from './section-briefing';

const P = '/books/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(P);
});

describe('section briefing', () => {
  it('finds cast names in lists and short list items, not numbers', () => {
    expect(briefingNames('出场角色：林风、苏晴，阿九\n- 老周（守门人）\n- 12\n- ①\n人物:岳')).toEqual(['林风', '苏晴', '阿九', '老周']);
  });

  it('gathers states, profiles, planned and tracked foreshadowing and the story stage for the chapter', async () => {
    bridge.put(`${P}/wiki/tracking/角色状态.md`, '# 角色状态\n\n## 林风\n- **当前位置**：断剑山\n- **状态**：轻伤\n- **公众形象**：少年剑客\n\n## 苏晴\n- **当前位置**：未知\n');
    bridge.put(`${P}/wiki/tracking/上下文.md`, '| 项目 | 内容 |\n|---|---|\n| 当前剧情阶段 | 入山 |\n| 当前关系状态 | 师徒初识 |\n');
    bridge.put(`${P}/wiki/outlines/人物小传/林风.md`, '# 人物小传：林风\n北境少年，背一柄断剑。');
    bridge.put(`${P}/wiki/outlines/人物小传/白衣.md`, '# 白衣\n与本章无关。');
    bridge.put(`${P}/wiki/outlines/伏笔/伏笔表.md`, '| 伏笔 | 埋设 | 回收 |\n| --- | --- | --- |\n| 断剑来历 | 第4章 | 第40章 |\n| 灯 | 第1章 | 第9章 |\n');
    bridge.put(
      `${P}/.novel/foreshadowing-tracker.json`,
      JSON.stringify({
        items: [
          { id: 'F001', name: '断剑', description: '断剑的来历', status: 'planted', plantedChapter: 4, advancedChapters: [], relatedCharacters: [], relatedEvents: [], notes: '', importance: 'high' },
          { id: 'F002', name: '灯', description: '城中的灯', status: 'advanced', plantedChapter: 1, advancedChapters: [2], relatedCharacters: ['苏晴'], relatedEvents: [], notes: '' },
          { id: 'F003', name: '旧约', description: '旧约', status: 'abandoned', plantedChapter: 4, advancedChapters: [], relatedCharacters: [], relatedEvents: [], notes: '' },
        ],
        lastUpdated: '',
      }),
    );
    const text = await buildSectionBriefing(P, '请写第4章', 4, '出场角色：林风、苏晴', () => loadOutlineIndex(P));
    expect(text.startsWith('## 本节速记\n\n### 出场角色状态\n- **林风** 轻伤 （断剑山） ——公众形象：少年剑客\n- **苏晴** 正常\n')).toBe(true);
    expect(text).toContain('### 相关人物小传');
    expect(text).toContain('北境少年');
    expect(text).not.toContain('与本章无关');
    expect(text).toContain('### 相关伏笔规划');
    expect(text).toContain('| 断剑来历 | 第4章 | 第40章 |');
    expect(text).not.toContain('| 灯 | 第1章 |');
    expect(text).toContain('### 相关伏笔\n- 断剑的来历 — 状态：已埋设（本章埋设），重要度：高\n- 城中的灯 — 状态：推进中\n');
    expect(text).not.toContain('旧约');
    expect(text).toContain('### 世界观约束\n- 当前剧情阶段：入山\n- 当前关系状态：师徒初识');
  });

  it('asks for the states, the tracker and the story stage at once, not one after another', async () => {
    bridge.put(`${P}/wiki/tracking/角色状态.md`, '# 角色状态\n\n## 林风\n- **状态**：轻伤\n');
    bridge.put(`${P}/wiki/tracking/上下文.md`, '| 项目 | 内容 |\n|---|---|\n| 当前剧情阶段 | 入山 |\n');
    bridge.holdCommands.add('read_file');
    const building = buildSectionBriefing(P, '请写第4章', 4, '出场角色：林风', async () => ({ segments: [] }) as never);
    const asked = (end: string) => bridge.calls.some((c) => c.command === 'read_file' && String((c.args as { path?: string }).path).endsWith(end));
    await vi.waitFor(() => expect(asked('角色状态.md') && asked('上下文.md') && asked('foreshadowing-tracker.json')).toBe(true));
    bridge.holdCommands.clear();
    bridge.release();
    const text = await building;
    expect(text).toContain('- **林风** 轻伤');
    expect(text).toContain('- 当前剧情阶段：入山');
  });

  it('is empty without a chapter or without anything to say', async () => {
    expect(await buildSectionBriefing(P, '随便', undefined, '', () => loadOutlineIndex(P))).toBe('');
    expect(await buildSectionBriefing(P, '请写第4章', 4, '', () => loadOutlineIndex(P))).toBe('');
  });
});
