// Answers for the memory-extraction prompts: the fake provider's `respond` hook gets a rule that
// reads the chapter number and text out of a chapter or outline extraction request and streams back
// the snapshot JSON a model would give, naming the characters of `names` that occur in the text.
import type { Scenario } from './fake-provider';

export interface SnapshotRule {
  /** Character names looked for in the sent text. */
  names: string[];
  /** Milliseconds between the streamed pieces (default 200), so that progress can be seen. */
  delayMs?: number;
}

function userText(body: unknown): string {
  const messages = (body as { messages?: Array<{ role: string; content: unknown }> })?.messages ?? [];
  const user = messages.filter((m) => m.role === 'user').at(-1);
  return typeof user?.content === 'string' ? user.content : JSON.stringify(user?.content ?? '');
}

/** The snapshot JSON for one extraction prompt, or undefined when the request is not one. */
export function snapshotAnswer(body: unknown, rule: SnapshotRule): Scenario | undefined {
  const text = userText(body);
  const chapter = /^从以下章节提取结构化信息。[\s\S]*?章节编号：第(\d+)章\s*章节正文：\n([\s\S]*?)\n\n输出 JSON：/.exec(text);
  const outline = chapter ? null : /^请从以下大纲中提取初始设定：\n\n([\s\S]*?)\n\n输出 JSON：/.exec(text);
  if (!chapter && !outline) return undefined;
  const source = chapter ? chapter[2] : outline![1];
  const characters = rule.names.filter((n) => source.includes(n));
  const firstLine = source.replace(/^---[\s\S]*?---\s*/, '').split('\n').map((l) => l.trim()).find((l) => l && !l.startsWith('#')) ?? '';
  const snapshot = chapter
    ? {
        chapterId: `chapter-${chapter[1]}`,
        chapterNumber: Number(chapter[1]),
        summary: firstLine.slice(0, 60),
        characters,
        locations: ['长夜城'],
        events: [`第${chapter[1]}章：${firstLine.slice(0, 20)}`],
        characterStateChanges: characters.slice(0, 1).map((n) => `${n}:疲惫`),
        endingHook: '城门外传来马蹄声',
      }
    : {
        chapterId: 'outline-init',
        chapterNumber: 0,
        summary: firstLine.slice(0, 60),
        characters,
        locations: ['长夜城'],
        newCanonFacts: ['长夜城终年不见日出'],
        conflicts: ['守城与弃城之争'],
        endingHook: '',
      };
  const json = JSON.stringify(snapshot);
  const cut = Math.floor(json.length / 2);
  return { kind: 'stream', tokens: [json.slice(0, cut), json.slice(cut)], delayMs: rule.delayMs ?? 200 };
}
