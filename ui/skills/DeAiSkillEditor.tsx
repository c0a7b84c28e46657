// The de-AI skill editor: one skill of the project's library at a time, with a recovery panel in
// place of everything else while the library file cannot be read.
import { useCallback, useEffect, useState } from 'react';
import { Button } from '../lib/ui/button';
import { Input, Textarea } from '../lib/ui/form';
import { confirm } from '../platform/dialog';
import { confirmDiscardSkillLibraryDraft, useWikiStore } from '../project/wiki-store';
import {
  deAiSkillToWritingSkill,
  deleteProjectDeAiSkill,
  isDeAiSkillConfigCorruptError,
  listAllDeAiSkills,
  loadDeAiSkillConfig,
  recreateDeAiSkillConfig,
  resetBuiltInDeAiSkill,
  restoreDeAiSkillConfigFromBackup,
  saveDeAiSkillConfig,
  setDefaultDeAiSkill,
  updateDeAiSkill,
  type DeAiSkillConfig,
} from '../project/skills/de-ai-library';
import { SKILL_KIND_LABELS, SKILL_MODE_LABELS, SKILL_STAGE_LABELS } from '../project/skills/writing-skill';

// Loads for one project and data version are shared, so the page and a second caller read once.
const pendingLoads = new Map<string, Promise<DeAiSkillConfig>>();
export function sharedDeAiLoad(projectPath: string, version: number): Promise<DeAiSkillConfig> {
  const key = `${projectPath}\n${version}`;
  const pending = pendingLoads.get(key);
  if (pending) return pending;
  const load = loadDeAiSkillConfig(projectPath);
  pendingLoads.set(key, load);
  const drop = () => void pendingLoads.delete(key);
  load.then(drop, drop);
  return load;
}

interface Draft {
  name: string;
  description: string;
  content: string;
}

const EMPTY: Draft = { name: '', description: '', content: '' };

