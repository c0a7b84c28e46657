import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage, LlmConfig, StreamChatCallbacks } from '../llm';
import { buildReviewPrompt, findJsonArray, reviewChapter, splitChapter, type ReviewDeps } from './chapter-review';
import type { StreamFn } from './review-model';

const CONFIG = { provider: 'openai', model: 'fake', apiKey: 'k', maxContextSize: 204800 } as unknown as LlmConfig;

interface Call {
  messages: ChatMessage[];
  signal?: AbortSignal;
}

function deps(stream: StreamFn, over: Partial<ReviewDeps> = {}): ReviewDeps {
  return {
    stream,
    model: () => ({ config: CONFIG, usable: true }),
    context: () => null,
    auras: async () => '',
    wait: async () => {},
    ...over,
  };
}

/** A stream that answers by the piece its prompt carries. */
function scripted(answer: (user: string, call: Call) => string | Error | 'hang', calls: Call[] = []): StreamFn {
  return async (_config, messages, cb: StreamChatCallbacks, signal) => {
    const call = { messages, signal };
    calls.push(call);
    const user = String(messages[1].content);
    const out = answer(user, call);
    if (out === 'hang') {
      await new Promise<void>((resolve) => signal?.addEventListener('abort', () => resolve()));
      cb.onDone();
      return;
    }
    if (out instanceof Error) return cb.onError(out);
    cb.onToken(out);
    cb.onDone();
  };
}

const chapterOf = (n: number) => Array.from({ length: n }, (_, i) => String.fromCharCode(0x4e00 + (i % 500))).join('');
const bodyOf = (user: string) => user.slice(user.indexOf('章节正文：\n') + 6, user.indexOf('\n\n请输出 JSON 数组'));

afterEach(() => {
  vi.useRealTimers();
});

describe('chapter pieces', () => {
  it('reviews 30,000 characters in three labelled pieces that keep every character', async () => {
    const content = chapterOf(30_000);
    const calls: Call[] = [];
    const issues = await reviewChapter('/p', content, 3, {}, undefined, deps(scripted(() => '[]', calls)));
    expect(issues).toEqual([]);
    const bodies = calls.map((c) => bodyOf(String(c.messages[1].content)));
    expect(bodies.map((b) => b.slice(0, 9))).toEqual(['【第1段/共3段】', '【第2段/共3段】', '【第3段/共3段】']);
    for (const b of bodies) expect(b.length).toBeLessThanOrEqual(12_000);
    expect(bodies.map((b) => b.slice(10)).join('')).toBe(content);
  });

  it('reports the part beyond three pieces as an info issue instead of passing it', async () => {
    const content = chapterOf(40_000);
    const { pieces, unreviewed } = splitChapter(content);
    expect(pieces).toHaveLength(3);
    expect(unreviewed).toEqual({ start: 35_970, end: 40_000 });
    const issues = await reviewChapter('/p', content, 3, {}, undefined, deps(scripted(() => '[]')));
    expect(issues).toEqual([expect.objectContaining({ severity: 'info', message: '本章第 35971–40000 字超出单次审稿的长度，没有经过审阅。' })]);
  });

  it('sends a short chapter whole and unlabelled, and concatenates issues in piece order', async () => {
    expect(splitChapter('短章').pieces).toEqual([{ text: '短章', start: 0, end: 2 }]);
    const content = chapterOf(13_000);
    const issues = await reviewChapter(
      '/p',
      content,
      1,
      {},
      undefined,
      deps(scripted((user) => `分析……\n[{"severity":"critical","message":"${bodyOf(user).slice(0, 9)}"}]`)),
    );
    expect(issues.map((i) => [i.severity, i.type, i.message])).toEqual([
      ['warning', 'unknown', '【第1段/共2段】'],
      ['warning', 'unknown', '【第2段/共2段】'],
    ]);
  });

  it('lets one failing piece cancel the others', async () => {
    const calls: Call[] = [];
    const stream = scripted((user) => (bodyOf(user).startsWith('【第2段') ? '没有数组' : 'hang'), calls);
    await expect(reviewChapter('/p', chapterOf(30_000), 3, { throwOnFailure: true }, undefined, deps(stream))).rejects.toThrow('第 2 段审稿未返回结构化 JSON 结果');
    expect(calls.map((c) => c.signal?.aborted)).toEqual([true, false, true]);
    // Without the ask to raise, a piece without an array only drops its own issues.
    const mixed = scripted((user) => (bodyOf(user).startsWith('【第2段') ? '{}' : '[{"message":"m"}]'));
    expect((await reviewChapter('/p', chapterOf(30_000), 3, {}, undefined, deps(mixed))).map((i) => i.message)).toEqual(['m', 'm']);
  });

  it('retries a failed call twice after two seconds, then gives up', async () => {
    vi.useFakeTimers();
    const thinking: string[] = [];
    let n = 0;
    const flaky = scripted(() => (++n <= 2 ? new Error('socket hang up') : '[{"severity":"error","type":"timeline","message":"时间错"}]'));
    const run = reviewChapter('/p', '正文', 1, { onThinking: (t) => thinking.push(t) }, undefined, deps(flaky, { wait: (ms) => new Promise((r) => setTimeout(r, ms)) }));
    await vi.advanceTimersByTimeAsync(1_999);
    expect(n).toBe(1);
    await vi.advanceTimersByTimeAsync(2_001);
    const issues = await run;
    expect(n).toBe(3);
    expect(issues[0]).toMatchObject({ severity: 'error', type: 'timeline', message: '时间错', evidence: '' });
    expect(thinking).toContain('## 深度审查\n网络波动，正在重试...');

    n = 0;
    const dead = scripted(() => (++n, new Error('socket hang up')));
    const failing = reviewChapter('/p', '正文', 1, { throwOnFailure: true }, undefined, deps(dead, { wait: (ms) => new Promise((r) => setTimeout(r, ms)) }));
    const caught = failing.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await caught).toBe('socket hang up');
    expect(n).toBe(3);
  });

  it('stops a silent model after 300 seconds with the timeout message', async () => {
    vi.useFakeTimers();
    const run = reviewChapter('/p', '正文', 1, { throwOnFailure: true }, undefined, deps(scripted(() => 'hang'))).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(await run).toBe('审稿模型输出超时');
  });

  it('answers "已停止生成" for a stopped review and refuses without a usable model', async () => {
    const stop = new AbortController();
    const run = reviewChapter('/p', '正文', 1, {}, stop.signal, deps(scripted(() => 'hang')));
    setTimeout(() => stop.abort(), 5);
    await expect(run).rejects.toThrow('已停止生成');
    const none = deps(scripted(() => '[]'), { model: () => ({ config: CONFIG, usable: false }) });
    expect(await reviewChapter('/p', '正文', 1, {}, undefined, none)).toEqual([]);
    await expect(reviewChapter('/p', '正文', 1, { throwOnFailure: true }, undefined, none)).rejects.toThrow('未配置可用的审稿模型');
  });
});

