// A chapter workflow that fails on the loopback model: two seeded chapters, and a draft far below
// the chapter's length whose expansion stays short too, so the run ends failed and offers 强制重试.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { requestTexts, type Scenario } from './fake-provider';

export function seedChapters(project: string) {
  const kz = join(project, 'KZ');
  mkdirSync(join(kz, 'chapters'), { recursive: true });
  writeFileSync(join(kz, 'chapters', '第1章.md'), '---\ntype: chapter\ntitle: "第1章 密信"\nchapter_number: 1\nchapter_status: draft\n---\n\n# 第1章 密信\n\n　　苏晴把一封密信塞进林远怀里，转身没入夜色。\n');
  writeFileSync(join(kz, 'chapters', '第2章.md'), '---\ntype: chapter\ntitle: "第2章 客栈"\nchapter_number: 2\nchapter_status: draft\n---\n\n# 第2章 客栈\n\n　　密信被人调包，林远在客栈里发觉怀中只剩一张白纸。\n');
}

export const SHORT_DRAFT_LINE = '城门下的更夫敲了三声梆子，林远攥紧袖中的白纸。';
export const SHORT_EXPANSION_LINE = '灯笼在风里打了个旋，照出墙根下一串湿漉漉的脚印。';
const SHORT_DRAFT = `# 第3章 夜探\n\n${SHORT_DRAFT_LINE.repeat(8)}`;
const SHORT_EXPANSION = `# 第3章 夜探\n\n${SHORT_EXPANSION_LINE.repeat(12)}`;

export function failingWorkflow(body: unknown): Scenario {
  const { messages, tools, toolResults } = requestTexts(body);
  if (messages.includes('你是小说写作任务规划助手。')) return { kind: 'stream', tokens: [`写作任务书：\n1. 本章必须完成：林远夜探府衙。\n${'场景推进要紧凑，冲突逐步升级，对话有攻防。'.repeat(4)}`], delayMs: 5 };
  if (messages.includes('你是小说正文扩写补足助手。')) return { kind: 'stream', tokens: [SHORT_EXPANSION], delayMs: 5 };
  if (messages.includes('你是专业小说正文写作助手。')) return { kind: 'stream', tokens: [SHORT_DRAFT], delayMs: 5 };
  if (tools.includes('run_chapter_workflow') && toolResults.length === 0) {
    return { kind: 'toolCalls', calls: [{ name: 'run_chapter_workflow', args: { intent: 'write_chapter', userRequest: '写第3章', chapterNumber: 3, workflowMode: 'standard' } }] };
  }
  return { kind: 'stream', tokens: ['好的。'], delayMs: 5 };
}
