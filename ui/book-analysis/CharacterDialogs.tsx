// The two character dialogs of the library: choosing the recognised characters a task analyses in
// depth, and choosing the characters whose skill documents are generated.
import { useEffect, useMemo, useState } from 'react';
import { Button } from '../lib/ui/button';
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from '../lib/ui/dialog';
import type { RecognizedCharacter } from './characters-records';
import { preselectedCharacters, type SkillCandidateRow } from './book-actions';

export interface CharacterSelectionDialogProps {
  open: boolean;
  characters: readonly RecognizedCharacter[];
  onBack: () => void;
  onConfirm: (ids: string[]) => Promise<void>;
}

export function CharacterSelectionDialog({ open, characters, onBack, onConfirm }: CharacterSelectionDialogProps) {
  const [query, setQuery] = useState('');
  const [order, setOrder] = useState<'score' | 'appearances'>('score');
  const [chosen, setChosen] = useState<string[]>([]);
  const [starting, setStarting] = useState(false);
  useEffect(() => {
    if (!open) return;
    setChosen(preselectedCharacters(characters));
    setQuery('');
    setStarting(false);
  }, [open, characters]);
  const rows = useMemo(() => {
    const q = query.trim();
    const list = characters.filter((c) => !q || c.name.includes(q));
    return [...list].sort((a, b) => (order === 'score' ? b.importanceScore - a.importanceScore : b.appearances - a.appearances));
  }, [characters, query, order]);
  const toggle = (id: string) => setChosen((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]));
  const confirm = async () => {
    setStarting(true);
    try {
      await onConfirm(chosen);
    } finally {
      setStarting(false);
    }
  };
  return (
    <Dialog open={open} onOpenChange={(next) => !next && !starting && onBack()}>
      <DialogContent className="kv-ba-dialog" data-ui="character-selection">
        <DialogHeader>
          <DialogTitle>{`识别出 ${characters.length} 个角色，请选择`}</DialogTitle>
        </DialogHeader>
        <div className="kv-ba-select-tools">
          <input type="search" placeholder="搜索角色名" aria-label="搜索角色名" value={query} onChange={(e) => setQuery(e.target.value)} />
          <select aria-label="排序" value={order} onChange={(e) => setOrder(e.target.value as 'score' | 'appearances')}>
            <option value="score">按重要度</option>
            <option value="appearances">按出场次数</option>
          </select>
          <Button variant="outline" size="sm" onClick={() => setChosen(preselectedCharacters(characters))}>
            全选主角配角
          </Button>
          <Button variant="outline" size="sm" onClick={() => setChosen([])}>
            清空
          </Button>
        </div>
        <ul className="kv-ba-pick-list">
          {rows.length === 0 && <li className="kv-ba-muted">无匹配角色</li>}
          {rows.map((c) => (
            <li key={c.id}>
              <label>
                <input type="checkbox" checked={chosen.includes(c.id)} onChange={() => toggle(c.id)} />
                <strong>{c.name}</strong>
                <span>{c.category}</span>
                <span className="kv-ba-muted">{`${c.appearances} 章 · 重要度 ${c.importanceScore}`}</span>
              </label>
            </li>
          ))}
        </ul>
        <p className="kv-ba-muted">{`已选 ${chosen.length} 个角色`}</p>
        <DialogFooter>
          <Button variant="outline" disabled={starting} onClick={onBack}>
            返回章节
          </Button>
          <Button disabled={!chosen.length || starting} onClick={() => void confirm()}>
            {starting ? '启动中…' : '开始深度分析'}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export type { SkillCandidateRow };

export interface SkillDialogProps {
  open: boolean;
  candidates: readonly SkillCandidateRow[];
  fromRecognition: boolean;
  onCancel: () => void;
  onGenerate: (ids: string[]) => Promise<void>;
}

export function SkillDialog({ open, candidates, fromRecognition, onCancel, onGenerate }: SkillDialogProps) {
  const [chosen, setChosen] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!open) return;
    setChosen(candidates.filter((c) => !c.hasSkill).map((c) => c.id));
    setBusy(false);
  }, [open, candidates]);
  const toggle = (id: string) => setChosen((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]));
  const generate = async () => {
    setBusy(true);
    try {
      await onGenerate(chosen);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={open} onOpenChange={(next) => !next && !busy && onCancel()}>
      <DialogContent className="kv-ba-dialog" data-ui="skill-dialog">
        <DialogHeader>
          <DialogTitle>选择角色生成 Skill</DialogTitle>
        </DialogHeader>
        {fromRecognition && <p className="kv-ba-muted">以下为该作品已识别并保存的角色，可直接勾选生成 Skill；生成会在后台自动完成。</p>}
        <ul className="kv-ba-pick-list">
          {candidates.map((c) => (
            <li key={c.id}>
              <label>
                <input type="checkbox" checked={chosen.includes(c.id)} disabled={busy} onChange={() => toggle(c.id)} />
                <strong>{c.name}</strong>
                <span>{`${c.category} · 出场 ${c.appearances} 次`}</span>
                {c.hasSkill && <span className="kv-ba-muted">已生成 Skill，可重新生成</span>}
              </label>
              <p className="kv-ba-muted">{c.description || (c.recognized ? '已识别角色 · 可直接生成 Skill' : '暂无角色简介')}</p>
            </li>
          ))}
        </ul>
        <DialogFooter>
          <Button variant="outline" disabled={busy} onClick={onCancel}>
            取消
          </Button>
          <Button disabled={!chosen.length || busy} onClick={() => void generate()}>
            {busy ? '正在生成...' : `生成选中 Skill（${chosen.length}）`}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
