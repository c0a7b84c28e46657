// The skill library page: three tabs (de-AI skills, writing skills, favourites) with the create
// and import actions of the active tab, above the matching editor or list.
import { useState } from 'react';
import { Button } from '../lib/ui/button';
import { open } from '../platform/dialog';
import { readFile } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import {
  createCustomDeAiSkill,
  loadDeAiSkillConfig,
  normalizeDeAiSkillConfig,
  saveDeAiSkillConfig,
  type DeAiSkillConfig,
} from '../project/skills/de-ai-library';
import {
  addWritingSkillFromText,
  createWritingSkill,
  importWritingSkillJson,
  loadWritingSkillLibrary,
  normalizeWritingSkillLibrary,
  saveWritingSkillLibrary,
  type WritingSkillLibrary,
} from '../project/skills/writing-library';
import { DeAiSkillEditor } from './DeAiSkillEditor';
import { FavoriteSkillsList } from './FavoriteSkillsList';
import { WritingSkillEditor } from './WritingSkillEditor';
import { lastPathSegment, parseImportedDeAiSkill, writingSkillNameFromPath } from './skill-import';
import './skills.css';

const TABS = [
  ['skillLibrary', '去AI味技能'],
  ['writingSkillLibrary', '写作 Skill'],
  ['skillFavorites', '收藏'],
] as const;

async function pickOne(filterName: string): Promise<string | null> {
  const chosen = await open({ multiple: false, filters: [{ name: filterName, extensions: ['json', 'md', 'txt'] }] });
  return Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
}

function useHeaderAction() {
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState('');
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setStatus('');
    try {
      await action();
    } finally {
      setBusy(false);
    }
  };
  return { busy, status, setStatus, run };
}

function DeAiHeaderActions() {
  const projectPath = useWikiStore((s) => s.project?.path ?? '');
  const { busy, status, setStatus, run } = useHeaderAction();
  const store = async (config: DeAiSkillConfig, id: string) => {
    try {
      await saveDeAiSkillConfig(projectPath, config);
      await useWikiStore.getState().setSelectedSkillLibrarySkillId(id);
      await useWikiStore.getState().setActiveView('skillLibrary');
      useWikiStore.getState().bumpDataVersion();
      setStatus('去AI味技能已保存');
    } catch {
      setStatus('去AI味技能保存失败');
    }
  };
  return (
    <>
      <Button
        size="sm"
        disabled={!projectPath || busy}
        onClick={() =>
          run(async () => {
            const now = Date.now();
            let config: DeAiSkillConfig;
            try {
              config = await loadDeAiSkillConfig(projectPath);
            } catch {
              setStatus('去AI味技能保存失败');
              return;
            }
            await store(createCustomDeAiSkill(config, now), `project:${now}`);
          })
        }
      >
        新建技能
      </Button>
      <Button
        size="sm"
        variant="outline"
        disabled={!projectPath || busy}
        onClick={() =>
          run(async () => {
            try {
              const path = await pickOne('去AI味 Skill 文件');
              if (!path) return;
              const skill = parseImportedDeAiSkill(path, await readFile(path));
              if (!skill) {
                setStatus('导入失败：文件内容不是有效的去AI味 Skill');
                return;
              }
              const config = await loadDeAiSkillConfig(projectPath);
              await store(normalizeDeAiSkillConfig({ ...config, projectSkills: [skill, ...config.projectSkills], defaultSkillId: skill.id }), skill.id);
            } catch {
              setStatus('导入去AI味 Skill 失败');
            }
          })
        }
      >
        导入
      </Button>
      {status && <span className="kv-skills-status">{status}</span>}
    </>
  );
}

function WritingHeaderActions() {
  const projectPath = useWikiStore((s) => s.project?.path ?? '');
  const { busy, status, setStatus, run } = useHeaderAction();
  const store = async (library: WritingSkillLibrary) => {
    try {
      await saveWritingSkillLibrary(projectPath, library);
      await useWikiStore.getState().setSelectedWritingSkillLibrarySkillId(library.selectedSkillId);
      await useWikiStore.getState().setActiveView('writingSkillLibrary');
      useWikiStore.getState().bumpDataVersion();
      setStatus('写作 Skill 已保存');
    } catch {
      setStatus('写作 Skill 保存失败');
    }
  };
  return (
    <>
      <Button size="sm" disabled={!projectPath || busy} onClick={() => run(async () => store(createWritingSkill(await loadWritingSkillLibrary(projectPath))))}>
        新建 Skill
      </Button>
      <Button
        size="sm"
        variant="outline"
        disabled={!projectPath || busy}
        onClick={() =>
          run(async () => {
            try {
              const path = await pickOne('Skill 文件');
              if (!path) return;
              const text = await readFile(path);
              const library = await loadWritingSkillLibrary(projectPath);
              if (/\.json$/i.test(lastPathSegment(path))) {
                const skill = importWritingSkillJson(text);
                if (!skill) {
                  setStatus('JSON 文件格式不正确，导入失败');
                  return;
                }
                await store(normalizeWritingSkillLibrary({ ...library, skills: [skill, ...library.skills], selectedSkillId: skill.id }));
              } else {
                await store(addWritingSkillFromText(library, { name: writingSkillNameFromPath(path), content: text }));
              }
            } catch {
              setStatus('导入失败');
            }
          })
        }
      >
        导入
      </Button>
      {status && <span className="kv-skills-status">{status}</span>}
    </>
  );
}

export function UnifiedSkillLibraryView() {
  const activeView = useWikiStore((s) => s.activeView);
  return (
    <div className="kv-skills" data-ui-page="skills" data-ui-state={activeView} data-testid="unified-skill-library-view">
      <div className="kv-skills-tabs" data-ui="skills-tabs">
        <div className="kv-skills-tab-buttons" role="group" aria-label="技能库">
          {TABS.map(([view, label]) => (
            <button key={view} type="button" className="kv-skills-tab" aria-pressed={activeView === view} onClick={() => void useWikiStore.getState().setActiveView(view)}>
              {label}
            </button>
          ))}
        </div>
        <div className="kv-skills-row" data-testid="skill-library-header-actions">
          {activeView === 'writingSkillLibrary' ? <WritingHeaderActions /> : activeView === 'skillFavorites' ? null : <DeAiHeaderActions />}
        </div>
      </div>
      <div className="kv-skills-content" data-ui="skills-content">
        {activeView === 'writingSkillLibrary' ? <WritingSkillEditor /> : activeView === 'skillFavorites' ? <FavoriteSkillsList /> : <DeAiSkillEditor />}
      </div>
    </div>
  );
}