export function DeAiSkillEditor() {
  const project = useWikiStore((s) => s.project);
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const selectedId = useWikiStore((s) => s.selectedSkillLibrarySkillId);
  const dirty = useWikiStore((s) => s.skillLibraryDraftDirty);
  const projectPath = project?.path ?? '';
  const [config, setConfig] = useState<DeAiSkillConfig | null>(null);
  const [loadError, setLoadError] = useState('');
  const [draft, setDraft] = useState<Draft>(EMPTY);
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);

  const selectFrom = useCallback((next: DeAiSkillConfig, preferred?: string | null) => {
    const all = listAllDeAiSkills(next);
    const current = preferred ?? useWikiStore.getState().selectedSkillLibrarySkillId;
    const id = all.some((s) => s.id === current) ? current : all.some((s) => s.id === next.defaultSkillId) ? next.defaultSkillId : (all[0]?.id ?? null);
    useWikiStore.setState({ selectedSkillLibrarySkillId: id });
  }, []);

  // A new project starts empty; a reload of the same one keeps showing the old state until it lands.
  useEffect(() => setConfig(null), [projectPath]);
  useEffect(() => {
    let live = true;
    setLoadError('');
    const load = projectPath ? sharedDeAiLoad(projectPath, dataVersion) : loadDeAiSkillConfig('');
    load.then(
      (next) => {
        if (!live) return;
        setConfig(next);
        selectFrom(next);
      },
      (error: unknown) => {
        if (live) setLoadError(isDeAiSkillConfigCorruptError(error) ? '技能库配置文件损坏' : '技能库加载失败');
      },
    );
    return () => {
      live = false;
    };
  }, [projectPath, dataVersion, selectFrom]);

  const skills = config ? listAllDeAiSkills(config) : [];
  const skill = skills.find((s) => s.id === selectedId) ?? skills[0] ?? null;
  const builtIn = skill?.id.startsWith('built-in:') ?? false;
  const overridden = builtIn && !!config?.builtInSkillOverrides.some((o) => o.id === skill!.id);
  const enabled = !!skill && !config!.disabledSkillIds.includes(skill.id);
  const changedFrom = (d: Draft) => !!skill && (d.name.trim() !== skill.name.trim() || d.description.trim() !== skill.description.trim() || d.content.trim() !== skill.content.trim());
  const changed = changedFrom(draft);
  const canSave = !!project && !!skill && changed && !busy;

  // The draft follows the stored skill; the status line stays through a save's own reload and goes
  // only when another skill is shown.
  const shownId = skill?.id ?? null;
  useEffect(() => {
    setDraft(skill ? { name: skill.name, description: skill.description, content: skill.content } : EMPTY);
    useWikiStore.getState().setSkillLibraryDraftDirty(false);
  }, [shownId, skill?.name, skill?.description, skill?.content]);
  useEffect(() => setStatus(''), [shownId]);

  const edit = (field: keyof Draft, value: string) => {
    const next = { ...draft, [field]: value };
    setDraft(next);
    useWikiStore.getState().setSkillLibraryDraftDirty(changedFrom(next));
  };

  const store = async (next: DeAiSkillConfig, selectId: string | null) => {
    if (!project) {
      setStatus('请先打开项目');
      return;
    }
    setBusy(true);
    try {
      await saveDeAiSkillConfig(project.path, next);
      setConfig(next);
      useWikiStore.setState({ skillLibraryDraftDirty: false, selectedSkillLibrarySkillId: selectId });
      useWikiStore.getState().bumpDataVersion();
      setStatus('已保存');
    } catch {
      setStatus('技能库保存失败');
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    if (!config || !skill) return;
    if (!draft.name.trim()) return setStatus('技能名称不能为空');
    if (!draft.content.trim()) return setStatus('技能规则不能为空');
    await store(updateDeAiSkill(config, skill.id, { name: draft.name.trim(), description: draft.description.trim(), content: draft.content.trim() }), skill.id);
  };

  const discardFirst = async () => {
    if (!useWikiStore.getState().skillLibraryDraftDirty) return true;
    if (!(await confirmDiscardSkillLibraryDraft())) return false;
    useWikiStore.getState().setSkillLibraryDraftDirty(false);
    return true;
  };

  // The window-level save key and the leave question follow the current draft.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') {
        e.preventDefault();
        if (canSave) void save();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
  useEffect(() => {
    if (!dirty) return;
    const onLeave = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onLeave);
    return () => window.removeEventListener('beforeunload', onLeave);
  }, [dirty]);

  const recover = async (action: () => Promise<DeAiSkillConfig>, ok: string, failed: string) => {
    setBusy(true);
    try {
      const next = await action();
      setConfig(next);
      setLoadError('');
      useWikiStore.getState().setSkillLibraryDraftDirty(false);
      selectFrom(next);
      setStatus(ok);
      useWikiStore.getState().bumpDataVersion();
    } catch {
      setStatus(failed);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="kv-skills-editor" data-testid="skill-library-view">
      <header className="kv-skills-editor-head">
        <h2>技能库</h2>
        <p>编辑当前选中的去AI味 Skill 内容。</p>
        {!project && <p className="kv-skills-note">请先打开项目</p>}
      </header>
      {loadError ? (
        <div className="kv-skills-recovery" role="alert">
          <strong>{loadError}</strong>
          <p>当前项目的技能库配置无法读取。你可以先尝试从备份恢复；如果没有可用备份，再重新创建默认配置。</p>
          <div className="kv-skills-row">
            <Button data-testid="skill-restore-backup-button" disabled={!project || busy} onClick={() => void recover(() => restoreDeAiSkillConfigFromBackup(projectPath), '已从备份恢复', '备份恢复失败')}>
              使用备份恢复
            </Button>
            <Button
              variant="outline"
              data-testid="skill-recreate-config-button"
              disabled={!project || busy}
              onClick={async () => {
                if (!(await confirm('确定重新创建技能库配置吗？这会用默认内置 Skill 覆盖当前损坏的配置文件。'))) return;
                await recover(() => recreateDeAiSkillConfig(projectPath), '已重新创建技能库配置', '重新创建技能库配置失败');
              }}
            >
              重新创建配置
            </Button>
          </div>
          {status && <p className="kv-skills-status">{status}</p>}
        </div>
      ) : !config ? null : !skill ? (
        <p className="kv-skills-note">暂无技能。</p>
      ) : (
        <DeAiSkillForm
          label={builtIn ? '内置' : skill.source === 'legacy' ? '旧版' : '项目'}
          name={skill.name}
          chips={deAiSkillToWritingSkill(skill)}
          draft={draft}
          onEdit={edit}
          disabled={!project}
          status={status}
          dirty={dirty}
          busy={busy}
          canSave={canSave}
          changed={changed}
          actions={
            <>
              <Button
                variant="outline"
                size="sm"
                data-testid="skill-default-button"
                disabled={!project || busy || !enabled || config.defaultSkillId === skill.id}
                onClick={async () => {
                  if (!(await discardFirst())) return;
                  await store(setDefaultDeAiSkill(config, skill.id), skill.id);
                }}
              >
                设为默认
              </Button>
              {builtIn ? (
                <Button
                  variant="outline"
                  size="sm"
                  data-testid="skill-reset-default-button"
                  disabled={!project || busy || !overridden}
                  onClick={async () => {
                    if (!(await discardFirst())) return;
                    if (!(await confirm(`确定将「${skill.name}」恢复为内置默认内容吗？当前项目对此技能的修改会被清除。`))) return;
                    await store(resetBuiltInDeAiSkill(config, skill.id), skill.id);
                  }}
                >
                  恢复默认
                </Button>
              ) : (
                <Button
                  variant="destructive"
                  size="sm"
                  data-testid="skill-delete-button"
                  disabled={!project || busy}
                  onClick={async () => {
                    if (!(await discardFirst())) return;
                    if (!(await confirm(`确定删除「${skill.name}」吗？`))) return;
                    const next = deleteProjectDeAiSkill(config, skill.id);
                    await store(next, next.defaultSkillId ?? listAllDeAiSkills(next)[0]?.id ?? null);
                  }}
                >
                  删除
                </Button>
              )}
            </>
          }
          onSave={() => void save()}
          onDiscard={() => {
            setDraft({ name: skill.name, description: skill.description, content: skill.content });
            useWikiStore.getState().setSkillLibraryDraftDirty(false);
            setStatus('已放弃未保存修改');
          }}
        />
      )}
    </section>
  );
}

