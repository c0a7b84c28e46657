// The writing skill editor: kinds, stages, modes, priority, tags and category of one skill of the
// project's writing library; linked skills show their outside text read-only, and a link outside the
// project is read only once the writer approved it here.
import { useEffect, useState } from 'react';
import { Button } from '../lib/ui/button';
import { Input, Textarea } from '../lib/ui/form';
import { confirm, save as saveDialog } from '../platform/dialog';
import { writeFile } from '../project/fs';
import { confirmDiscardSkillLibraryDraft, useWikiStore } from '../project/wiki-store';
import {
  SKILL_KINDS,
  SKILL_MODES,
  SKILL_STAGES,
  approveLinkedSkillPath,
  deleteWritingSkill,
  enabledWritingSkills,
  exportWritingSkillJson,
  isLinkedPathAllowed,
  linkedTarget,
  loadLinkedSkillApprovals,
  loadWritingSkillLibraryWithStatus,
  readLinkedSkillContent,
  resolveLinkedSkills,
  saveWritingSkillLibrary,
  setWritingSkillEnabled,
  updateWritingSkill,
  type WritingSkillLibrary,
} from '../project/skills/writing-library';
import { SKILL_KIND_LABELS, SKILL_MODE_LABELS, SKILL_STAGE_LABELS, type WritingSkill } from '../project/skills/writing-skill';

type Draft = Pick<WritingSkill, 'name' | 'description' | 'content' | 'kind' | 'stages' | 'modes' | 'priority' | 'tags' | 'categoryId'>;

const toDraft = (s: WritingSkill): Draft => ({ name: s.name, description: s.description, content: s.content, kind: [...s.kind], stages: [...s.stages], modes: [...s.modes], priority: s.priority, tags: [...s.tags], categoryId: s.categoryId });
const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((v, i) => v === b[i]);

export function readPriority(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? 50 : Math.min(100, Math.max(1, n));
}

export function isWritingDraftChanged(skill: WritingSkill, d: Draft): boolean {
  return (
    d.name.trim() !== skill.name.trim() ||
    d.description.trim() !== skill.description.trim() ||
    !sameList(d.kind, skill.kind) ||
    !sameList(d.stages, skill.stages) ||
    !sameList(d.modes, skill.modes) ||
    !sameList(d.tags, skill.tags) ||
    d.priority !== skill.priority ||
    d.categoryId !== skill.categoryId ||
    (skill.source !== 'linked' && d.content.trim() !== skill.content.trim())
  );
}

/** The project's writing skill library with its linked skills resolved and their approvals, read
 * again when the project's files change; the shown skill stays selected when it is still there. */
function useWritingSkillLibrary(projectPath: string, dataVersion: number) {
  const [library, setLibrary] = useState<WritingSkillLibrary | null>(null);
  const [damaged, setDamaged] = useState(false);
  const [approvals, setApprovals] = useState<string[]>([]);
  const [loadError, setLoadError] = useState('');

  useEffect(() => setLibrary(null), [projectPath]);
  useEffect(() => {
    let live = true;
    setLoadError('');
    (async () => {
      const loaded = await loadWritingSkillLibraryWithStatus(projectPath);
      const resolved = await resolveLinkedSkills(loaded.library, projectPath).catch(() => loaded.library);
      const approved = await loadLinkedSkillApprovals();
      return { ...loaded, library: resolved, approved };
    })().then(
      ({ library: next, damaged: bad, approved }) => {
        if (!live) return;
        setLibrary(next);
        setDamaged(bad);
        setApprovals(approved);
        const current = useWikiStore.getState().selectedWritingSkillLibrarySkillId;
        const id = next.skills.some((s) => s.id === current) ? current : (next.selectedSkillId ?? next.skills[0]?.id ?? null);
        useWikiStore.setState({ selectedWritingSkillLibrarySkillId: id });
      },
      () => {
        if (live) setLoadError('写作 Skill 加载失败');
      },
    );
    return () => {
      live = false;
    };
  }, [projectPath, dataVersion]);
  return { library, setLibrary, damaged, setDamaged, approvals, setApprovals, loadError };
}

