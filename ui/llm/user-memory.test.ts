import { describe, expect, it, vi } from 'vitest';
import {
  addLearnedRule,
  addManualRule,
  applyUserMemory,
  defaultUserMemory,
  deleteRule,
  loadUserMemory,
  memoryStats,
  normalizeUserMemory,
  readLearningBudget,
  recordRuleFeedback,
  refreshRuleStatuses,
  saveUserMemory,
  tryConsumeLearningBudget,
  USER_MEMORY_CHANGED_EVENT,
  USER_MEMORY_CORRUPT_PREFIX,
  USER_MEMORY_KEY,
  type GlobalUserMemory,
} from './user-memory';
import type { ChatMessage } from './types';

class MemoryStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.has(k) ? this.data.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
}

const NOW = Date.UTC(2026, 5, 1, 12);
const HOUR = 3_600_000;

function learned(m: GlobalUserMemory, rule: string, hash: string, extra: Record<string, unknown> = {}) {
  return addLearnedRule(m, { rule, category: 'writing_preference', surfaces: ['all'], confidence: 0.8, evidenceSummary: 'e', sourceHash: hash, ...extra }, NOW);
}

describe('normalisation and storage', () => {
  it('gives a stored rule without id the default id from its time and text length', () => {
    const m = normalizeUserMemory({ rules: [{ rule: 'a', id: 'x' }, { rule: 'b', id: 'y' }, { rule: ' 不要用破折号 ', createdAt: 1_700_000_000_000 }] });
    expect(m.rules[2].id).toBe('memory:1700000000000:6');
    expect(m.rules[2]).toMatchObject({ category: 'manual', source: 'manual', surfaces: ['all'], confidence: 1, status: 'active', fingerprint: 'manual:不要用破折号' });
  });

  it('drops rules without text and duplicate ids, and bounds numbers', () => {
    const m = normalizeUserMemory({ rules: [{ id: 'a', rule: ' ' }, { id: 'b', rule: 'x', confidence: 7, source: 'automatic' }, { id: 'b', rule: 'y' }], maxRules: -3 });
    expect(m.rules.map((r) => [r.id, r.rule, r.confidence])).toEqual([['b', 'x', 1]]);
    expect(m.maxRules).toBe(300);
  });

  it('keeps manual rules beyond the size cap and drops learned ones lowest status first', () => {
    const rules = [
      { id: 'm1', rule: '手'.repeat(300), source: 'manual' },
      { id: 'a-active', rule: '甲'.repeat(300), source: 'automatic', status: 'active' },
      { id: 'a-candidate', rule: '乙'.repeat(300), source: 'automatic', status: 'candidate' },
      { id: 'a-expired', rule: '丙'.repeat(300), source: 'automatic', status: 'expired' },
    ];
    const probe = normalizeUserMemory({ rules });
    const bytes = memoryStats(probe).estimatedBytes;
    const m = normalizeUserMemory({ rules, maxStorageBytes: bytes - 10 });
    expect(m.rules.map((r) => r.id)).toEqual(['m1', 'a-active', 'a-candidate']);
    const tiny = normalizeUserMemory({ rules, maxStorageBytes: 1 });
    expect(tiny.rules.map((r) => r.id)).toEqual(['m1']);
  });

  it('sets a damaged stored memory aside before the next save replaces it', () => {
    const storage = new MemoryStorage();
    storage.setItem(USER_MEMORY_KEY, '{"rules":[{"rule":"手写规则"');
    expect(loadUserMemory(storage)).toEqual(defaultUserMemory());
    saveUserMemory(addManualRule(defaultUserMemory(), { rule: '新规则', category: 'manual', surfaces: ['all'] }, NOW), storage);
    const aside = [...storage.data.entries()].filter(([k]) => k.startsWith(USER_MEMORY_CORRUPT_PREFIX) && !k.endsWith('last'));
    expect(aside).toHaveLength(1);
    expect(aside[0][1]).toBe('{"rules":[{"rule":"手写规则"');
    expect(loadUserMemory(storage).rules.map((r) => r.rule)).toEqual(['新规则']);
  });

  it('does not replace a damaged value it cannot keep aside', () => {
    const storage = new MemoryStorage();
    storage.setItem(USER_MEMORY_KEY, 'not json');
    const full = { getItem: (k: string) => storage.getItem(k), setItem: () => { throw new Error('quota'); } };
    saveUserMemory(defaultUserMemory(), full);
    expect(storage.getItem(USER_MEMORY_KEY)).toBe('not json');
  });

  it('announces a save', () => {
    const seen = vi.fn();
    window.addEventListener(USER_MEMORY_CHANGED_EVENT, seen);
    saveUserMemory(defaultUserMemory(), new MemoryStorage());
    window.removeEventListener(USER_MEMORY_CHANGED_EVENT, seen);
    expect(seen).toHaveBeenCalledTimes(1);
  });
});

