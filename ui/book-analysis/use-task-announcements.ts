// Each analysis task that ends while the view is open (or is found ended when it opens) is
// announced once: the library is read again, the story maps too when the task ran the story skill,
// and a task the writer started (not an import batch's) says so in a notice with its next step.
import { useEffect, useRef } from 'react';
import { workspaceServices } from '../project/workspace-services';
import type { AnalysisSkill, AnalysisTask } from './analysis-records';
import { useBookAnalysisUiStore } from './book-analysis-ui-store';

export interface AnnouncementHandlers {
  /** A finished characters-only task: open its book's character skills. */
  openCharacters: (task: AnalysisTask) => void;
  /** Any other finished task: show its book on the tab of its main result. */
  showResult: (task: AnalysisTask, tab: AnalysisSkill) => void;
  storyPublished: () => void;
}

export function useTaskAnnouncements(projectPath: string | null, tasks: readonly AnalysisTask[], handlers: AnnouncementHandlers): void {
  const announced = useRef(new Set<string>());
  const latest = useRef(handlers);
  latest.current = handlers;

  useEffect(() => {
    announced.current = new Set();
  }, [projectPath]);

  useEffect(() => {
    for (const t of tasks) {
      if ((t.status !== 'completed' && t.status !== 'failed') || announced.current.has(t.id)) continue;
      announced.current.add(t.id);
      // The sidebar's counts change too; its counter reloads the view's library as well.
      useBookAnalysisUiStore.getState().triggerSidebarRefresh();
      if (t.status === 'completed' && t.selectedSkills.includes('story')) latest.current.storyPublished();
      if (t.batchId) continue;
      const notify = workspaceServices().notify;
      if (t.status === 'failed') {
        notify?.('error', `分析失败：${t.error || '未知错误'}`);
        continue;
      }
      const onlyCharacters = t.selectedSkills.length === 1 && t.selectedSkills[0] === 'characters';
      const tab: AnalysisSkill = t.selectedSkills.includes('story') ? 'story' : t.selectedSkills.includes('style') ? 'style' : 'characters';
      notify?.('success', onlyCharacters ? '角色信息已提取完成，可选择角色生成 Skill。' : '拆书任务已完成，结果已更新。', {
        persistent: true,
        action: onlyCharacters ? { label: '打开角色信息', onClick: () => latest.current.openCharacters(t) } : { label: '查看结果', onClick: () => latest.current.showResult(t, tab) },
      });
    }
  }, [tasks]);
}
