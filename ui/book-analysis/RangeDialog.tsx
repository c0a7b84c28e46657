// "设置分析范围": the chapters, skills, style depth and model of one analysis task. Any run of at
// most 100 chapters of the book can be chosen, however long the book.
import { useEffect, useMemo, useState } from 'react';
import { Button } from '../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../lib/ui/dialog';
import { ChatModelSelector } from '../project/ChatModelSelector';
import type { AnalysisRange, AnalysisSkill } from './analysis-records';
import { longChapters, rangeHint, rangeProblem, SKILL_TAB_LABELS } from './analysis-view-model';
import { ANALYSIS_SKILLS } from './analysis-records';
import { chunkCharLimitForContext, planAnalysisChunks } from './chunk-plan';

export interface RangeChapter {
  chapterId: string;
  order: number;
  title: string;
  wordCount: number;
}

export interface RangeChoice {
  range: AnalysisRange;
  skills: AnalysisSkill[];
  modelKey: string;
  styleDepth: 'full' | 'fast';
}

export interface RangeDialogProps {
  open: boolean;
  chapters: readonly RangeChapter[];
  initial: { skills: AnalysisSkill[]; range?: AnalysisRange | null; modelKey?: string; styleDepth?: 'full' | 'fast' };
  /** Skills fixed by a re-extraction; only those can be chosen. */
  lockedSkills?: AnalysisSkill[];
  maxContextSize?: number;
  onCancel: () => void;
  onSubmit: (choice: RangeChoice) => Promise<void>;
}

export function RangeDialog({ open, chapters, initial, lockedSkills, maxContextSize = 128_000, onCancel, onSubmit }: RangeDialogProps) {
  const n = chapters.length;
  const [start, setStart] = useState('1');
  const [end, setEnd] = useState('1');
  const [skills, setSkills] = useState<AnalysisSkill[]>([]);
  const [modelKey, setModelKey] = useState('');
  const [depth, setDepth] = useState<'full' | 'fast'>('full');
  const [starting, setStarting] = useState(false);

  useEffect(() => {
    if (!open) return;
    setStart(String(initial.range?.startOrder ?? 1));
    setEnd(String(initial.range?.endOrder ?? Math.min(n, 100)));
    setSkills(lockedSkills?.length ? [...lockedSkills] : [...initial.skills]);
    setModelKey(initial.modelKey ?? '');
    setDepth(initial.styleDepth ?? 'full');
    setStarting(false);
    // The dialog starts over from the task each time it opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const s = Number(start);
  const e = Number(end);
  const orders = useMemo(() => chapters.map((c) => c.order), [chapters]);
  const problem = start.trim() === '' || end.trim() === '' ? '起始章节必须大于 0' : rangeProblem(s, e, orders);
  const chunkCount = useMemo(() => {
    if (problem) return 0;
    try {
      return planAnalysisChunks(
        chapters.map((c) => ({ id: c.chapterId, order: c.order, wordCount: c.wordCount })),
        { startOrder: s, endOrder: e },
        { maxChunkChars: chunkCharLimitForContext(maxContextSize) },
      ).length;
    } catch {
      return 0;
    }
  }, [problem, chapters, s, e, maxContextSize]);
  const long = problem ? [] : longChapters(chapters, s, e);
  const choosable = (skill: AnalysisSkill) => !lockedSkills?.length || lockedSkills.includes(skill);
  const toggle = (skill: AnalysisSkill) => setSkills((list) => (list.includes(skill) ? list.filter((x) => x !== skill) : ANALYSIS_SKILLS.filter((x) => x === skill || list.includes(x))));
  const canStart = !problem && skills.length > 0 && !starting;

  const submit = async () => {
    if (!canStart) return;
    setStarting(true);
    try {
      await onSubmit({ range: { startOrder: s, endOrder: e }, skills, modelKey, styleDepth: depth });
    } finally {
      setStarting(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && !starting && onCancel()}>
      <DialogContent className="kv-ba-dialog" data-ui="range-dialog">
        <DialogHeader>
          <DialogTitle>设置分析范围</DialogTitle>
          <DialogDescription>{rangeHint(n)}</DialogDescription>
        </DialogHeader>
        <div className="kv-ba-range-fields">
          <label>
            起始章节
            <input type="number" min={1} max={n} value={start} onChange={(ev) => setStart(ev.target.value)} />
          </label>
          <label>
            结束章节
            <input type="number" min={1} max={n} value={end} onChange={(ev) => setEnd(ev.target.value)} />
          </label>
        </div>
        {problem && (
          <p className="kv-ba-problem" role="alert">
            {problem}
          </p>
        )}
        <fieldset className="kv-ba-skills">
          <legend>提取项目</legend>
          {ANALYSIS_SKILLS.map((skill) => (
            <label key={skill}>
              <input type="checkbox" checked={skills.includes(skill)} disabled={!choosable(skill) || starting} onChange={() => toggle(skill)} />
              {SKILL_TAB_LABELS[skill]}
            </label>
          ))}
          {!lockedSkills?.length && (
            <Button variant="outline" size="sm" disabled={starting} onClick={() => setSkills([...ANALYSIS_SKILLS])}>
              全部提取
            </Button>
          )}
        </fieldset>
        {skills.includes('style') && (
          <fieldset className="kv-ba-depth">
            <legend>文风蒸馏深度</legend>
            <label>
              <input type="radio" name="style-depth" checked={depth === 'full'} onChange={() => setDepth('full')} />
              <strong>完整</strong><span>跑齐 L1-L6 六层，每个章节区块 3 次模型调用，结果最细但最慢最贵</span>
            </label>
            <label>
              <input type="radio" name="style-depth" checked={depth === 'fast'} onChange={() => setDepth('fast')} />
              <strong>快速</strong><span>只跑语言与排版层，每个章节区块 1 次调用，代表片段由脚本截取；适合大部头先出结果</span>
            </label>
          </fieldset>
        )}
        <div className="kv-ba-model">
          <span>分析模型</span>
          <ChatModelSelector value={modelKey} onChange={setModelKey} disabled={starting} />
          <p className="kv-ba-muted">不选则使用项目默认模型。每个章节区块最多喂 40,000 字正文。</p>
        </div>
        {!problem && <p className="kv-ba-muted">{`预计 ${chunkCount} 个章节区块`}</p>}
        {long.length > 0 && <p className="kv-ba-note">{`第 ${long.join('、')} 章超过 12,000 字，仅前 12,000 字会被分析`}</p>}
        <DialogFooter>
          <Button variant="outline" disabled={starting} onClick={onCancel}>
            取消
          </Button>
          <Button disabled={!canStart} onClick={() => void submit()}>
            {starting ? '正在启动…' : '开始分析'}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
