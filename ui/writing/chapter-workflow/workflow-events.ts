// What the chapter workflow tells its caller while it runs: stage events (started, completed,
// error) for the tool timeline and activity entries for the stage cards, plus the error of a
// model answer too short to use.
import type { LlmConfig, LlmRequestTrace } from '../../llm';

export type WorkflowMode = 'fast' | 'standard' | 'strict';

export interface DeepChapterInput {
  projectPath: string;
  userRequest: string;
  chapterNumber?: number;
  llmConfig: LlmConfig;
  aiWorkflowMode?: string;
  planBlueprint?: string;
  skillsPrompt?: string;
}

export interface WorkflowEvent {
  type: 'started' | 'completed' | 'error';
  id: string;
  name: string;
  title: string;
  detail?: string;
  result?: string;
  params: Record<string, unknown>;
  timestamp: number;
}

export interface ActivityEntry {
  id: string;
  stageId: string;
  kind: string;
  title: string;
  content: string;
  timestamp: number;
}

export interface DeepChapterCallbacks {
  onWorkflowEvent?: (event: WorkflowEvent) => void;
  onActivityEvent?: (entry: ActivityEntry) => void;
  onFinalContent?: (text: string) => void;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
}

export class ShortModelOutputError extends Error {
  readonly chars: number;
  readonly preview: string;
  constructor(reason: string, chars: number, text: string) {
    super(`${reason}\n原文：${text.trim() ? text : '（空）'}`);
    this.name = 'ShortModelOutputError';
    this.chars = chars;
    this.preview = text;
  }
}

const DRAFT_MARK = '\n原文：';
export const DRAFT_KEPT_NOTE = '（未达标的原文保留在上方的执行记录中）';

/** A failure message as the reply, the notice and the conversation's status show it: a short-output
 * failure carries the whole short text after "原文：", which the failed stage's record already
 * shows, so only the reason is repeated, with a pointer to where the text is. */
export function failureWithoutDraft(message: string): string {
  const at = message.indexOf(DRAFT_MARK);
  return at < 0 ? message : `${message.slice(0, at).trimEnd()}${DRAFT_KEPT_NOTE}`;
}

export const EMPTY_ENTRY = '本阶段未返回可展示内容。';

export interface StageHandle {
  complete(result: string, params?: Record<string, unknown>): void;
  fail(result: string, params?: Record<string, unknown>): void;
}

/** Stage events and activity entries with the run's mode and chapter filled in. */
export class WorkflowReporter {
  private seq = 0;
  constructor(
    private readonly callbacks: DeepChapterCallbacks,
    private readonly base: { mode: WorkflowMode; chapterNumber: number | null },
  ) {}

  stage(name: string, title: string, detail?: string, params: Record<string, unknown> = {}): StageHandle {
    const emit = (type: WorkflowEvent['type'], result?: string, more: Record<string, unknown> = {}) =>
      this.callbacks.onWorkflowEvent?.({
        type,
        id: `deep_chapter:${name}`,
        name,
        title,
        ...(detail ? { detail } : {}),
        ...(result !== undefined ? { result } : {}),
        params: { ...this.base, ...params, ...more },
        timestamp: Date.now(),
      });
    emit('started');
    let done = false;
    return {
      complete: (result, more) => {
        if (done) return;
        done = true;
        emit('completed', result, more);
      },
      fail: (result, more) => {
        if (done) return;
        done = true;
        emit('error', result, more);
      },
    };
  }

  /** A stage event without its own start (the entity search starts it when queries go out). */
  event(type: WorkflowEvent['type'], name: string, title: string, result: string | undefined, params: Record<string, unknown>): void {
    this.callbacks.onWorkflowEvent?.({ type, id: `deep_chapter:${name}`, name, title, ...(result !== undefined ? { result } : {}), params: { ...this.base, ...params }, timestamp: Date.now() });
  }

  entry(stageId: string, kind: string, title: string, content: string): void {
    this.callbacks.onActivityEvent?.({
      id: `deep_chapter:${stageId}:${kind}:${++this.seq}`,
      stageId,
      kind,
      title,
      content: content.trim() ? content : EMPTY_ENTRY,
      timestamp: Date.now(),
    });
  }

  enter(stageId: string, title: string, description: string): void {
    this.entry(stageId, 'stage_started', '进入阶段', `${title}\n${description}`);
  }
}
