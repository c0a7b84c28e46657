import { describe, expect, it, vi } from 'vitest';
import { estimateRepairTokens, inspectOutlineMarkdown, keepsContent, repairOutlineMarkdown, repairOutputBudget } from './markdown-repair';

const codes = (text: string) => inspectOutlineMarkdown(text).issues.map((i) => i.code);

describe('inspection', () => {
  it.each([
    ['# 标题\n\n- **甲**：一\n- 乙', []],
    ['```markdown\n# 标题\n- 一\n```', ['whole-document-code-fence']],
    ['## 二级\n- 一', ['missing-title']],
    ['# 标题\n- **甲：一\n- 乙', ['unpaired-bold']],
    ['# 标题\n`**` 与 \\** 与 **/ 不算', []],
    ['# 标题\n| 名 | 值 |\n| 甲 | 一 |', ['missing-table-separator']],
    ['# 标题\n| 名 | 值 |\n| --- | :---: |\n| 甲 | 一 |', []],
    ['# 标题\n| 名 | 值 |\n| 甲 | 一 | 二 |', []],
    ['# 标题\n```\n| a | b |\n| c | d |\n**\n```', []],
  ])('%s', (text, expected) => expect(codes(text)).toEqual(expected));
});

describe('repair', () => {
  it('returns plain prose with one heading unchanged', async () => {
    const prose = '## 一段\n\n林风站在灯塔下，看着海面上的**雾。他没有说话。';
    const model = vi.fn();
    expect(await repairOutlineMarkdown(prose, { repairWithModel: model })).toBe(prose);
    expect(model).not.toHaveBeenCalled();
  });

  it('drops the last of an odd number of bold markers without a model call', async () => {
    const model = vi.fn();
    const failed = vi.fn();
    const fixed = await repairOutlineMarkdown('# 人物\n- **林风**：守灯人\n- **苏晚：医生', { repairWithModel: model, onFailure: failed });
    expect(fixed).toBe('# 人物\n- **林风**：守灯人\n- 苏晚：医生');
    expect(model).not.toHaveBeenCalled();
    expect(failed).not.toHaveBeenCalled();
  });

  it('inserts the separator row of a two-cell table and unwraps a markdown fence', async () => {
    const fixed = await repairOutlineMarkdown('```markdown\n# 势力\n| 名称 | 目标 |\n| 灯塔会 | 守护 |\n| 潮帮 | 走私 |\n```');
    expect(fixed).toBe('# 势力\n| 名称 | 目标 |\n| --- | --- |\n| 灯塔会 | 守护 |\n| 潮帮 | 走私 |');
  });

  it('promotes the first heading, or names the text, before asking the model', async () => {
    expect(await repairOutlineMarkdown('## 伏笔\n- 一\n- 二')).toBe('# 伏笔\n- 一\n- 二');
    // A title that adds words changes the content, so the model is asked with the original.
    const model = vi.fn(async () => '# 结构化资料\n\n- 一个很长的条目'.padEnd(10, '。'));
    const failed = vi.fn();
    const text = '- 一个很长的条目\n- 另一个条目';
    expect(await repairOutlineMarkdown(text, { repairWithModel: model, onFailure: failed })).toBe(text);
    expect(model).toHaveBeenCalledTimes(1);
    expect((model.mock.calls[0] as unknown[])[0]).toBe(text);
    expect(failed).toHaveBeenCalledTimes(1);
  });

  it('rejects a model answer that drops a sentence and keeps the most complete version', async () => {
    const text = '- 第一条：林风出海。\n- 第二条：苏晚留守。\n\n| 名 | 值 |\n| 甲 | 一 |';
    const dropped = '# 林风\n- 第一条：林风出海。\n\n| 名 | 值 |\n| --- | --- |\n| 甲 | 一 |';
    const failed = vi.fn();
    const out = await repairOutlineMarkdown(text, { repairWithModel: async () => dropped, onFailure: failed });
    expect(out).toBe(text);
    expect(failed).toHaveBeenCalled();
    const good = '# 清单\n\n- 第一条：林风出海。\n- 第二条：苏晚留守。\n\n| 名 | 值 |\n| --- | --- |\n| 甲 | 一 |';
    expect(keepsContent(good, text)).toBe(false);
    const kept = '- 第一条：林风出海。\n- **第二条**：苏晚留守。\n\n| 名 | 值 |\n| --- | --- |\n| 甲 | 一 |';
    expect(keepsContent(kept, text)).toBe(true);
  });

  it('accepts a model answer that keeps the content and passes', async () => {
    const text = '- 林风：守灯人\n- 苏晚：医生\n| 名 | 值 |\n| 甲 | 一 |';
    const answer = '# 林风：守灯人\n- 苏晚：医生\n| 名 | 值 |\n| --- | --- |\n| 甲 | 一 |';
    expect(await repairOutlineMarkdown(text, { repairWithModel: async () => answer })).toBe(answer);
  });

  it('returns a trailing save-request block unchanged after the repaired body', async () => {
    const block = '```json\n{"outlineSaveRequest":{"fileName":"人物.md","content":"# 人物\\n- **林风"}}\n```';
    const out = await repairOutlineMarkdown(`# 人物\n- **林风**：守灯人\n- **苏晚：医生\n\n${block}\n`);
    expect(out).toBe(`# 人物\n- **林风**：守灯人\n- 苏晚：医生\n\n${block}`);
  });

  it('never asks the model about a text over the input limit', async () => {
    const long = `- 条目\n- ${'长'.repeat(4000)}`;
    const model = vi.fn();
    const failed = vi.fn();
    expect(await repairOutlineMarkdown(long, { repairWithModel: model, onFailure: failed })).toBe(long);
    expect(model).not.toHaveBeenCalled();
    expect(failed).toHaveBeenCalled();
  });
});

describe('budgets', () => {
  it.each([
    ['abcdefghijk', 3],
    ["don't stop-now", 3],
    ['甲乙 丙\n', 4],
  ])('%s counts %i tokens', (text, n) => expect(estimateRepairTokens(text)).toBe(n));

  it('bounds the output budget', () => {
    expect([repairOutputBudget(10), repairOutputBudget(1000), repairOutputBudget(5000)]).toEqual([256, 1228, 4096]);
  });
});
