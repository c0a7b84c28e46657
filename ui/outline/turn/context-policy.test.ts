import { describe, expect, it } from 'vitest';
import { OUTLINE_READ_TOOLS, decideContextRefresh, formatReferenceBlock, shapeOutlineHistory, shortenMiddle, type ContextFacts } from './context-policy';

const facts = (f: Partial<ContextFacts>): ContextFacts => ({ hasPriorAnswer: true, referenceCount: 0, text: '这个反派动机够吗？', mode: 'standard', ...f });

describe('refresh or reuse', () => {
  it.each([
    ['the first turn', {}, false, 'refresh', '首次生成需要建立上下文。'],
    ['a plain follow-up', {}, true, 'reuse', '后续普通追问未附带新引用，也未要求重新读取资料。'],
    ['a typed read request', { text: '重新读取一下大纲再回答' }, true, 'refresh', '用户明确要求读取或刷新资料。'],
    ['a system text with 搜索', { text: '搜索结果如下', systemGenerated: true }, true, 'reuse', '后续普通追问未附带新引用，也未要求重新读取资料。'],
    ['references', { referenceCount: 1 }, true, 'refresh', '本轮带有新的引用资料。'],
    ['forced', { forceRefresh: true }, true, 'refresh', '用户手动要求强制刷新上下文。'],
    ['multi-agent', { multiAgent: true, mode: 'fast' }, true, 'refresh', '固定生成向导或多 Agent 任务需要完整上下文。'],
    ['a plan turn', { mode: 'plan', planPhase: true }, true, 'refresh', '计划模式要素盘点需要读取项目已有大纲。'],
    ['a discussion turn', { mode: 'discuss', discussPhase: true }, true, 'refresh', '共创讨论需要读取项目已有大纲再抛决策点。'],
    ['a generation turn', { intentPhase: 'generation' }, true, 'refresh', '标准大纲工作流需要完整上下文。'],
    ['a generation phase in fast mode', { mode: 'fast', intentPhase: 'generation' }, true, 'reuse', '后续普通追问未附带新引用，也未要求重新读取资料。'],
  ])('%s', (_name, f, hasPriorAnswer, mode, reason) => {
    const d = decideContextRefresh(facts({ ...f, hasPriorAnswer }));
    expect([d.mode, d.reason]).toEqual([mode, reason]);
    expect(d.disabledTools).toEqual(mode === 'reuse' ? [...OUTLINE_READ_TOOLS] : []);
  });

  it('labels a forced refresh and a reused context', () => {
    expect(decideContextRefresh(facts({ forceRefresh: true })).sourceLabel).toBe('强制刷新上下文');
    expect(decideContextRefresh(facts({ hasPriorAnswer: false })).sourceLabel).toBe('本轮将读取必要上下文');
    expect(decideContextRefresh(facts({})).sourceLabel).toBe('已复用上次上下文');
    expect(OUTLINE_READ_TOOLS).toHaveLength(12);
  });
});

const say = (role: 'user' | 'assistant', content: string) => ({ role, content });

describe('history shaping', () => {
  const reuse = { mode: 'reuse' as const };

  it('compresses seven short messages to the first question, the last answer and the last two', () => {
    const history = [say('user', '目标'), say('assistant', '一'), say('user', '二'), say('assistant', '三'), say('user', '四'), say('user', '五'), say('user', '六'), say('assistant', ' ')];
    const p = shapeOutlineHistory(history, reuse);
    expect(p.level).toBe('high');
    expect(p.messages).toEqual([say('user', '目标'), say('assistant', '三'), say('user', '五'), say('user', '六')]);
    expect(p.sources).toEqual(['过程: 已隐藏重复工具过程']);
    expect(p.instruction.split('\n')[0]).toBe('已压缩历史上下文：仅保留首轮目标、最近关键结论和最近对话，避免重复消耗 Token。');
    expect([p.showThinkingProcess, p.showToolProcess, p.showToolProcessOnError]).toEqual([false, false, true]);
  });

  it('shortens a long last answer, keeps the last four of a medium history, and uses a cached summary', () => {
    const long = 'a'.repeat(1000) + 'b'.repeat(5500);
    const high = shapeOutlineHistory([say('user', 'q'), say('assistant', long), say('user', 'x'), say('user', 'y')], reuse);
    expect(high.level).toBe('high');
    expect(high.messages[1].content).toBe(shortenMiddle(long, 1800));
    expect(high.messages[1].content).toBe(`${'a'.repeat(990)}\n\n[中间内容已压缩，保留首尾关键结论]\n\n${'b'.repeat(810)}`);

    const medium = [say('user', 'q'.repeat(1000)), say('assistant', 'a'.repeat(1000)), say('user', 'r'.repeat(300)), say('assistant', 'b'.repeat(300)), say('user', 'c')];
    expect(shapeOutlineHistory(medium, reuse)).toMatchObject({ level: 'medium', messages: medium.slice(-4) });
    const summarized = shapeOutlineHistory(medium, reuse, '前情提要');
    expect(summarized.messages).toEqual([say('assistant', '前情提要'), ...medium.slice(-2)]);
    expect(summarized.sources).toEqual(['过程: 已隐藏重复工具过程', '摘要: 已复用上下文摘要缓存']);
    expect(shapeOutlineHistory(medium, reuse, '前情提要', true).messages).toEqual(medium.slice(-2));
  });

  it('keeps the whole history when the turn refreshes', () => {
    const history = [say('user', 'q'), say('assistant', ''), say('user', 'r')];
    expect(shapeOutlineHistory(history, { mode: 'refresh' })).toMatchObject({ level: 'low', messages: [say('user', 'q'), say('user', 'r')], sources: ['过程: 将显示必要工具过程'], showToolProcess: true });
  });
});

describe('reference block', () => {
  it('lists each reference on one line with what it carries', () => {
    expect(formatReferenceBlock('看看这些', [])).toBe('看看这些');
    const text = formatReferenceBlock('看看这些', [
      { category: 'chapter', title: '第1章', path: 'wiki/chapters/1.md' },
      { category: 'outline_history', displayTitle: '卷纲讨论', conversationId: 'c-1' },
      { category: 'weird', title: '别的', skillId: 's' },
    ]);
    expect(text.split('\n').slice(-3)).toEqual(['1. 类型：章节；标题：第1章；路径：wiki/chapters/1.md', '2. 类型：AI大纲；标题：卷纲讨论；会话ID：c-1', '3. 类型：引用；标题：别的；技能ID：s']);
    expect(text).toContain('看看这些\n\n## 本条消息附带的 @ 引用\n');
  });
});
