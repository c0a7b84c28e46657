// The "写作设置" page: the open novel's writing parameters and revision-feedback window, each change
// saved at once and mirrored into the page draft so the page's own save writes the same values.
import { useState, type ReactNode } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { t } from '../lib/i18n';
import { flushAppStateStore } from '../project/fs';
import { saveMaxHistoryMessages, saveNovelConfig, saveRevisionFeedbackWindowConfig } from '../project/project-store';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import type { NovelConfig, RevisionFeedbackWindowConfig } from '../project/workspace-settings';
import { redactSecrets } from './error-text';
import { notify } from './model-config-guard';
import { convertNovelNumber, NOVEL_SAVE_FAILED, type NovelNumberField } from './novel-fields';
import type { DraftSectionProps } from './settings-sections';
import { useSettingsStore } from './settings-store';

const HISTORY_CHOICES = [2, 4, 6, 8, 10, 20];
const EFFORTS = [
  { value: 'low', label: '低' },
  { value: 'medium', label: '中' },
  { value: 'high', label: '高' },
];

function reportFailure(err: unknown): void {
  notify('error', `${NOVEL_SAVE_FAILED}（${redactSecrets(err)}）`);
}

function Help({ tipKey }: { tipKey: string }) {
  return (
    <span className="novel-help">
      <button type="button" className="novel-help-button" aria-label="查看说明">
        ?
      </button>
      <span role="tooltip" className="novel-help-tip">
        {t(`novel.settings.${tipKey}`, { value: 3000 })}
      </span>
    </span>
  );
}

function Row({ label, tipKey, children, below }: { label: string; tipKey: string; children: ReactNode; below?: ReactNode }) {
  return (
    <div className="novel-row">
      <div className="novel-row-label">
        <span>{label}</span>
        <Help tipKey={tipKey} />
      </div>
      <div className="novel-row-control">{children}</div>
      {below && <p className="novel-row-below">{below}</p>}
    </div>
  );
}

/** A number field that stores its converted value at once but lets the writer finish typing. */
function NumberField({ label, value, min, max, step, field, onValue }: { label: string; value: number; min: number; max?: number; step?: number; field: NovelNumberField; onValue: (n: number) => void }) {
  const [text, setText] = useState<string | null>(null);
  return (
    <input
      className="kv-input novel-number"
      type="number"
      aria-label={label}
      min={min}
      max={max}
      step={step}
      value={text ?? String(value)}
      onChange={(e) => {
        setText(e.target.value);
        onValue(convertNovelNumber(field, e.target.value));
      }}
      onBlur={() => setText(null)}
    />
  );
}

function Switch({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <button type="button" role="switch" className="novel-switch" aria-label={label} aria-checked={checked} aria-pressed={checked} onClick={() => onChange(!checked)}>
      <span className="novel-switch-knob" />
    </button>
  );
}

