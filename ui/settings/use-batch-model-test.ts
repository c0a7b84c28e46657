// Testing several models of one configuration one after another; a newer configuration, a newer run
// or the editor going away stops a run before its next model and leaves no result.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { LlmConfig } from '../llm/types';
import { redactSecrets } from './error-text';
import { testChatModel } from './model-tests';

export interface ModelTestState {
  loading: boolean;
  success: boolean;
  message: string;
  failedModels?: string[];
}

export const IDLE_TEST_STATE: ModelTestState = { loading: false, success: false, message: '' };

type ConfigFor = (id: string) => LlmConfig;

export function useBatchModelTest(config: LlmConfig, enabled: boolean, probe: (c: LlmConfig) => Promise<unknown> = testChatModel) {
  const [modelTestState, setState] = useState<ModelTestState>(IDLE_TEST_STATE);
  const token = useRef(0);
  const running = useRef(false);
  const failed = useRef<string[]>([]);
  const configText = JSON.stringify(config);

  useEffect(() => {
    token.current += 1;
    running.current = false;
    if (enabled) setState(IDLE_TEST_STATE);
  }, [configText, enabled]);
  useEffect(
    () => () => {
      token.current += 1;
    },
    [],
  );

  const run = useCallback(
    async (ids: string[], configFor: ConfigFor) => {
      if (!enabled || running.current) return;
      if (!ids.length || ids.some((id) => !id.trim())) {
        setState({ ...IDLE_TEST_STATE, message: '请先输入或选择模型。' });
        return;
      }
      const mine = ++token.current;
      const current = () => token.current === mine;
      running.current = true;
      setState({ loading: true, success: false, message: '正在测试…' });
      const failures: string[] = [];
      const entries: string[] = [];
      try {
        for (let i = 0; i < ids.length; i++) {
          if (!current()) return;
          const id = ids[i];
          setState({ loading: true, success: false, message: `正在测试 ${i + 1}/${ids.length}：${id}` });
          const c = configFor(id);
          try {
            await probe(c);
          } catch (err) {
            failures.push(id);
            entries.push(`${id}：${redactSecrets(err, [c.apiKey])}`);
          }
        }
        if (!current()) return;
        failed.current = failures;
        const passed = ids.length - failures.length;
        setState({
          loading: false,
          success: failures.length === 0,
          failedModels: failures,
          message: failures.length
            ? `测试完成，${passed}/${ids.length} 通过。${entries.join('；')}`
            : `测试通过（${ids.length}/${ids.length}）。本次测试没有保存配置。`,
        });
      } finally {
        if (current()) running.current = false;
      }
    },
    [enabled, probe],
  );

  const retryFailed = useCallback((configFor: ConfigFor) => run(failed.current, configFor), [run]);

  return { modelTestState, runBatchTest: run, retryFailed };
}
