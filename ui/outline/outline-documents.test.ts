import { describe, expect, it, vi } from 'vitest';
import { fullChapter, fullVolume } from './outline-doc-fixtures';
import { chapterProblems, completeOutlineDocument, volumeProblems } from './outline-documents';
import { RepairCounters, detectSaveableOutline, type SaveDetectionEnv } from './save-detection';

function env(over: Partial<SaveDetectionEnv> = {}): SaveDetectionEnv & { enqueue: ReturnType<typeof vi.fn>; startRepairTurn: ReturnType<typeof vi.fn> } {
  return {
    isCurrent: () => true,
    saveFailure: vi.fn(),
    operationNotice: vi.fn(),
    enqueue: vi.fn(),
    enqueueCharacterAndOutline: vi.fn(),
    sourceHint: '',
    repairs: new RepairCounters(),
    startRepairTurn: vi.fn(),
    complete: completeOutlineDocument,
    validateVolume: volumeProblems,
    validateChapter: (reply: string) => chapterProblems(reply),
    ...over,
  } as never;
}

const saveBlock = (request: Record<string, unknown>) => `\`\`\`json\n${JSON.stringify({ outlineSaveRequest: request })}\n\`\`\``;

describe('outline documents in save detection', () => {
  it('gives a complete volume outline its page and data companions', () => {
    const reply = [
      '# 第一卷 青云\n正文',
      `\`\`\`json\n${JSON.stringify({ volumeOutlineData: fullVolume() })}\n\`\`\``,
      saveBlock({ targetFolder: '卷纲', fileName: '卷纲-第01卷.md', fileType: 'volume-outline', writeMode: 'create', referencedSkills: [], sourceIntent: '生成卷纲', content: '# 第一卷 青云\n正文' }),
    ].join('\n');
    const e = env();
    detectSaveableOutline('c1', reply, e);
    expect(e.startRepairTurn).not.toHaveBeenCalled();
    const request = e.enqueue.mock.calls[0][0].requests[0];
    expect(request.htmlContent).toContain('卷纲折叠树 · 10 故事 × 10 环节');
    expect(JSON.parse(request.structuredData).stories).toHaveLength(10);
  });

  it('starts one repair turn for a volume outline without its data', () => {
    const reply = `# 卷纲\n正文\n${saveBlock({ targetFolder: '卷纲', fileName: '卷纲-第01卷.md', fileType: 'volume-outline', writeMode: 'create', referencedSkills: [], sourceIntent: 'x', content: '# 卷纲\n正文' })}`;
    const e = env();
    detectSaveableOutline('c1', reply, e);
    expect(e.startRepairTurn).toHaveBeenCalledWith('volume', expect.stringContaining('未解析到卷纲结构化数据（volumeOutlineData），无法渲染 HTML。'), expect.any(String));
  });

  it('renders a saved chapter outline from its data', () => {
    const data = { title: '章纲', story: { index: 1, name: '入门', range: '1-2', beats: '平升' }, words: 5000, chapters: [1, 2].map(fullChapter) };
    const content = '# 章纲\n本章目标：入门\n核心事件：拜师';
    const reply = `${content}\n\`\`\`json\n${JSON.stringify({ chapterOutlineData: data })}\n\`\`\`\n${saveBlock({ targetFolder: '章纲', fileName: '章纲-第01–02章.md', fileType: 'chapter-outline', writeMode: 'create', referencedSkills: [], sourceIntent: 'x', content })}`;
    const e = env();
    detectSaveableOutline('c1', reply, e);
    const request = e.enqueue.mock.calls[0]?.[0].requests[0];
    expect(e.startRepairTurn).not.toHaveBeenCalled();
    expect(request.htmlContent).toContain('章纲卡片流 · 17 节标准 × 卷纲骨架对齐');
  });
});
