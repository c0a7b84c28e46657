// What polish and de-AI add to the chapter editor: the selection toolbar's actions, the chapter's
// "去AI味" button with its skill picker, the passage preview and the review dialog.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { buttonClassName } from '../../lib/ui/button';
import { loadDeAiSkillConfig, listEnabledDeAiSkills, saveDeAiSkillConfig, setLastChapterDeAiSkill, type DeAiSkill } from '../../project/skills/de-ai-library';
import { readFile } from '../../project/fs';
import { useWikiStore } from '../../project/wiki-store';
import { workspaceServices } from '../../project/workspace-services';
import { chapterHeading } from '../chapter-write';
import { normalizeChapterMarkdown, splitDocument, splitTitle } from '../document-text';
import type { PreviewController } from '../preview-controller';
import type { SelectionAction, SelectionInfo } from '../SelectionToolbar';
import { CandidatePreviewDialog } from './CandidatePreviewDialog';
import { replaceSelection, SELECTION_CHANGED_TEXT } from './de-ai-text';
import { useDeAiTaskStore } from './de-ai-tasks';
import { DeAiReviewDialog } from './DeAiReviewDialog';
import { runChapterDeAi, runPassageRewrite, type RewritePreview } from './rewrite-runs';
import { NO_SKILL_TEXT, pickerPosition, SkillPicker, useDeAiSkillChoice } from './SkillPicker';

/** Puts a passage's replacement into the current document: front matter, title and the new body. */
export function applyPassage(document: string, preview: RewritePreview, candidate: string): string | null {
  const { block, body: rest } = splitDocument(document);
  const { title, body } = splitTitle(rest);
  const result = replaceSelection(body, preview.selection, candidate);
  if (!result.ok) return null;
  const next = block + (title ? `# ${title}\n\n${result.body}` : result.body);
  return preview.kind === 'de-ai' ? normalizeChapterMarkdown(next) : next;
}

type PickerFor = { kind: 'selection'; selection: SelectionInfo } | { kind: 'chapter'; anchor: DOMRect | null };