export function WritingSkillEditor() {
  const project = useWikiStore((s) => s.project);
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const selectedId = useWikiStore((s) => s.selectedWritingSkillLibrarySkillId);
  const dirty = useWikiStore((s) => s.writingSkillLibraryDraftDirty);
  const projectPath = project?.path ?? '';
  const { library, setLibrary, damaged, setDamaged, approvals, setApprovals, loadError } = useWritingSkillLibrary(projectPath, dataVersion);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [tagInput, setTagInput] = useState('');
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);

  const skill = library?.skills.find((s) => s.id === selectedId) ?? library?.skills[0] ?? null;
  const linked = skill?.source === 'linked';
  const enabled = !!skill && !!library && enabledWritingSkills(library).some((s) => s.id === skill.id);

  const shownId = skill?.id ?? null;
  useEffect(() => {
    setDraft(skill ? toDraft(skill) : null);
    setTagInput('');
    useWikiStore.getState().setWritingSkillLibraryDraftDirty(false);
  }, [shownId, skill?.name, skill?.description, skill?.content]);
  useEffect(() => setStatus(''), [shownId]);

  const changed = !!skill && !!draft && isWritingDraftChanged(skill, draft);
  const canSave = !!project && !!library && !!skill && changed && !busy;

  const edit = (patch: Partial<Draft>) => {
    if (!draft || !skill) return;
    const next = { ...draft, ...patch };
    setDraft(next);
    useWikiStore.getState().setWritingSkillLibraryDraftDirty(isWritingDraftChanged(skill, next));
  };

  const store = async (next: WritingSkillLibrary, selectId: string | null) => {
    if (!project) return setStatus('请先打开项目');
    setBusy(true);
    try {
      await saveWritingSkillLibrary(project.path, next);
      setLibrary(next);
      setDamaged(false);
      useWikiStore.setState({ selectedWritingSkillLibrarySkillId: selectId, writingSkillLibraryDraftDirty: false });
      setStatus('已保存');
      useWikiStore.getState().bumpDataVersion();
    } catch {
      setStatus('写作 Skill 保存失败');
    } finally {
      setBusy(false);
    }
  };

  const discardFirst = async () => {
    if (!useWikiStore.getState().writingSkillLibraryDraftDirty) return true;
    if (!(await confirmDiscardSkillLibraryDraft())) return false;
    useWikiStore.getState().setWritingSkillLibraryDraftDirty(false);
    return true;
  };

  const addTag = () => {
    if (!draft) return;
    const tag = tagInput.trim();
    setTagInput('');
    if (tag && !draft.tags.includes(tag)) edit({ tags: [...draft.tags, tag] });
  };

  const toggle = (field: 'kind' | 'stages' | 'modes', value: string) => {
    if (!draft) return;
    const list = draft[field] as string[];
    edit({ [field]: list.includes(value) ? list.filter((v) => v !== value) : [...list, value] } as Partial<Draft>);
  };

  const outsideUnapproved = linked && !!skill.linkedPath && !isLinkedPathAllowed(skill.linkedPath, projectPath, approvals);

  return (
    <section className="kv-skills-editor" data-testid="writing-skill-library-view">
      <header className="kv-skills-editor-head">
        <h2>写作 Skill</h2>
        <p>编辑 AI 会话会自动选择的通用写作 Skill。</p>
        {!project && <p className="kv-skills-note">请先打开项目</p>}
      </header>
      {loadError ? (
        <p className="kv-skills-error" role="alert">{loadError}</p>
      ) : !library ? null : (
        <>
          {damaged && (
            <p className="kv-skills-warning" role="alert">
              writing-skills.json 已损坏，当前只显示内置 Skill。下次保存前会把损坏的文件另存为 writing-skills.json.corrupt-时间戳，你的原有内容不会被覆盖。
            </p>
          )}
          {!skill || !draft ? (
            <p className="kv-skills-note">还没有写作 Skill。请在左侧新建 Skill。</p>
          ) : (
            <div className="kv-skills-form">
              <div className="kv-skills-title-row">
                <div>
                  <span className="kv-skills-caption">项目写作 Skill</span>
                  <h3>
                    {skill.name} {linked && <span className="kv-skills-badge">引用</span>}
                  </h3>
                </div>
                <div className="kv-skills-row">
                  <label className="kv-skills-check">
                    <input
                      type="checkbox"
                      data-testid="writing-skill-enabled-checkbox"
                      checked={enabled}
                      disabled={busy}
                      onChange={async (e) => {
                        const want = e.target.checked;
                        if (!(await discardFirst())) return;
                        await store(setWritingSkillEnabled(library, skill.id, want), skill.id);
                      }}
                    />
                    参与 AI 会话
                  </label>
                  <Button
                    variant="outline"
                    size="sm"
                    onClick={async () => {
                      const target = await saveDialog({ defaultPath: `${skill.name}.json`, filters: [{ name: 'JSON 文件', extensions: ['json'] }] });
                      if (!target) return;
                      try {
                        await writeFile(target, exportWritingSkillJson(skill));
                        setStatus('导出成功');
                      } catch {
                        setStatus('导出 Skill 失败');
                      }
                    }}
                  >
                    导出
                  </Button>
                  <Button
                    variant="destructive"
                    size="sm"
                    data-testid="writing-skill-delete-button"
                    disabled={!project || busy}
                    onClick={async () => {
                      if (!(await discardFirst())) return;
                      if (!(await confirm(`确定删除「${skill.name}」吗？删除后无法恢复。`))) return;
                      const next = deleteWritingSkill(library, skill.id);
                      await store(next, next.selectedSkillId);
                    }}
                  >
                    删除
                  </Button>
                </div>
              </div>
              <label className="kv-skills-field">
                <span>Skill 名称</span>
                <Input data-testid="writing-skill-name-input" value={draft.name} disabled={!project} onChange={(e) => edit({ name: e.target.value })} />
              </label>
              <label className="kv-skills-field">
                <span>说明</span>
                <Input data-testid="writing-skill-description-input" value={draft.description} disabled={!project} onChange={(e) => edit({ description: e.target.value })} />
              </label>
              <label className="kv-skills-field">
                <span>分类</span>
                <select className="kv-input" value={draft.categoryId} disabled={!project} onChange={(e) => edit({ categoryId: e.target.value })}>
                  <option value="">未分类</option>
                  {library.categories.map((c) => (
                    <option key={c.id} value={c.id}>
                      {c.name}
                    </option>
                  ))}
                </select>
              </label>
              <CheckGroup title="类型" prefix="writing-skill-kind-" values={SKILL_KINDS} labels={SKILL_KIND_LABELS} chosen={draft.kind} disabled={!project} onToggle={(v) => toggle('kind', v)} />
              <CheckGroup title="阶段" prefix="writing-skill-stage-" values={SKILL_STAGES} labels={SKILL_STAGE_LABELS} chosen={draft.stages} disabled={!project} onToggle={(v) => toggle('stages', v)} />
              <CheckGroup title="模式" prefix="writing-skill-mode-" values={SKILL_MODES} labels={SKILL_MODE_LABELS} chosen={draft.modes} disabled={!project} onToggle={(v) => toggle('modes', v)} />
              <label className="kv-skills-field kv-skills-field--narrow">
                <span>优先级（1-100，越小越优先）</span>
                <Input type="number" min={1} max={100} value={draft.priority} disabled={!project} onChange={(e) => edit({ priority: readPriority(e.target.value) })} />
              </label>
              <div className="kv-skills-field">
                <span>标签</span>
                <div className="kv-skills-chips">
                  {draft.tags.map((tag) => (
                    <span key={tag} className="kv-skills-chip">
                      {tag}
                      <button type="button" aria-label={`移除标签 ${tag}`} onClick={() => edit({ tags: draft.tags.filter((t) => t !== tag) })}>
                        ×
                      </button>
                    </span>
                  ))}
                </div>
                <Input
                  placeholder="输入标签后按回车添加"
                  value={tagInput}
                  disabled={!project}
                  onChange={(e) => setTagInput(e.target.value)}
                  onBlur={addTag}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' || e.key === ',') {
                      e.preventDefault();
                      addTag();
                    }
                  }}
                />
              </div>
              {linked ? (
                <div className="kv-skills-field">
                  <div className="kv-skills-row">
                    <span>规则正文</span>
                    <Button
                      variant="outline"
                      size="sm"
                      onClick={async () => {
                        try {
                          const text = await readLinkedSkillContent(skill, { projectPath });
                          setLibrary({ ...library, skills: library.skills.map((s) => (s.id === skill.id ? { ...s, content: text } : s)) });
                          setDraft({ ...draft, content: text });
                          setStatus('已重新读取内容');
                        } catch {
                          setStatus('读取内容失败');
                        }
                      }}
                    >
                      重新读取
                    </Button>
                  </div>
                  <p className="kv-skills-note">此 Skill 为外部引用，内容实时读取</p>
                  {outsideUnapproved && (
                    <div className="kv-skills-warning">
                      此引用位于项目文件夹之外，尚未允许读取，内容暂为空。
                      <Button
                        size="sm"
                        onClick={async () => {
                          await approveLinkedSkillPath(skill.linkedPath!, projectPath);
                          setApprovals(await loadLinkedSkillApprovals());
                          const text = await readLinkedSkillContent(skill, { projectPath });
                          setLibrary({ ...library, skills: library.skills.map((s) => (s.id === skill.id ? { ...s, content: text } : s)) });
                          setDraft({ ...draft, content: text });
                          setStatus('已允许读取此引用');
                        }}
                      >
                        允许读取
                      </Button>
                    </div>
                  )}
                  <Textarea className="kv-skills-code" readOnly value={draft.content} />
                  {skill.linkedPath && <p className="kv-skills-note">引用路径：{linkedTarget(skill.linkedPath, projectPath)}</p>}
                </div>
              ) : (
                <label className="kv-skills-field">
                  <span>规则正文</span>
                  <Textarea data-testid="writing-skill-content-input" className="kv-skills-code" value={draft.content} disabled={!project} onChange={(e) => edit({ content: e.target.value })} />
                </label>
              )}
              <footer className="kv-skills-row">
                <Button
                  data-testid="writing-skill-save-button"
                  disabled={!canSave}
                  onClick={async () => {
                    if (!draft.name.trim()) return setStatus('Skill 名称不能为空');
                    if (!linked && !draft.content.trim()) return setStatus('规则正文不能为空');
                    const { content, ...rest } = draft;
                    const patch = { ...rest, name: draft.name.trim(), description: draft.description.trim(), ...(linked ? {} : { content: content.trim() }) };
                    await store(updateWritingSkill(library, skill.id, patch), skill.id);
                  }}
                >
                  {busy ? '保存中...' : '保存'}
                </Button>
                {status ? <span className="kv-skills-status">{status}</span> : dirty ? <span className="kv-skills-unsaved">未保存</span> : null}
              </footer>
            </div>
          )}
        </>
      )}
    </section>
  );
}

function CheckGroup({ title, prefix, values, labels, chosen, disabled, onToggle }: { title: string; prefix: string; values: readonly string[]; labels: Readonly<Record<string, string>>; chosen: readonly string[]; disabled: boolean; onToggle: (v: string) => void }) {
  return (
    <fieldset className="kv-skills-checks">
      <legend>{title}</legend>
      {values.map((v) => (
        <label key={v} className="kv-skills-check">
          <input type="checkbox" data-testid={`${prefix}${v}`} checked={chosen.includes(v)} disabled={disabled} onChange={() => onToggle(v)} />
          {labels[v]}
        </label>
      ))}
    </fieldset>
  );
}
