// The framework editor of the simulation view: title and short title, premise, and the nodes in
// order, sorted by dragging a handle (or from the keyboard) and edited in place. It edits the
// store's current framework in memory; only 保存框架 writes the file, through the view's callback.
import { closestCenter, DndContext, KeyboardSensor, PointerSensor, useSensor, useSensors, type DragEndEvent } from '@dnd-kit/core';
import { SortableContext, sortableKeyboardCoordinates, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { FrameworkNodeCard } from './FrameworkNodeCard';
import { moveNode, replaceNode } from './framework-edit';
import { useSimulationStore } from './simulation-store';
import './simulation.css';

export interface FrameworkEditorProps {
  onConfirm: () => void;
  onRegenerate: () => void;
  /** Writes the framework; a rejection leaves the "已保存" mark off. */
  onSave: () => Promise<void> | void;
  onViewHistory: () => void;
}

export function FrameworkEditor({ onConfirm, onRegenerate, onSave, onViewHistory }: FrameworkEditorProps) {
  const framework = useSimulationStore((s) => s.currentFramework);
  const setFramework = useSimulationStore((s) => s.setCurrentFramework);
  const [saved, setSaved] = useState(false);
  const [titleDraft, setTitleDraft] = useState<{ title: string; short: string } | null>(null);
  const [premiseDraft, setPremiseDraft] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 5 } }), useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }));

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  if (!framework) return null;
  const nodes = [...framework.nodes].sort((a, b) => a.index - b.index);

  const saveTitle = () => {
    if (!titleDraft || !titleDraft.title.trim()) return;
    const short = titleDraft.short.trim();
    const next = { ...framework, title: titleDraft.title.trim() };
    if (short) next.shortTitle = short;
    else delete next.shortTitle;
    setFramework(next);
    setTitleDraft(null);
  };
  const onTitleKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') saveTitle();
    else if (e.key === 'Escape') setTitleDraft(null);
  };
  const onDragEnd = (e: DragEndEvent) => {
    if (!e.over || e.active.id === e.over.id) return;
    setFramework(moveNode(framework, Number(e.active.id), Number(e.over.id)));
    setSaved(false);
  };
  const save = async () => {
    try {
      await onSave();
    } catch {
      // The view shows why the save failed; the mark stays off.
      return;
    }
    setSaved(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setSaved(false), 2000);
  };

  return (
    <section className="kv-sim-editor" aria-label="故事框架">
      <header className="kv-sim-editor-head">
        {titleDraft ? (
          <div className="kv-sim-title-form">
            <input aria-label="框架标题" placeholder="框架标题" value={titleDraft.title} autoFocus onChange={(e) => setTitleDraft({ ...titleDraft, title: e.target.value })} onKeyDown={onTitleKey} />
            <input aria-label="短标题（可选）" placeholder="短标题（可选）" value={titleDraft.short} onChange={(e) => setTitleDraft({ ...titleDraft, short: e.target.value })} onKeyDown={onTitleKey} />
            <button type="button" aria-label="确定" onClick={saveTitle}>
              ✓
            </button>
            <button type="button" aria-label="取消" onClick={() => setTitleDraft(null)}>
              ✕
            </button>
          </div>
        ) : (
          <h2 className="kv-sim-title">
            <span>{framework.title}</span>
            {framework.shortTitle && <small className="kv-sim-short">{framework.shortTitle}</small>}
            <button type="button" className="kv-sim-link" onClick={() => setTitleDraft({ title: framework.title, short: framework.shortTitle ?? '' })}>
              编辑标题
            </button>
          </h2>
        )}
        <div className="kv-sim-actions">
          <button type="button" onClick={onViewHistory}>
            历史推演
          </button>
          <button type="button" onClick={onRegenerate}>
            重新生成框架
          </button>
          <button type="button" onClick={() => void save()}>
            保存框架
          </button>
          {saved && <span className="kv-sim-saved">已保存</span>}
          <button type="button" className="is-primary" onClick={onConfirm}>
            确认框架，开始推演
          </button>
        </div>
      </header>

      <div className="kv-sim-premise">
        <div className="kv-sim-label">
          <span>前提</span>
          {premiseDraft === null && (
            <button type="button" className="kv-sim-link" onClick={() => setPremiseDraft(framework.premise)}>
              编辑前提
            </button>
          )}
        </div>
        {premiseDraft === null ? (
          <p>{framework.premise || '（无前提）'}</p>
        ) : (
          <div className="kv-sim-premise-form">
            <textarea aria-label="前提" value={premiseDraft} onChange={(e) => setPremiseDraft(e.target.value)} />
            <div className="kv-sim-actions">
              <button type="button" onClick={() => setPremiseDraft(null)}>
                取消
              </button>
              <button
                type="button"
                onClick={() => {
                  setFramework({ ...framework, premise: premiseDraft });
                  setPremiseDraft(null);
                }}
              >
                保存
              </button>
            </div>
          </div>
        )}
      </div>

      <div className="kv-sim-label">
        <span>故事节点</span>
        <small>（拖拽手柄可排序）</small>
      </div>
      <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
        <SortableContext items={nodes.map((n) => String(n.index))} strategy={verticalListSortingStrategy}>
          <ol className="kv-sim-nodes">
            {nodes.map((node) => (
              <FrameworkNodeCard key={node.index} node={node} onSave={(patch) => setFramework(replaceNode(useSimulationStore.getState().currentFramework ?? framework, node.index, patch))} />
            ))}
          </ol>
        </SortableContext>
      </DndContext>
    </section>
  );
}
