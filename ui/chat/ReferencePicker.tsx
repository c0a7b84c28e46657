// The "@" picker: tabs of things to attach, a search box, at most ten picks, handed to the
// composer on confirmation. Focus stays inside while it is open and returns where it was.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import type { ReferenceToken } from './chat-types';
import { pathOnDisk } from '../project/disk-path';
import { MAX_PICKS, REFERENCE_TABS, togglePick, type ReferenceCategory, type ReferenceProvider } from './reference-providers';

export interface ReferencePickerProps {
  open: boolean;
  providers: ReferenceProvider[];
  projectPath: string | null;
  onConfirm: (tokens: ReferenceToken[]) => void;
  onClose: () => void;
  defaultTab?: ReferenceCategory;
}

export function ReferencePicker({ open, providers, projectPath, onConfirm, onClose, defaultTab = 'chapter' }: ReferencePickerProps) {
  const tabs = REFERENCE_TABS.filter(([c]) => providers.some((p) => p.category === c));
  const [tab, setTab] = useState<ReferenceCategory>(defaultTab);
  const [subTab, setSubTab] = useState<'deai' | 'writing'>('deai');
  const [search, setSearch] = useState('');
  const [picked, setPicked] = useState<ReferenceToken[]>([]);
  const [items, setItems] = useState<ReferenceToken[] | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement as HTMLElement | null;
    setTab(defaultTab);
    setSubTab('deai');
    setPicked([]);
    setSearch('');
    box.current?.querySelector<HTMLElement>('input')?.focus();
    return () => previous?.focus?.();
  }, [open, defaultTab]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setItems(null);
    const provider = providers.find((p) => p.category === tab);
    (provider && projectPath ? provider.fetchItems(projectPath) : Promise.resolve([]))
      .catch(() => [])
      .then((list) => live && setItems(list));
    return () => {
      live = false;
    };
  }, [open, tab, providers, projectPath]);

  if (!open) return null;

  const needle = search.trim().toLowerCase();
  const visible = (items ?? []).filter((i) => (!needle || i.title.toLowerCase().includes(needle)) && (tab !== 'skill' || i.skillSubtype === subTab));
  const isPicked = (i: ReferenceToken) => picked.some((p) => p.category === i.category && (p.path ?? p.skillId ?? p.conversationId ?? p.title) === (i.path ?? i.skillId ?? i.conversationId ?? i.title));

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key !== 'Tab') return;
    const focusable = Array.from(box.current?.querySelectorAll<HTMLElement>('button:not([disabled]), input, [tabindex="0"]') ?? []);
    if (focusable.length === 0) return;
    const i = focusable.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (i <= 0 ? focusable.length - 1 : i - 1) : i === focusable.length - 1 ? 0 : i + 1;
    e.preventDefault();
    focusable[next].focus();
  };

  return (
    <div className="kv-dialog-overlay kv-chat-picker-overlay">
      <div ref={box} role="dialog" aria-modal="true" aria-labelledby="kv-chat-picker-title" className="kv-chat-picker" onKeyDown={onKey}>
        <div className="kv-chat-picker-head">
          <h2 id="kv-chat-picker-title">选择引用内容</h2>
          <p>选择后会插入到 AI 会话输入框，不会自动发送。</p>
          <button type="button" aria-label="关闭引用选择弹窗" onClick={onClose}>
            ×
          </button>
        </div>
        <div role="tablist" className="kv-chat-picker-tabs">
          {tabs.map(([c, label]) => (
            <button
              key={c}
              type="button"
              role="tab"
              aria-selected={tab === c}
              onClick={() => {
                setTab(c);
                setSearch('');
              }}
            >
              {label}
            </button>
          ))}
        </div>
        {tab === 'skill' && (
          <div className="kv-chat-picker-subtabs">
            <button type="button" aria-pressed={subTab === 'deai'} onClick={() => setSubTab('deai')}>
              去AI味技能
            </button>
            <button type="button" aria-pressed={subTab === 'writing'} onClick={() => setSubTab('writing')}>
              写作Skill
            </button>
          </div>
        )}
        <input className="kv-chat-picker-search" placeholder="搜索引用内容" aria-label="搜索引用内容" value={search} onChange={(e) => setSearch(e.target.value)} />
        <div className="kv-chat-picker-list">
          {items === null ? (
            <div className="kv-chat-picker-empty">加载中...</div>
          ) : visible.length === 0 ? (
            <div className="kv-chat-picker-empty">暂无内容</div>
          ) : (
            visible.map((i) => (
              <label key={i.id} className="kv-chat-picker-item">
                <input type="checkbox" checked={isPicked(i)} onChange={() => setPicked((p) => togglePick(p, i))} />
                <span className="kv-chat-picker-title">{i.displayTitle}</span>
                {i.path && <span className="kv-chat-picker-path">{pathOnDisk(i.path, projectPath)}</span>}
                {/* A kind and a stage may share a label (审稿, 改写): each label shows once. */}
                {[...new Set([...(i.skillKinds ?? []), ...(i.skillStages ?? []), ...(i.skillModes ?? [])])].map((b) => (
                  <span key={b} className="kv-chat-picker-badge">
                    {b}
                  </span>
                ))}
              </label>
            ))
          )}
        </div>
        <div className="kv-chat-picker-foot">
          <span>
            已选 {picked.length}/{MAX_PICKS}
            {picked.length >= MAX_PICKS ? '（已达上限）' : ''}
          </span>
          <div className="kv-chat-picker-picked">
            {picked.map((p) => (
              <button key={p.id} type="button" aria-label={`移除引用${p.title}`} onClick={() => setPicked((list) => list.filter((x) => x !== p))}>
                {p.displayTitle} ×
              </button>
            ))}
          </div>
          <button type="button" onClick={onClose}>
            取消
          </button>
          <button
            type="button"
            className="kv-button-primary"
            disabled={picked.length === 0}
            onClick={() => {
              onConfirm(picked);
              onClose();
            }}
          >
            确认引用 {picked.length} 项
          </button>
        </div>
      </div>
    </div>
  );
}