interface FormProps {
  label: string;
  name: string;
  chips: { kind: string[]; stages: string[]; modes: string[] };
  draft: Draft;
  onEdit: (field: keyof Draft, value: string) => void;
  disabled: boolean;
  status: string;
  dirty: boolean;
  busy: boolean;
  canSave: boolean;
  changed: boolean;
  actions: React.ReactNode;
  onSave: () => void;
  onDiscard: () => void;
}

const labels = (values: string[], table: Record<string, string>) => values.map((v) => table[v] ?? v).join('、');

function DeAiSkillForm({ label, name, chips, draft, onEdit, disabled, status, dirty, busy, canSave, changed, actions, onSave, onDiscard }: FormProps) {
  return (
    <div className="kv-skills-form">
      <div className="kv-skills-title-row">
        <div>
          <span className="kv-skills-caption">{label}技能</span>
          <h3>{name}</h3>
          <div className="kv-skills-chips">
            <span className="kv-skills-chip">类型：{labels(chips.kind, SKILL_KIND_LABELS)}</span>
            <span className="kv-skills-chip">阶段：{labels(chips.stages, SKILL_STAGE_LABELS)}</span>
            <span className="kv-skills-chip">模式：{labels(chips.modes, SKILL_MODE_LABELS)}</span>
          </div>
        </div>
        <div className="kv-skills-row">{actions}</div>
      </div>
      <label className="kv-skills-field">
        <span>技能名称</span>
        <Input data-testid="skill-name-input" value={draft.name} disabled={disabled} onChange={(e) => onEdit('name', e.target.value)} />
      </label>
      <label className="kv-skills-field">
        <span>说明</span>
        <Input data-testid="skill-description-input" value={draft.description} disabled={disabled} onChange={(e) => onEdit('description', e.target.value)} />
      </label>
      <label className="kv-skills-field">
        <span>规则正文</span>
        <Textarea data-testid="skill-content-input" className="kv-skills-code kv-skills-code--tall" value={draft.content} disabled={disabled} onChange={(e) => onEdit('content', e.target.value)} />
      </label>
      <footer className="kv-skills-row">
        <Button data-testid="skill-save-button" disabled={!canSave} onClick={onSave}>
          {busy ? '保存中...' : '保存'}
        </Button>
        <Button variant="outline" data-testid="skill-discard-button" disabled={!changed || busy} onClick={onDiscard}>
          放弃修改
        </Button>
        {status ? <span className="kv-skills-status">{status}</span> : dirty ? <span className="kv-skills-unsaved">未保存</span> : null}
      </footer>
    </div>
  );
}
