// The model calls of polish and de-AI: a selected passage rewritten into a preview, a whole
// chapter rewritten as a background task, and a task regenerated from the review dialog.
import { isConfigUsable, modelDisplayName, resolveRoleModel, streamChat, type ChatMessage, type LlmConfig, type StreamChatCallbacks } from '../../llm';
import { useWikiStore } from '../../project/wiki-store';
import { workspaceServices } from '../../project/workspace-services';
import { buildDeAiMessages, buildPolishMessages, cleanDeAiOutput, extractChapterBody, type PassageSelection } from './de-ai-text';
import { acquireDeAiSlot, finishDeAiTask, useDeAiTaskStore } from './de-ai-tasks';

export type RewriteKind = 'polish' | 'de-ai';

export interface RewriteModel {
  config: LlmConfig;
  usable: boolean;
  name: string;
}

type ProviderMap = Parameters<typeof isConfigUsable>[1];

export function rewriteModel(role: 'writing' | 'deAi'): RewriteModel {
  const s = useWikiStore.getState();
  const map = s.providerConfigs as unknown as ProviderMap;
  const config = resolveRoleModel(s.llmConfig as unknown as LlmConfig, null, role);
  return { config, usable: isConfigUsable(config, map), name: modelDisplayName(config, map) };
}

export type StreamFn = (config: LlmConfig, messages: ChatMessage[], callbacks: StreamChatCallbacks) => Promise<void>;

export interface RewriteDeps {
  model: (role: 'writing' | 'deAi') => RewriteModel;
  stream: StreamFn;
  notifyError: (message: string) => void;
}

export const defaultRewriteDeps: RewriteDeps = {
  model: rewriteModel,
  stream: (config, messages, callbacks) => streamChat(config, messages, callbacks),
  notifyError: (message) => workspaceServices().notify?.('error', message),
};

/** Collects a streamed answer; resolves with the text, or rejects with the stream's error. */
export async function collectAnswer(stream: StreamFn, config: LlmConfig, messages: ChatMessage[]): Promise<string> {
  let text = '';
  let failure: Error | null = null;
  await stream(config, messages, {
    onToken: (t) => {
      text += t;
    },
    onDone: () => {},
    onError: (e) => {
      failure = e;
    },
  });
  if (failure) throw failure;
  return text;
}

export interface RewritePreview {
  kind: RewriteKind;
  selection: PassageSelection;
  source: string;
  candidate: string;
  skillName: string;
  modelName: string;
}

export const NO_MODEL_FOR_PASSAGE = '未配置可用的 AI 模型，无法处理选中文本';

export interface PassageRun {
  kind: RewriteKind;
  selection: PassageSelection;
  skill?: { name: string; content: string };
  /** Still the same file as at the start? */
  stillOpen: () => boolean;
  setStatus: (text: string) => void;
  openPreview: (preview: RewritePreview) => void;
}

export async function runPassageRewrite(run: PassageRun, deps: RewriteDeps = defaultRewriteDeps): Promise<void> {
  if (!run.selection.text.trim()) return;
  const deAi = run.kind === 'de-ai';
  const model = deps.model(deAi ? 'deAi' : 'writing');
  if (!model.usable) {
    run.setStatus(NO_MODEL_FOR_PASSAGE);
    return;
  }
  const label = deAi ? '去AI味' : 'AI润色';
  try {
    const messages = deAi ? buildDeAiMessages(run.selection.text, run.skill?.content ?? '') : buildPolishMessages(run.selection.text);
    const answer = await collectAnswer(deps.stream, model.config, messages);
    // No abort signal is given: a result for a file the writer has left is simply dropped.
    if (!run.stillOpen()) return;
    const candidate = deAi ? cleanDeAiOutput(answer) : answer;
    if (!candidate.trim()) {
      deps.notifyError(`${label}失败：模型未返回正文`);
      return;
    }
    run.openPreview({ kind: run.kind, selection: run.selection, source: run.selection.text, candidate, skillName: deAi ? (run.skill?.name ?? '') : '', modelName: deAi ? model.name : '' });
  } catch (err) {
    if (!run.stillOpen()) return;
    console.error(`${label}失败:`, err);
    deps.notifyError(`${label}失败：${err instanceof Error ? err.message : String(err)}`);
  }
}

/** Streams the rewrite of a task that holds a slot; the task finishes or fails in every case. */
async function streamTask(id: string, config: LlmConfig, source: string, skillContent: string, deps: RewriteDeps): Promise<void> {
  const store = useDeAiTaskStore.getState;
  try {
    const answer = await collectAnswer(deps.stream, config, buildDeAiMessages(source, skillContent));
    finishDeAiTask(id, answer);
  } catch (err) {
    console.error('去AI味处理失败:', err);
    store().failTask(id, err instanceof Error ? err.message : String(err));
  }
}

function stillWanted(id: string): boolean {
  const task = useDeAiTaskStore.getState().tasks.find((t) => t.id === id);
  return !!task && task.status !== 'cancelled';
}

export interface ChapterRun {
  projectPath: string;
  chapterPath: string;
  chapterTitle: string;
  /** The editor's whole current text, after a sync from disk. */
  text: string;
  skill: { id: string | null; name: string; content: string };
}

export async function runChapterDeAi(run: ChapterRun, deps: RewriteDeps = defaultRewriteDeps): Promise<string | null> {
  const source = extractChapterBody(run.text);
  if (!source.trim() || !run.projectPath || !run.chapterPath) return null;
  const model = deps.model('deAi');
  if (!model.usable) {
    deps.notifyError('未配置可用的 AI 模型，无法去AI味');
    return null;
  }
  const id = useDeAiTaskStore.getState().startTask({
    projectPath: run.projectPath,
    chapterPath: run.chapterPath,
    chapterTitle: run.chapterTitle,
    skillId: run.skill.id,
    skillName: run.skill.name,
    skillContent: run.skill.content,
    modelName: model.name,
    sourceContent: source,
  });
  const release = await acquireDeAiSlot();
  try {
    if (stillWanted(id)) await streamTask(id, model.config, source, run.skill.content, deps);
  } finally {
    release();
  }
  return id;
}

export async function regenerateDeAiTask(id: string, deps: RewriteDeps = defaultRewriteDeps): Promise<void> {
  const store = useDeAiTaskStore.getState;
  const task = store().tasks.find((t) => t.id === id);
  if (!task) return;
  store().updateTask(id, { status: 'processing', candidateContent: '', error: null });
  const model = deps.model('deAi');
  if (!model.usable) {
    store().failTask(id, '未配置可用的 AI 模型');
    return;
  }
  const release = await acquireDeAiSlot();
  try {
    if (stillWanted(id)) await streamTask(id, model.config, extractChapterBody(task.sourceContent), task.skillContent, deps);
  } finally {
    release();
  }
}
