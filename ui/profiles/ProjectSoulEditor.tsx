// The project-soul editor: the named versions of the novel's charter, one of them enabled, edited
// on a working copy and written (list and "soul.md") only when the writer saves.
import { useEffect, useState } from 'react';
import { t } from '../lib/i18n';
import { Button } from '../lib/ui/button';
import { Input, Textarea } from '../lib/ui/form';
import { useWikiStore } from '../project/wiki-store';
import { loadProjectSoulStyles, saveProjectSoulStylesReporting, SOUL_LIST_DAMAGED_NOTICE } from '../project/profiles/writing-profiles';
import { addSoulStyle, deleteSoulStyle, editSoulStyle, enableSoulStyle, type SoulWorkingCopy } from './project-soul-model';

const CONTENT_PLACEHOLDER = [
  '在这里填写当前写作风格的规则...',
  '',
  '例如：',
  '- 核心气质：克制、冷静、现实压力强',
  '- 叙事原则：每个场景必须推动目标或制造代价',
  '- 语言边界：避免华丽堆砌，少用感叹和空泛比喻',
  '- 节奏控制：每 500 字至少出现一个新信息点',
].join('\n');

export function ProjectSoulEditor() {
  const project = useWikiStore((s) => s.project);
  const projectPath = project?.path ?? '';
  const [copy, setCopy] = useState<SoulWorkingCopy>({ store: null, selectedId: null });
  const [loaded, setLoaded] = useState(false);
  const [damaged, setDamaged] = useState(false);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<{ text: string; error?: boolean } | null>(null);

  useEffect(() => {
    let current = true;
    setLoaded(false);
    setCopy({ store: null, selectedId: null });
    setMessage(null);
    if (!projectPath) return;
    void loadProjectSoulStyles(projectPath).then((store) => {
      if (!current) return;
      setCopy({ store, selectedId: store.enabledStyleId ?? store.styles[0]?.id ?? null });
      setDamaged(store.damaged === true);
      setLoaded(true);
    });
    return () => {
      current = false;
    };
  }, [projectPath]);

  const change = (next: SoulWorkingCopy) => {
    setCopy(next);
    setMessage(null);
  };

  const save = async () => {
    if (!copy.store || saving) return;
    setSaving(true);
    try {
      const { store, damagedCopyPath } = await saveProjectSoulStylesReporting(projectPath, copy.store);
      setCopy({ store, selectedId: store.enabledStyleId });
      setDamaged(false);
      setMessage({ text: t('novel.soul.saveProjectSoulSuccess') + (damagedCopyPath && damaged ? `\n${SOUL_LIST_DAMAGED_NOTICE}` : '') });
    } catch {
      setMessage({ text: t('novel.soul.saveProjectSoulFailed'), error: true });
    } finally {
      setSaving(false);
    }
  };

  const styles = copy.store?.styles ?? [];
  const selected = styles.find((s) => s.id === copy.selectedId) ?? null;

  return (
    <div className="kv-soul-editor">
      <div className="kv-soul-editor-panes">
        <section className="kv-soul-list" aria-label="写作风格">
          <header className="kv-soul-list-head">
            <h3>写作风格</h3>
            <Button size="sm" variant="outline" onClick={() => change(addSoulStyle(copy))}>
              新增写作风格
            </Button>
          </header>
          <ul>
            {styles.map((style) => (
              <li key={style.id} data-selected={style.id === copy.selectedId ? 'true' : undefined}>
                <input
                  type="checkbox"
                  aria-label={`启用写作风格：${style.name}`}
                  checked={style.enabled}
                  onChange={() => change(enableSoulStyle(copy, style.id))}
                />
                <button type="button" className="kv-soul-list-item" onClick={() => change({ ...copy, selectedId: style.id })}>
                  <span className="kv-soul-list-name">
                    {style.name.trim() || '未命名风格'}
                    {style.enabled && <span aria-label="已启用"> ✓</span>}
                  </span>
                  <span className="kv-soul-list-preview">{style.content.trim() || '还没有填写这个写作风格'}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
        <section className="kv-soul-edit-pane">
          {selected ? (
            <>
              <div className="kv-soul-edit-row">
                <label className="kv-soul-field">
                  <span>风格名称</span>
                  <Input
                    value={selected.name}
                    placeholder="例如：冷峻写实、轻松吐槽、史诗感叙事"
                    onChange={(e) => change(editSoulStyle(copy, selected.id, { name: e.target.value }))}
                  />
                </label>
                <Button size="sm" variant={selected.enabled ? 'secondary' : 'default'} onClick={() => change(enableSoulStyle(copy, selected.id))}>
                  {selected.enabled ? '已启用' : '启用'}
                </Button>
                <Button
                  size="icon-sm"
                  variant="ghost"
                  title="删除写作风格"
                  aria-label="删除写作风格"
                  onClick={() => {
                    const next = deleteSoulStyle(copy, selected.id);
                    if (typeof next === 'string') setMessage({ text: next, error: true });
                    else change(next);
                  }}
                >
                  🗑
                </Button>
              </div>
              <Textarea
                className="kv-soul-content"
                aria-label="写作风格内容"
                value={selected.content}
                placeholder={CONTENT_PLACEHOLDER}
                onChange={(e) => change(editSoulStyle(copy, selected.id, { content: e.target.value }))}
              />
            </>
          ) : (
            <p className="kv-soul-empty">请选择或新增一个写作风格</p>
          )}
        </section>
      </div>
      <footer className="kv-soul-editor-foot">
        <Button onClick={() => void save()} disabled={saving || !loaded}>
          {saving ? '...' : t('novel.soul.saveProjectSoul')}
        </Button>
        {message && (
          <p className="kv-soul-message" role="status" data-error={message.error ? 'true' : undefined}>
            {message.text}
          </p>
        )}
      </footer>
    </div>
  );
}