describe('learning and statuses', () => {
  it('never re-learns a deleted rule but records its source hash', () => {
    let m = learned(defaultUserMemory(), '对话要简短', 'h1');
    m = deleteRule(m, m.rules[0].id, NOW);
    m = learned(m, '对话要简短', 'h2');
    expect(m.rules).toEqual([]);
    expect(m.analyzedSourceHashes).toEqual(['h1', 'h2']);
  });

  it('merges evidence of the same fingerprint and promotes at the threshold', () => {
    let m = learned(defaultUserMemory(), '对话要简短', 'h1');
    expect(m.rules[0]).toMatchObject({ status: 'candidate', expiresAt: NOW + 720 * HOUR });
    m = learned(m, '对话要简短', 'h2');
    expect(m.rules).toHaveLength(1);
    expect(refreshRuleStatuses(m, NOW + 1).rules[0]).toMatchObject({ status: 'active', expiresAt: null, evidenceCount: 2 });
  });

  it.each([
    ['global', 720 * HOUR],
    ['session', 24 * HOUR],
  ])('a %s candidate with one piece of evidence expires after its time', (scope, life) => {
    const m = learned(defaultUserMemory(), '对话要简短', 'h', { scope, sessionKey: 's' });
    expect(refreshRuleStatuses(m, NOW + life - 1).rules[0].status).toBe('candidate');
    expect(refreshRuleStatuses(m, NOW + life).rules[0].status).toBe('expired');
  });

  it('marks a rule and its negation as conflicted', () => {
    let m = addManualRule(defaultUserMemory(), { rule: '不要使用破折号', category: 'output_style', surfaces: ['all'] }, NOW);
    m = addManualRule(m, { rule: '使用破折号', category: 'output_style', surfaces: ['all'] }, NOW);
    const r = refreshRuleStatuses(m, NOW);
    expect(r.rules.map((x) => x.status)).toEqual(['conflicted', 'conflicted']);
    expect(r.rules[0].conflictsWith).toEqual([r.rules[1].id]);
  });

  it('demotes a rule with more negative feedback', () => {
    let m = learned(learned(defaultUserMemory(), '多用短句', 'h1'), '多用短句', 'h2');
    m = refreshRuleStatuses(m, NOW);
    m = recordRuleFeedback(recordRuleFeedback(m, [m.rules[0].id], 'negative', NOW), [m.rules[0].id], 'negative', NOW);
    expect(refreshRuleStatuses(m, NOW).rules[0]).toMatchObject({ status: 'candidate', expiresAt: NOW + 2_592_000_000 });
  });

  it('folds near-duplicate learned rules together', () => {
    let m = learned(defaultUserMemory(), '请使用短句', 'h1', { confidence: 0.4 });
    m = learned(m, '始终使用短句', 'h2', { confidence: 0.9 });
    const r = refreshRuleStatuses(m, NOW);
    expect(r.rules).toHaveLength(1);
    expect(r.rules[0]).toMatchObject({ rule: '始终使用短句', confidence: 0.9, evidenceCount: 2, status: 'active' });
  });
});

describe('daily learning budget', () => {
  it('refuses the 21st call of a day and allows it the next day', () => {
    const storage = new MemoryStorage();
    for (let i = 0; i < 20; i++) expect(tryConsumeLearningBudget(storage, 20, 100, NOW)).toBe(true);
    expect(tryConsumeLearningBudget(storage, 20, 100, NOW)).toBe(false);
    expect(readLearningBudget(storage, NOW)).toMatchObject({ calls: 20, inputChars: 2_000 });
    expect(tryConsumeLearningBudget(storage, 20, 100, NOW + 24 * HOUR)).toBe(true);
    storage.setItem('kavi.user-memory-learning-budget.v1', 'broken');
    expect(readLearningBudget(storage, NOW).calls).toBe(0);
  });
});

