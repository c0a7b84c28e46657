import { describe, expect, it, vi } from 'vitest';
import { RepairCounters, detectSaveableOutline, saveOutlineAsFile, type SaveDetectionEnv } from './save-detection';
import { closeSaveDialog, enqueueCharacterAndOutline, enqueueSaveDialog, type OutlineSaveDialogRequest, type SaveQueueState } from './save-queue';
import type { OutlineSaveRequest } from './save-requests';

const req = (fileName: string, over: Partial<OutlineSaveRequest> = {}): OutlineSaveRequest => ({
  targetFolder: '大纲',
  fileName,
  fileType: 'outline',
  writeMode: 'create',
  referencedSkills: [],
  sourceIntent: '',
  content: `# ${fileName}`,
  ...over,
});
const normal = (title: string, requests: OutlineSaveRequest[]): OutlineSaveDialogRequest => ({ title, mode: 'normal', requests, characterDrafts: [] });
const character = (): OutlineSaveDialogRequest => ({ title: '人物', mode: 'character', requests: [], characterDrafts: [] });
const EMPTY: SaveQueueState = { current: null, waiting: [] };

describe('save dialog queue', () => {
  it('merges a normal item into the open normal dialog, newer file winning, order kept', () => {
    let s = enqueueSaveDialog(EMPTY, normal('', [req('a.md'), req('b.md', { content: '旧' })]));
    s = enqueueSaveDialog(s, normal('第二个', [req('b.md', { content: '新' }), req('c.md')]));
    expect(s.waiting).toEqual([]);
    expect(s.current?.title).toBe('第二个');
    expect(s.current?.requests.map((r) => [r.fileName, r.content])).toEqual([['a.md', '# a.md'], ['b.md', '新'], ['c.md', '# c.md']]);
  });

  it('keeps a character dialog waiting behind an open one and shows it on close', () => {
    let s = enqueueSaveDialog(EMPTY, normal('大纲', [req('a.md')]));
    s = enqueueSaveDialog(s, character());
    expect(s.current?.mode).toBe('normal');
    s = closeSaveDialog(s);
    expect(s.current?.mode).toBe('character');
    expect(closeSaveDialog(s)).toEqual(EMPTY);
  });

  it('asks about characters first unless an outline dialog is open', () => {
    const fresh = enqueueCharacterAndOutline(EMPTY, character(), normal('大纲', [req('a.md')]));
    expect([fresh.current?.mode, ...fresh.waiting.map((w) => w.mode)]).toEqual(['character', 'normal']);
    const open = enqueueCharacterAndOutline(enqueueSaveDialog(EMPTY, normal('开着', [req('x.md')])), character(), normal('大纲', [req('a.md')]));
    expect(open.current?.requests.map((r) => r.fileName)).toEqual(['x.md', 'a.md']);
    expect(open.waiting.map((w) => w.mode)).toEqual(['character']);
  });
});

function env(over: Partial<SaveDetectionEnv> = {}) {
  const base = {
    isCurrent: (): boolean => true,
    saveFailure: vi.fn(),
    operationNotice: vi.fn(),
    enqueue: vi.fn(),
    enqueueCharacterAndOutline: vi.fn(),
    sourceHint: '',
    repairs: new RepairCounters(),
    startRepairTurn: vi.fn(),
  };
  // Overrides replace plain functions (validators, run checks), never the spies asserted on.
  return Object.assign(base, over) as typeof base & SaveDetectionEnv;
}
const block = (requests: unknown[]) => `\`\`\`json\n${JSON.stringify({ outlineSaveRequests: requests })}\n\`\`\``;
const raw = (fileName: string, fileType: string, content = '# 正文\n\n内容') => ({ targetFolder: '大纲', fileName, fileType, writeMode: 'create', content });

