// The staged pool of random events a model writes for the world before a framework is generated:
// six events for each of the four stages. Any failure gives an empty pool, and the engine then
// draws from its fixed texts. The answer is read as bare JSON; a fenced answer does not parse.
import type { LlmConfig } from '../llm';
import { collectStream, redactedLog, type SimDeps } from './model-calls';
import { emptyPool, poolFromTexts } from './engine';
import { STAGES, type EventPool, type Stage } from './records';
import { counterId, type SimContext } from './sim-context';

export const EVENT_POOL_SYSTEM_PROMPT = [
  '你是一个专业的小说剧情事件设计师。请根据给定的世界观设定和角色，按四阶段分类生成24条贴合世界观的随机事件（每阶段6条）。',
  '',
  '四阶段定义：',
  '- setup（起）：故事开端，铺陈环境与人物处境',
  '- rising（承）：矛盾发展，局势逐步升温',
  '- climax（转）：冲突爆发，局面急转',
  '- resolution（合）：尘埃落定，余波与收束',
  '',
  '要求：',
  '1. 恰好生成24条事件，每阶段6条。',
  '2. 每条事件是一句生动的话，能推动剧情或增加紧张感。',
  '3. 事件必须贴合世界观设定。',
  '4. 事件类型多样：环境变化、意外发现、神秘访客、突发危机、线索浮现、情绪波动等。',
  '5. 只输出一个JSON对象，不要任何解释、Markdown或其他文字。',
  '',
  '输出格式：',
  '{"setup":["事件1","事件2"],"rising":["事件1"],"climax":["事件1"],"resolution":["事件1"]}',
].join('\n');

export async function generateEventPool(input: { llmConfig: LlmConfig; worldRules: string; characters: readonly string[] }, ctx: SimContext, deps?: SimDeps): Promise<EventPool> {
  const log = redactedLog(deps, [input.llmConfig.apiKey as string | undefined]);
  const user = ['世界观设定：', input.worldRules, '', '主要角色：', input.characters.join('、'), '', '请按四阶段生成24条贴合以上世界观和角色的随机事件（每阶段6条）。'].join('\n');
  const { text, error } = await collectStream(deps, input.llmConfig, [
    { role: 'system', content: EVENT_POOL_SYSTEM_PROMPT },
    { role: 'user', content: user },
  ]);
  if (error) {
    log('[event-pool-generator] LLM 调用出错：', error);
    return emptyPool();
  }
  const id = () => counterId(ctx, 'evt');
  try {
    const parsed: unknown = JSON.parse(text.trim());
    if (Array.isArray(parsed)) {
      log('[event-pool-generator] LLM 返回字符串数组，自动转换为分阶段池');
      return poolFromTexts(parsed.filter((t): t is string => typeof t === 'string'), ctx, id);
    }
    const obj = parsed && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : null;
    if (obj && STAGES.every((s) => Array.isArray(obj[s]))) {
      const pool = emptyPool();
      for (const stage of STAGES) {
        for (const t of obj[stage] as unknown[]) {
          if (typeof t !== 'string') continue;
          const e = { id: id(), text: t, stage: stage as Stage };
          pool.byStage[stage].push(e);
          pool.all.push(e);
        }
      }
      if (pool.all.length === 0) {
        log('[event-pool-generator] LLM 返回的事件池为空');
        return emptyPool();
      }
      if (STAGES.some((s) => pool.byStage[s].length === 0)) {
        log('[event-pool-generator] 部分阶段事件为空，使用全局池填充');
        return poolFromTexts(pool.all.map((e) => e.text), ctx, id);
      }
      return pool;
    }
    log('[event-pool-generator] LLM 返回格式无法解析');
    return emptyPool();
  } catch (err) {
    log('[event-pool-generator] 解析或调用失败：', err);
    return emptyPool();
  }
}