describe('selection and injection', () => {
  function withRules(...rules: Array<{ rule: string; category?: string; surfaces?: string[] }>) {
    const storage = new MemoryStorage();
    let m = defaultUserMemory();
    for (const r of rules) m = addManualRule(m, { rule: r.rule, category: r.category ?? 'manual', surfaces: r.surfaces ?? ['all'] }, NOW);
    saveUserMemory(m, storage);
    return { storage, ids: m.rules.map((r) => r.id) };
  }

  it('injects selected rules into the system prompt and counts their use', () => {
    const { storage } = withRules({ rule: '段落要短' });
    const msgs: ChatMessage[] = [{ role: 'system', content: '你是助手。 ' }, { role: 'user', content: '你好' }];
    const { messages, decision } = applyUserMemory(msgs, {}, storage, NOW);
    expect(messages[0].content).toBe('你是助手。\n\n## 全局用户规则\n以下规则来自用户长期习惯。当前用户请求与历史规则冲突时，以当前请求为准。\n- [用户手动规则] 段落要短');
    expect(decision).toMatchObject({ surface: 'ai-chat', candidateCount: 1, filtered: [] });
    expect(loadUserMemory(storage).rules[0]).toMatchObject({ usageCount: 1, lastUsedAt: NOW });
  });

  it('filters by surface and by what the current task forbids', () => {
    const { storage, ids } = withRules({ rule: '检查错别字', surfaces: ['review'] }, { rule: '使用第一人称叙述' });
    const { messages, decision } = applyUserMemory([{ role: 'user', content: '不要再用第一人称，写一段' }], {}, storage, NOW);
    expect(messages).toEqual([{ role: 'user', content: '不要再用第一人称，写一段' }]);
    expect(decision!.filtered).toEqual([
      { ruleId: ids[0], reason: 'surface_mismatch' },
      { ruleId: ids[1], reason: 'current_task_conflict' },
    ]);
  });

  it('classifies the task and blocks categories on review', () => {
    const { storage, ids } = withRules({ rule: '多用比喻', category: 'writing_preference' });
    const { decision } = applyUserMemory([{ role: 'user', content: '帮我检查这一章的连贯性' }], {}, storage, NOW);
    expect(decision).toMatchObject({ surface: 'review', filtered: [{ ruleId: ids[0], reason: 'category_blocked' }] });
  });

  it('puts the block into the last user message after a cache mark', () => {
    const { storage } = withRules({ rule: '段落要短' });
    const msgs: ChatMessage[] = [
      { role: 'system', content: [{ type: 'text', text: 'core', cacheControl: true }] },
      { role: 'user', content: [{ type: 'text', text: 'ctx', cacheControl: true }, { type: 'text', text: '问题' }] },
    ];
    const { messages } = applyUserMemory(msgs, {}, storage, NOW);
    expect(messages[0]).toEqual(msgs[0]);
    const parts = messages[1].content as Array<{ text: string }>;
    expect(parts.map((p) => p.text)).toEqual(['ctx', '\n\n', expect.stringContaining('段落要短'), '\n\n## 当前用户请求\n', '问题']);
  });

  it('reports nothing when skipped, and everything as disabled when reading is off', () => {
    const { storage, ids } = withRules({ rule: '段落要短' });
    expect(applyUserMemory([{ role: 'user', content: 'x' }], { skipUserMemory: true }, storage, NOW).decision).toBeNull();
    saveUserMemory({ ...loadUserMemory(storage), autoRead: false }, storage);
    const { messages, decision } = applyUserMemory([{ role: 'user', content: 'x' }], {}, storage, NOW);
    expect(messages).toEqual([{ role: 'user', content: 'x' }]);
    expect(decision!.filtered).toEqual([{ ruleId: ids[0], reason: 'disabled' }]);
  });
});