export function useRewrite(controller: PreviewController, path: string | null) {
  const project = useWikiStore((s) => s.project);
  const projectPath = project?.path ?? null;
  const [chosen, setChosen] = useState<string | null>(null);
  const [picker, setPicker] = useState<PickerFor | null>(null);
  const [preview, setPreview] = useState<RewritePreview | null>(null);
  const [previewSkill, setPreviewSkill] = useState('');
  const choice = useDeAiSkillChoice({ projectPath, selectedSkillId: chosen, useLastChapterSkill: true });
  const processing = useDeAiTaskStore((s) => !!path && s.tasks.some((t) => t.chapterPath === path.replace(/\\/g, '/') && t.status === 'processing'));
  const pathRef = useRef(path);
  pathRef.current = path;
  useEffect(() => setChosen(null), [projectPath]);

  const startPassage = useCallback(
    async (kind: SelectionAction, selection: SelectionInfo, skill?: DeAiSkill) => {
      const startedOn = pathRef.current;
      if (!startedOn || !selection.text.trim()) return;
      if (kind === 'de-ai') await controller.syncFromDisk();
      setPreviewSkill(skill?.name ?? '');
      await runPassageRewrite({
        kind,
        selection,
        skill: skill ? { name: skill.name, content: skill.content } : undefined,
        stillOpen: () => pathRef.current === startedOn && controller.isOpen(startedOn),
        setStatus: (t) => controller.setStatusText(t),
        openPreview: setPreview,
      });
    },
    [controller],
  );

  const startChapter = useCallback(
    async (skill: DeAiSkill) => {
      const p = pathRef.current;
      const proj = useWikiStore.getState().project;
      if (!p || !proj) return;
      await controller.syncFromDisk();
      const text = controller.currentText();
      await runChapterDeAi({ projectPath: proj.path, chapterPath: p, chapterTitle: chapterHeading(text) || (p.split('/').pop() ?? '').replace(/\.md$/i, ''), text, skill: { id: skill.id, name: skill.name, content: skill.content } });
    },
    [controller],
  );

  const openPicker = (target: PickerFor) => {
    setPicker(target);
    if (choice.loadError) controller.setStatusText(choice.loadError);
    else if (!choice.loading && choice.skills.length === 0) controller.setStatusText(NO_SKILL_TEXT);
    else controller.setStatusText('');
  };

  const pick = async (id: string) => {
    const target = picker;
    setPicker(null);
    if (!target || !projectPath) return;
    let skill = choice.skills.find((s) => s.id === id);
    if (!skill) {
      try {
        skill = listEnabledDeAiSkills(await loadDeAiSkillConfig(projectPath)).find((s) => s.id === id);
      } catch {
        skill = undefined;
      }
    }
    if (!skill) {
      controller.setStatusText(NO_SKILL_TEXT);
      return;
    }
    setChosen(skill.id);
    try {
      const config = await loadDeAiSkillConfig(projectPath);
      await saveDeAiSkillConfig(projectPath, setLastChapterDeAiSkill(config, skill.id));
      useWikiStore.getState().bumpDataVersion();
    } catch (err) {
      console.error('保存章节去AI味 Skill 选择失败:', err);
      workspaceServices().notify?.('error', '未能记住本次去AI味 Skill 选择，本次处理仍会继续');
    }
    if (target.kind === 'selection') await startPassage('de-ai', target.selection, skill);
    else await startChapter(skill);
  };

  const onSelectionAction = (kind: SelectionAction, selection: SelectionInfo) => {
    if (kind === 'polish') void startPassage('polish', selection);
    else openPicker({ kind: 'selection', selection });
  };

  const closePreview = () => {
    setPreview(null);
    setPreviewSkill('');
  };
  const apply = () => {
    const p = pathRef.current;
    if (!preview || !p) return;
    const next = applyPassage(controller.currentText(), preview, preview.candidate);
    if (next === null) {
      closePreview();
      controller.setStatusText(SELECTION_CHANGED_TEXT);
      return;
    }
    controller.showText(p, next);
    controller.onEditorSave(next);
    closePreview();
    controller.setStatusText('');
  };

  const chapterButton: ReactNode = (
    <button
      type="button"
      className={buttonClassName('outline', 'sm')}
      title={`当前去AI味 Skill：${choice.effectiveName}`}
      disabled={processing}
      onClick={(e) => openPicker({ kind: 'chapter', anchor: e.currentTarget.getBoundingClientRect() })}
    >
      {processing ? '去AI味中…' : '去AI味'}
    </button>
  );

  const deAi = preview?.kind === 'de-ai';
  const overlays = (
    <>
      {picker && (
        <SkillPicker
          title={picker.kind === 'selection' ? '选择选中文本去AI味技能' : '选择去AI味技能'}
          choice={choice}
          style={pickerPosition(picker.kind === 'chapter' ? picker.anchor : null, window.innerWidth)}
          onPick={(id) => void pick(id)}
          onClose={() => setPicker(null)}
        />
      )}
      {preview && (
        <CandidatePreviewDialog
          open
          title={deAi ? '去AI味预览' : 'AI润色预览'}
          description={deAi ? `本次使用 Skill：${previewSkill || preview.skillName}${preview.modelName ? `，模型：${preview.modelName}` : ''}。确认后会替换当前选中的正文片段。` : '确认后会替换当前选中的正文片段。'}
          sourceLabel="原文片段"
          candidateLabel={deAi ? '去AI味结果' : '润色结果'}
          sourceContent={preview.source}
          candidateContent={preview.candidate}
          applyLabel="替换选中文本"
          comparisonMode={deAi}
          onCandidateContentChange={deAi ? (value) => setPreview((p) => (p ? { ...p, candidate: value } : p)) : undefined}
          onApply={apply}
          onClose={closePreview}
        />
      )}
      {projectPath && <DeAiReviewDialog projectPath={projectPath} readCurrent={(chapter) => (controller.isOpen(chapter) ? Promise.resolve(controller.currentText()) : readFile(chapter))} />}
    </>
  );

  return { onSelectionAction, chapterButton, overlays };
}