export function NovelSettingsSection({ draft, setDraft }: DraftSectionProps) {
  const project = useWikiStore(useShallow((s) => (s.project ? { id: s.project.id, path: s.project.path } : null)));
  const novel = draft.novelConfig;
  const feedback = draft.revisionFeedbackWindowConfig;
  const history = draft.maxHistoryMessages;

  const patchNovel = (patch: Partial<NovelConfig>) => {
    const merged = { ...novel, ...patch } as NovelConfig;
    setDraft('novelConfig', merged);
    useWikiStore.getState().setNovelConfig(patch);
    saveNovelConfig(merged, project?.id, project?.path).then(flushAppStateStore).catch(reportFailure);
    if ('deAiBatchConcurrency' in patch) workspaceServices().notifyDeAiConcurrencyChanged?.();
  };

  const patchFeedback = (patch: Partial<RevisionFeedbackWindowConfig>) => {
    const merged = { ...feedback, ...patch } as RevisionFeedbackWindowConfig;
    setDraft('revisionFeedbackWindowConfig', merged);
    useWikiStore.getState().setRevisionFeedbackWindowConfig(merged);
    saveRevisionFeedbackWindowConfig(merged, project?.id, project?.path).then(flushAppStateStore).catch(reportFailure);
  };

  const setHistory = (n: number) => {
    setDraft('maxHistoryMessages', n);
    useSettingsStore.getState().setMaxHistoryMessages(n);
    saveMaxHistoryMessages(n, project?.id, project?.path).catch(reportFailure);
  };

  const effort = ['low', 'medium', 'high'].includes(String(novel.reviewReasoningEffort)) ? String(novel.reviewReasoningEffort) : 'high';
  // The line under the field is the field's own explanation.
  const targetText = t('novel.settings.chapterTargetCharsHint', { value: 3000 });

  return (
    <div className="novel-settings" data-ui="novel-settings">
      <h2>写作设置</h2>
      <p className="novel-lead">项目级写作模式和修改反馈窗口设置。</p>
      <fieldset className="novel-group">
        <legend>小说写作设置</legend>
        <Row label="最近章节正文窗口" tipKey="recentSummaryWindowHint">
          <NumberField label="最近章节正文窗口" field="recentSummaryWindow" min={1} max={30} value={novel.recentSummaryWindow} onValue={(n) => patchNovel({ recentSummaryWindow: n })} />
        </Row>
        <Row label="批量去 AI 味并发章节数" tipKey="deAiBatchConcurrencyHint" below="同时处理多少章去 AI 味。默认 3，范围 1–5；超出后按点击顺序排队，避免一次打满模型配额。">
          <NumberField label="批量去 AI 味并发章节数" field="deAiBatchConcurrency" min={1} max={5} value={novel.deAiBatchConcurrency} onValue={(n) => patchNovel({ deAiBatchConcurrency: n })} />
        </Row>
        <Row label="检索结果数量（检索 TOPK）" tipKey="searchTopKHint">
          <NumberField label="检索结果数量（检索 TOPK）" field="searchTopK" min={1} max={20} value={novel.searchTopK} onValue={(n) => patchNovel({ searchTopK: n })} />
        </Row>
        <Row label="对话历史长度" tipKey="chatHistoryLengthHint" below={`当前 ${history} 条消息（约 ${history / 2} 轮对话）`}>
          <span className="novel-choices" role="group" aria-label="对话历史长度">
            {HISTORY_CHOICES.map((n) => (
              <button key={n} type="button" className={n === history ? 'novel-choice is-current' : 'novel-choice'} aria-pressed={n === history} onClick={() => setHistory(n)}>
                {n}
              </button>
            ))}
          </span>
        </Row>
        <Row label="单章目标字数" tipKey="chapterTargetCharsHint" below={targetText}>
          <NumberField label="单章目标字数" field="chapterTargetChars" min={1000} max={10000} step={100} value={novel.chapterTargetChars} onValue={(n) => patchNovel({ chapterTargetChars: n })} />
        </Row>
        <Row label="保存正式章节时自动提取记忆" tipKey="autoIngestOnSaveHint">
          <Switch label="保存正式章节时自动提取记忆" checked={novel.autoIngestOnSave !== false} onChange={(v) => patchNovel({ autoIngestOnSave: v })} />
        </Row>
        <Row label="草稿章节提取记忆提示" tipKey="draftMemoryHintEnabledHint">
          <Switch label="草稿章节提取记忆提示" checked={novel.draftMemoryHintEnabled !== false} onChange={(v) => patchNovel({ draftMemoryHintEnabled: v })} />
        </Row>
        <Row label="前情分析（额外调用）" tipKey="deepPreviousChaptersAnalysisHint">
          <Switch label="前情分析（额外调用）" checked={novel.deepPreviousChaptersAnalysis === true} onChange={(v) => patchNovel({ deepPreviousChaptersAnalysis: v })} />
        </Row>
        <Row label="写作联网搜索" tipKey="writingWebSearchEnabledHint">
          <Switch label="写作联网搜索" checked={novel.writingWebSearchEnabled !== false} onChange={(v) => patchNovel({ writingWebSearchEnabled: v })} />
        </Row>
        <Row label="审稿思考档位" tipKey="reviewReasoningEffortHint">
          <span className="novel-choices" role="group" aria-label="审稿思考档位">
            {EFFORTS.map((e) => (
              <button key={e.value} type="button" className={e.value === effort ? 'novel-choice is-current' : 'novel-choice'} aria-pressed={e.value === effort} onClick={() => patchNovel({ reviewReasoningEffort: e.value })}>
                {e.label}
              </button>
            ))}
          </span>
        </Row>
        <Row label="社区摘要自动提取" tipKey="communitySummaryEnabledHint">
          <Switch label="社区摘要自动提取" checked={novel.communitySummaryEnabled !== false} onChange={(v) => patchNovel({ communitySummaryEnabled: v })} />
        </Row>
        {novel.communitySummaryEnabled !== false && (
          <>
            <Row label="社区摘要提取间隔" tipKey="communitySummaryIntervalHint">
              <NumberField label="社区摘要提取间隔" field="communitySummaryInterval" min={1} max={50} value={novel.communitySummaryInterval} onValue={(n) => patchNovel({ communitySummaryInterval: n })} />
            </Row>
            <Row label="后台异步执行" tipKey="communitySummaryAsyncHint">
              <Switch label="后台异步执行" checked={novel.communitySummaryAsync !== false} onChange={(v) => patchNovel({ communitySummaryAsync: v })} />
            </Row>
          </>
        )}
      </fieldset>
      <fieldset className="novel-group">
        <legend>修改反馈窗口</legend>
        <Row label="回溯章节数量" tipKey="feedbackWindowLookbackChapterCountHelp" below="设置写作时向前带入多少章历史反馈内容。">
          <NumberField label="回溯章节数量" field="lookbackChapterCount" min={0} value={Number(feedback.lookbackChapterCount)} onValue={(n) => patchFeedback({ lookbackChapterCount: n })} />
        </Row>
        <Row label="包含当前章节改进建议" tipKey="feedbackWindowCurrentChapterIncludeShouldImproveHelp" below="关闭后，当前章节只保留必须修复项和延续事项。">
          <Switch label="包含当前章节改进建议" checked={feedback.currentChapterIncludeShouldImprove !== false} onChange={(v) => patchFeedback({ currentChapterIncludeShouldImprove: v })} />
        </Row>
        <Row label="读取上一章延续事项" tipKey="feedbackWindowPreviousChapterCarryEnabledHelp" below="关闭后，上一章的延续事项不会注入当前上下文。">
          <Switch label="读取上一章延续事项" checked={feedback.previousChapterCarryEnabled !== false} onChange={(v) => patchFeedback({ previousChapterCarryEnabled: v })} />
        </Row>
        <Row label="回溯章节仅保留必须修复项" tipKey="feedbackWindowLookbackIncludeMustFixOnlyHelp" below="关闭后，回溯章节也会带入一般改进建议。">
          <Switch label="回溯章节仅保留必须修复项" checked={feedback.lookbackIncludeMustFixOnly !== false} onChange={(v) => patchFeedback({ lookbackIncludeMustFixOnly: v })} />
        </Row>
      </fieldset>
    </div>
  );
}

export default NovelSettingsSection;
