import { describe, expect, it } from 'vitest';
import { placeholderSources, readToolSources, replySources } from './turn-sources';

describe('reply sources', () => {
  it('lists the context decision, policy and references, then finished reads and missing skills, each once', () => {
    const placeholder = placeholderSources('复用会话', '追问', ['历史: 最近 6 条'], [
      { category: 'chapter', title: '第3章' },
      { category: 'weird', displayTitle: '别的' },
    ]);
    expect(placeholder).toEqual(['上下文: 复用会话', '原因: 追问', '历史: 最近 6 条', '@章节: 第3章', '@引用: 别的']);
    const reads = readToolSources([
      { name: 'read_outline', params: { name: '总纲' }, status: 'done' },
      { name: 'search_chapters', params: { keyword: '灯塔' }, status: 'done' },
      { name: 'read_memory', params: {}, status: 'done' },
      { name: 'read_chapter', params: { path: 'x.md' }, status: 'error' },
      { name: 'write_outline_node', params: { path: 'y' }, status: 'done' },
    ]);
    expect(reads).toEqual(['大纲: 总纲', '章节: 灯塔']);
    expect(replySources(placeholder, ['网页: a'], [...reads, '大纲: 总纲'], ['story-x'])).toEqual([
      ...placeholder,
      '网页: a',
      '大纲: 总纲',
      '章节: 灯塔',
      'Skill 缺失（未强制启用）: story-x',
    ]);
  });
});
