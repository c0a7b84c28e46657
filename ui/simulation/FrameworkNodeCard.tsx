// One node of the framework editor: its drag handle, phase badge, fields, and the inline form
// that edits them. Everything shown is plain text; nothing from the model is read as markup.
import { useSortable } from '@dnd-kit/sortable';
import { useState, type KeyboardEvent } from 'react';
import type { StoryNode } from './records';
import { splitNames } from './framework-edit';

const PHASE_CLASS: Record<string, string> = { 起: 'is-qi', 承: 'is-cheng', 转: 'is-zhuan', 合: 'is-he' };

interface Props {
  node: StoryNode;
  onSave: (patch: Partial<StoryNode>) => void;
}

const FIELDS: ReadonlyArray<[keyof StoryNode, string]> = [
  ['coreConflict', '核心冲突'],
  ['goal', '目标'],
  ['causeFromPrev', '起因'],
  ['expectedOutcome', '预期走向'],
];

export function FrameworkNodeCard({ node, onSave }: Props) {
  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({ id: String(node.index) });
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState({ title: '', coreConflict: '', involved: '', goal: '', causeFromPrev: '', expectedOutcome: '' });

  const open = () => {
    setDraft({ title: node.title, coreConflict: node.coreConflict, involved: node.involvedCharacters.join('、'), goal: node.goal, causeFromPrev: node.causeFromPrev, expectedOutcome: node.expectedOutcome });
    setEditing(true);
  };
  const save = () => {
    onSave({
      title: draft.title.trim() || node.title,
      coreConflict: draft.coreConflict,
      involvedCharacters: splitNames(draft.involved),
      goal: draft.goal,
      causeFromPrev: draft.causeFromPrev,
      expectedOutcome: draft.expectedOutcome,
    });
    setEditing(false);
  };
  const onTitleKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') save();
    else if (e.key === 'Escape') setEditing(false);
  };
  const field = (key: keyof typeof draft, label: string, placeholder?: string) => (
    <label className="kv-sim-node-field">
      <span>{label}</span>
      <input aria-label={label} value={draft[key]} placeholder={placeholder} onChange={(e) => setDraft({ ...draft, [key]: e.target.value })} onKeyDown={(e) => e.key === 'Escape' && setEditing(false)} />
    </label>
  );

  return (
    <li ref={setNodeRef} className={`kv-sim-node${isDragging ? ' is-dragging' : ''}`} style={{ transform: transform ? `translate3d(${transform.x}px, ${transform.y}px, 0)` : undefined, transition }} data-testid={`framework-node-${node.index}`}>
      <div className="kv-sim-node-head">
        <button type="button" className="kv-sim-drag" aria-label="拖拽排序" title="拖拽排序" {...attributes} {...listeners}>
          ⋮⋮
        </button>
        <span className={`kv-sim-phase ${PHASE_CLASS[node.phase] ?? ''}`}>{node.phase}</span>
        {editing ? (
          <input aria-label="节点标题" className="kv-sim-node-title-input" value={draft.title} autoFocus onChange={(e) => setDraft({ ...draft, title: e.target.value })} onKeyDown={onTitleKey} />
        ) : (
          <span className="kv-sim-node-title">{node.title}</span>
        )}
        {!editing && (
          <button type="button" className="kv-sim-link" onClick={open}>
            编辑节点
          </button>
        )}
      </div>
      {editing ? (
        <div className="kv-sim-node-form">
          {field('coreConflict', '核心冲突')}
          {field('involved', '涉及角色', '用逗号或顿号分隔')}
          {field('goal', '目标')}
          {field('causeFromPrev', '起因')}
          {field('expectedOutcome', '预期走向')}
          <div className="kv-sim-actions">
            <button type="button" onClick={() => setEditing(false)}>
              取消
            </button>
            <button type="button" onClick={save}>
              保存
            </button>
          </div>
        </div>
      ) : (
        <dl className="kv-sim-node-fields">
          {[[FIELDS[0][1], node.coreConflict] as const, ['涉及角色', node.involvedCharacters.join('、')] as const, ...FIELDS.slice(1).map(([key, label]) => [label, String(node[key] ?? '')] as const)].map(([label, value]) => (
            <div key={label} className="kv-sim-node-row">
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      )}
    </li>
  );
}
