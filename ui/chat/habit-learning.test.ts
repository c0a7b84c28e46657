import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultUserMemory, loadUserMemory, saveUserMemory } from '../llm';
import { habitHash, HabitLearner, learnHabits, prefilterHabitMessage, readHabitProposals } from './habit-learning';

function memoryStorage() {
  const data = new Map<string, string>();
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

const answer = (memories: unknown[]) => JSON.stringify({ memories });
const proposal = (rule: string, extra: Record<string, unknown> = {}) => ({ rule, category: 'writing_preference', surfaces: ['ai-chat', 'nowhere'], confidence: 1.4, evidence_summary: '用户说明', ...extra });

describe('habit pre-filter', () => {
  it.each([
    ['以后写作时都用第一人称', 'analyse'],
    ['好的，继续', 'operation_only'],
    ['确认！就这样', 'operation_only'],
    ['生成第3章，要有打斗', 'one_off_task'],
    ['这一段写得不错呀朋友', 'no_stable_signal'],
    ['短', 'too_short'],
  ])('%s → %s', (text, verdict) => expect(prefilterHabitMessage(text)).toBe(verdict));
});

describe('habit proposals', () => {
  it('keeps valid rules and drops chapter-specific and sensitive ones', () => {
    const out = readHabitProposals(
      '```json\n' +
        answer([
          proposal('写作时始终使用第一人称叙述。'),
          proposal('第5章要多写对话。'),
          proposal('联系作者请拨打 13812345678 号码。'),
          proposal('续写时参考 12 章的节奏。'),
          proposal('回复时附上我的邮箱地址。', { evidence_summary: 'me@example.com' }),
          proposal('短', {}),
          proposal('不要使用英文标点符号。', { category: 'unknown' }),
        ]) +
        '\n```',
    );
    expect(out).toEqual([{ rule: '写作时始终使用第一人称叙述。', category: 'writing_preference', surfaces: ['ai-chat'], confidence: 1, evidenceSummary: '用户说明', scope: undefined }]);
  });

  it('hashes with SHA-256, or FNV-1a without the digest facility', () => {
    expect(habitHash('a  b', { subtle: {} })).toMatch(/^[0-9a-f]{64}$/);
    expect(habitHash('a b', { subtle: {} })).toBe(habitHash('a  b', { subtle: {} }));
    expect(habitHash('a b', null)).toMatch(/^fnv1a:[0-9a-f]{8}$/);
  });
});

describe('habit learning', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const request = (message: string, sessionKey = 's1') => ({ message, llmConfig: { provider: 'openai', model: 'm' }, surface: 'ai-chat', projectKey: '/p', sessionKey });

  it('batches three messages within 1.5 s into one call and stores the rules with their scope', async () => {
    const storage = memoryStorage();
    const extractor = vi.fn(async () => answer([proposal('写作时始终使用第一人称叙述。'), proposal('回答时先给结论再解释。', { category: 'interaction_preference' })]));
    const results: unknown[] = [];
    const learner = new HabitLearner({ storage, extractor, onResult: (r) => results.push(r) });
    expect(learner.schedule(request('以后写作时都用第一人称'))).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    learner.schedule(request('回答时先给结论再解释'));
    expect(learner.schedule(request('好的，继续'))).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(extractor).not.toHaveBeenCalled();
    learner.schedule(request('每次都不要用英文引号'));
    await vi.runAllTimersAsync();
    expect(extractor).toHaveBeenCalledTimes(1);
    const [system, user] = extractor.mock.calls[0] as unknown as [string, string];
    expect(system).toBe('你只负责提取全局用户习惯，并严格返回指定 JSON。');
    expect(user).toContain('消息 3：每次都不要用英文引号');
    expect(results).toEqual([{ status: 'learned', added: 2 }]);
    const rules = loadUserMemory(storage).rules;
    expect(rules.map((r) => [r.rule, r.scope])).toEqual([
      ['写作时始终使用第一人称叙述。', 'project'],
      ['回答时先给结论再解释。', 'global'],
    ]);
    expect(loadUserMemory(storage).analyzedSourceHashes).toHaveLength(3);
  });

  it('answers unchanged for analysed messages, budget_exhausted past the daily limit, failed on a model error', async () => {
    const storage = memoryStorage();
    saveUserMemory({ ...defaultUserMemory(), dailyLearningLimit: 1 }, storage);
    const extractor = vi.fn(async () => answer([]));
    expect(await learnHabits([request('以后写作时都用第一人称')], { storage, extractor })).toEqual({ status: 'learned', added: 0 });
    expect(await learnHabits([request('以后写作时都用第一人称')], { storage, extractor })).toEqual({ status: 'unchanged', added: 0 });
    expect(await learnHabits([request('以后回答时都先给结论')], { storage, extractor })).toEqual({ status: 'budget_exhausted', added: 0 });
    const other = memoryStorage();
    expect(await learnHabits([request('以后回答时都先给结论')], { storage: other, extractor: async () => Promise.reject(new Error('x')) })).toEqual({ status: 'failed', added: 0 });
    expect(await learnHabits([request('短')], { storage: other, extractor })).toEqual({ status: 'ignored', added: 0 });
  });

  it('learns nothing while automatic learning is off', () => {
    const storage = memoryStorage();
    saveUserMemory({ ...defaultUserMemory(), onlyManual: true }, storage);
    expect(new HabitLearner({ storage, extractor: async () => '' }).schedule(request('以后写作时都用第一人称'))).toBe(false);
  });
});