describe('detectSaveableOutline', () => {
  it('offers the requests of a block in one outline dialog', () => {
    const e = env();
    detectSaveableOutline('c1', `正文\n${block([raw('a.md', 'outline'), raw('b.md', 'setting')])}`, e);
    expect(e.enqueue).toHaveBeenCalledTimes(1);
    expect(e.enqueue.mock.calls[0][0]).toMatchObject({ title: '请确认要保存的大纲文件', mode: 'normal' });
    expect(e.enqueue.mock.calls[0][0].requests.map((r: OutlineSaveRequest) => r.fileName)).toEqual(['a.md', 'b.md']);
  });

  it('reports a broken block with the summary and offers nothing', () => {
    const e = env();
    detectSaveableOutline('c1', block([raw('a.txt', 'outline')]), e);
    expect(e.enqueue).not.toHaveBeenCalled();
    expect(e.saveFailure).toHaveBeenCalledWith(expect.stringContaining('保存请求解析失败：文件名必须是 Markdown 文件。'));
  });

  it('builds a request from a saveable reply without a block, and ignores plain chat', () => {
    const e = env();
    detectSaveableOutline('c1', `# 第一卷卷纲\n\n${'故事推进。'.repeat(30)}`, e);
    expect(e.enqueue.mock.calls[0][0].requests[0]).toMatchObject({ fileType: 'volume-outline', sourceIntent: '生成完成后自动保存' });
    const chat = env();
    detectSaveableOutline('c1', '好的，我们先聊聊主角的动机。', chat);
    expect(chat.enqueue).not.toHaveBeenCalled();
    expect(chat.saveFailure).not.toHaveBeenCalled();
  });

  it('sends characters and outlines to their dialogs, with drafts named from the files', () => {
    const e = env();
    detectSaveableOutline('c1', block([raw('角色-男主-林风.md', '人物'), raw('总纲.md', 'outline')]), e);
    const [characterItem, normalItem] = e.enqueueCharacterAndOutline.mock.calls[0];
    expect(characterItem.characterDrafts).toMatchObject([{ role: '男主', name: '林风', selected: true, confidence: 'low' }]);
    expect(normalItem.requests.map((r: OutlineSaveRequest) => r.fileName)).toEqual(['总纲.md']);
  });

  it('repairs an incomplete volume outline once per conversation, then lets it be saved', () => {
    const e = env({ validateVolume: () => ['故事数不足'] });
    const reply = block([raw('第一卷.md', 'volume-outline')]);
    detectSaveableOutline('c1', reply, e);
    expect(e.startRepairTurn).toHaveBeenCalledWith('volume', expect.stringContaining('- 第一卷.md：故事数不足'), '（系统提示：卷纲内容不完整，正在自动补全）');
    expect(e.enqueue).not.toHaveBeenCalled();
    detectSaveableOutline('c1', reply, e);
    expect(e.startRepairTurn).toHaveBeenCalledTimes(1);
    expect(e.saveFailure).toHaveBeenCalledWith('卷纲内容仍不完整（1 项）：故事数不足。可保存当前内容，或让 AI 重新生成。');
    expect(e.enqueue).toHaveBeenCalledTimes(1);
    detectSaveableOutline('c2', reply, e);
    expect(e.startRepairTurn).toHaveBeenCalledTimes(2);
  });

  it('ends the notice of a problem that is a whole sentence with one full stop', () => {
    const e = env({ validateVolume: () => ['故事3 缺少第 2 阶段。'] });
    const reply = block([raw('第一卷.md', 'volume-outline')]);
    detectSaveableOutline('c1', reply, e);
    detectSaveableOutline('c1', reply, e);
    expect(e.saveFailure).toHaveBeenCalledWith('卷纲内容仍不完整（1 项）：故事3 缺少第 2 阶段。可保存当前内容，或让 AI 重新生成。');
  });

  it('stops when the run is no longer current', () => {
    let current = true;
    const e = env({ isCurrent: () => current, takeChapterBatch: () => ((current = false), false) });
    detectSaveableOutline('c1', block([raw('a.md', 'outline')]), e);
    expect(e.enqueue).not.toHaveBeenCalled();
  });
});

describe('saveOutlineAsFile', () => {
  const manual = (over = {}) => ({ hasProject: true, hasConversation: true, error: vi.fn(), operationNotice: vi.fn(), enqueue: vi.fn(), ...over });
  it.each([
    ['no project', { hasProject: false }, '正文', '请先打开一个项目，再保存大纲'],
    ['no conversation', { hasConversation: false }, '正文', '当前没有活跃的对话，无法保存大纲'],
    ['reasoning only', {}, 'Let me think about the structure of this outline. I need to plan the chapters first.\n\nI should consider the pacing.', '内容仅包含模型思考过程，无法保存为大纲'],
    ['nothing saveable', {}, '<!-- next_step -->{}<!-- /next_step -->', '内容为空，无法保存为大纲'],
  ])('refuses with %s', (_n, over, text, message) => {
    const e = manual(over);
    saveOutlineAsFile(text, e);
    expect(e.error).toHaveBeenCalledWith(message);
    expect(e.enqueue).not.toHaveBeenCalled();
  });

  it('opens "保存大纲文件" for an outline and the character dialog for a character', () => {
    const e = manual();
    saveOutlineAsFile('# 长夜\n\n一个故事', e);
    expect(e.enqueue.mock.calls[0][0]).toMatchObject({ title: '保存大纲文件', mode: 'normal', requests: [{ fileName: '长夜.md', sourceIntent: '手动保存 AI 大纲结果' }] });
    const c = manual({ parallelCharacterResults: () => ['# 林风\n\n性格：冷', '   '] });
    saveOutlineAsFile('# 人物小传\n\n- 姓名：林风\n- 性格：冷', c);
    const item = c.enqueue.mock.calls[0][0];
    expect(item).toMatchObject({ title: '请确认要保存的人物角色', mode: 'character' });
    expect(item.characterDrafts).toHaveLength(1);
    expect(item.characterDrafts[0].confidence).toBe('high');
  });
});
