// Fetch and test actions of a custom configuration card. Each action takes a fresh token; a newer
// action, any draft change or the card going away makes its result drop silently.
import { useEffect, useRef, useState } from 'react';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { redactSecrets, validateEndpointUrl } from './error-text';
import { listProviderModels } from './model-list';
import { testConnection, testFunction, type TestResult } from './model-tests';
import { uniqueSortedModels } from './model-ids';

export type TestKind = 'connection' | 'function';

export interface Feedback {
  error: boolean;
  text: string;
}

/** A passed test's closing words follow the card as it is now: a save after the test drops the
 * unsaved note rather than leaving it to contradict the footer's 当前配置已保存. */
export function testSummary(kind: TestKind, total: number, failures: Array<[string, string]>, dirty: boolean, dirtyWhenTested = dirty): string {
  if (failures.length) {
    return `测试完成，${total - failures.length}/${total} 通过。${failures.map(([id, reason]) => `${id}：${reason}`).join('；')}`;
  }
  const note = dirty ? '当前配置尚未保存。' : dirtyWhenTested ? '' : '本次测试没有修改配置。';
  return `${kind === 'connection' ? '连接' : '功能'}测试通过（${total}/${total}）。${note}`;
}

/** A finished test is kept as its facts, worded at render time with the card's dirty state. */
interface TestOutcome {
  kind: TestKind;
  total: number;
  failures: Array<[string, string]>;
  dirtyWhenTested: boolean;
}

export interface CardActionDeps {
  list?: (c: LlmConfig) => Promise<{ models: string[] }>;
  tests?: Record<TestKind, (c: LlmConfig) => Promise<TestResult>>;
}

const defaultTests: Record<TestKind, (c: LlmConfig) => Promise<TestResult>> = { connection: (c) => testConnection(c), function: (c) => testFunction(c) };

export function useCardActions(draft: ProviderConfig, revision: number, dirty: boolean, configFor: (model: string) => LlmConfig, deps: CardActionDeps = {}) {
  const [shown, setFeedback] = useState<Feedback | TestOutcome | null>(null);
  const feedback: Feedback | null =
    shown && 'total' in shown ? { error: shown.failures.length > 0, text: testSummary(shown.kind, shown.total, shown.failures, dirty, shown.dirtyWhenTested) } : shown;
  const [fetched, setFetched] = useState<string[] | null>(null);
  const [failed, setFailed] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const token = useRef(0);
  const lastKind = useRef<TestKind>('connection');
  const secrets = [draft.apiKey];
  const list = deps.list ?? listProviderModels;
  const tests = deps.tests ?? defaultTests;

  useEffect(() => {
    token.current += 1;
    setFeedback(null);
    setBusy(false);
  }, [revision]);
  const connection = `${draft.baseUrl ?? ''}\u0000${draft.apiKey ?? ''}\u0000${draft.apiMode ?? ''}`;
  useEffect(() => {
    setFetched(null);
    setFailed([]);
  }, [connection]);
  useEffect(
    () => () => {
      token.current += 1;
    },
    [],
  );

  const start = (): (() => boolean) | null => {
    if (busy) return null;
    const problem = validateEndpointUrl(draft.baseUrl);
    if (problem) {
      setFeedback({ error: true, text: problem });
      return null;
    }
    const mine = ++token.current;
    setBusy(true);
    return () => token.current === mine;
  };

  const fetchModels = async () => {
    const current = start();
    if (!current) return;
    setFeedback({ error: false, text: '正在拉取模型列表…' });
    try {
      const result = await list(configFor((draft.model ?? '').trim()));
      if (!current()) return;
      setFetched(uniqueSortedModels(result.models));
      setFeedback(null);
    } catch (err) {
      if (current()) setFeedback({ error: true, text: `操作失败：${redactSecrets(err, secrets)}` });
    } finally {
      if (current()) setBusy(false);
    }
  };

  const runTests = async (kind: TestKind, ids: string[]) => {
    if (!ids.length) {
      if (!busy) setFeedback({ error: true, text: validateEndpointUrl(draft.baseUrl) ?? '请先在模型框中选择要测试的模型。' });
      return;
    }
    const current = start();
    if (!current) return;
    lastKind.current = kind;
    const failures: Array<[string, string]> = [];
    setFeedback({ error: false, text: `正在测试 0/${ids.length}…` });
    try {
      for (let i = 0; i < ids.length; i++) {
        try {
          const r = await tests[kind](configFor(ids[i]));
          if (!r.ok) failures.push([ids[i], redactSecrets(r.message, secrets)]);
        } catch (err) {
          failures.push([ids[i], redactSecrets(err, secrets)]);
        }
        if (!current()) return;
        setFeedback({ error: false, text: `已测试 ${i + 1}/${ids.length}` });
      }
      setFailed(failures.map(([id]) => id));
      setFeedback({ kind, total: ids.length, failures, dirtyWhenTested: dirty });
    } catch (err) {
      if (current()) setFeedback({ error: true, text: `操作失败：${redactSecrets(err, secrets)}` });
    } finally {
      if (current()) setBusy(false);
    }
  };

  const savedIds = (draft.savedModels ?? []).map((m) => m.model);
  const test = (kind: TestKind) => runTests(kind, savedIds);
  const retry = () => runTests(lastKind.current, failed);

  /** Keeps failed marks only for models still listed (after a discard). */
  const keepFailedListed = (models: readonly string[]) => setFailed((f) => f.filter((id) => models.includes(id)));

  return { feedback, fetched, failed, busy, fetchModels, test, retry, keepFailedListed };
}