describe('reading the answer', () => {
  it.each([
    ['analysis with brackets before the final array', '阶段1：[核对] 依据 [1][2]\n结论：见下\n[{"message":"a","evidence":"[原文]"}]', '[{"message":"a","evidence":"[原文]"}]'],
    ['nested arrays', '[[1],[2]]', '[[1],[2]]'],
    ['no array', '审稿通过', null],
    ['a broken last array falls back to first "[" to last "]"', '[1] 然后 2]', '[1] 然后 2]'],
  ])('%s', (_name, input, expected) => {
    expect(findJsonArray(input)).toBe(expected);
  });
});

describe('the review prompt', () => {
  it('carries the full checklist with the plan line and block only when a plan is given', () => {
    const plain = buildReviewPrompt('上下文', '正文', {});
    expect(plain).toContain('18. 是否缺少章节钩子\n\n请特别核查：');
    expect(plain).not.toContain('用户已确认的章节计划');
    const planned = buildReviewPrompt('上下文', '正文', { planBlueprint: '  场景一  ' });
    expect(planned).toContain('19. 是否偏离用户已确认的章节计划（场景序列、信息流、伏笔动作、结尾钩子）');
    expect(planned).toContain('evidence 引用正文偏离片段，relatedMemory 引用计划原文。\n\n场景一\n\n1. 角色提取');
    const character = buildReviewPrompt('', '正文', { characterOnly: true });
    expect(character.startsWith('\n\n角色一致性专项审查：\n- 阶段1：角色提取：必须使用高级 thinking，先分析证据，再给结论。')).toBe(true);
    expect(character).toContain('5. 是否角色知道了不该知道的信息\n\n\n\n角色命中记忆库检查（必须执行）：\n1. 角色提取');
    expect(character.endsWith('如果没有发现问题，输出空数组 []。')).toBe(true);
  });
});
