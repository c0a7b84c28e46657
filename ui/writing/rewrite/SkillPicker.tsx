// Choosing the de-AI skill of a rewrite: the choice state loaded from the project's skill library,
// and the popover list the writer picks from with the mouse or the keyboard.
import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { isDeAiSkillConfigCorruptError, listEnabledDeAiSkills, loadDeAiSkillConfig, resolveDeAiSkill, type DeAiSkill } from '../../project/skills/de-ai-library';
import { useWikiStore } from '../../project/wiki-store';

export const CORRUPT_SKILL_CONFIG_TEXT = '技能库配置文件损坏，请到技能库恢复配置';
export const SKILL_LOAD_FAILED_TEXT = '读取去AI味技能失败';
export const NO_SKILL_TEXT = '暂无可用去AI味技能';

export interface DeAiSkillChoice {
  loading: boolean;
  skills: DeAiSkill[];
  effectiveName: string;
  currentSkillId: string | null;
  defaultSkillId: string | null;
  loadError: string;
}

export const INITIAL_SKILL_CHOICE: DeAiSkillChoice = { loading: true, skills: [], effectiveName: '技能', currentSkillId: null, defaultSkillId: null, loadError: '' };

export async function loadSkillChoice(projectPath: string, selectedSkillId: string | null, useLastChapterSkill: boolean): Promise<DeAiSkillChoice> {
  try {
    const config = await loadDeAiSkillConfig(projectPath);
    const id = selectedSkillId ?? (useLastChapterSkill ? config.lastChapterDeAiSkillId : undefined);
    const skill = resolveDeAiSkill(config, id);
    return { loading: false, skills: listEnabledDeAiSkills(config), effectiveName: skill?.name ?? '未启用', currentSkillId: skill?.id ?? null, defaultSkillId: config.defaultSkillId, loadError: '' };
  } catch (err) {
    const corrupt = isDeAiSkillConfigCorruptError(err);
    return { loading: false, skills: [], effectiveName: corrupt ? '配置损坏' : '未启用', currentSkillId: null, defaultSkillId: null, loadError: corrupt ? CORRUPT_SKILL_CONFIG_TEXT : SKILL_LOAD_FAILED_TEXT };
  }
}

export function useDeAiSkillChoice({ projectPath, selectedSkillId, useLastChapterSkill }: { projectPath: string | null; selectedSkillId: string | null; useLastChapterSkill: boolean }): DeAiSkillChoice {
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const [state, setState] = useState<DeAiSkillChoice>(INITIAL_SKILL_CHOICE);
  const latest = useRef(0);
  useEffect(() => {
    if (!projectPath) return;
    const ticket = ++latest.current;
    void loadSkillChoice(projectPath, selectedSkillId, useLastChapterSkill).then((next) => {
      // A slower, older load must not overwrite a newer one.
      if (ticket === latest.current) setState(next);
    });
  }, [projectPath, dataVersion, selectedSkillId, useLastChapterSkill]);
  return state;
}

/** The next highlighted row for a key, wrapping around; null when the key does not move it. */
export function moveHighlight(index: number, count: number, key: string): number | null {
  if (count === 0) return null;
  if (key === 'ArrowDown') return (index + 1) % count;
  if (key === 'ArrowUp') return (index - 1 + count) % count;
  return null;
}

export interface SkillPickerProps {
  title: string;
  choice: DeAiSkillChoice;
  style: CSSProperties;
  onPick: (id: string) => void;
  onClose: () => void;
}

export function SkillPicker({ title, choice, style, onPick, onClose }: SkillPickerProps) {
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const start = Math.max(0, choice.skills.findIndex((s) => s.id === choice.currentSkillId));
  const [active, setActive] = useState(start);
  useEffect(() => setActive(start), [start]);
  useEffect(() => {
    list.current?.focus();
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [onClose]);
  const onKeyDown = (e: React.KeyboardEvent) => {
    const next = moveHighlight(active, choice.skills.length, e.key);
    if (next !== null) {
      e.preventDefault();
      setActive(next);
    } else if (e.key === 'Enter' && choice.skills[active]) {
      e.preventDefault();
      onPick(choice.skills[active].id);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    }
  };
  let body: React.ReactNode;
  if (choice.loading) body = <p className="kv-skill-picker-note">正在读取技能...</p>;
  else if (choice.loadError) body = <p className="kv-skill-picker-note" role="alert">{choice.loadError}</p>;
  else if (choice.skills.length === 0) body = <p className="kv-skill-picker-note">{NO_SKILL_TEXT}</p>;
  else
    body = (
      <ul ref={list} role="listbox" aria-label={title} tabIndex={0} aria-activedescendant={`kv-skill-${active}`} onKeyDown={onKeyDown}>
        {choice.skills.map((s, i) => (
          <li key={s.id} id={`kv-skill-${i}`} role="option" aria-selected={i === active} data-active={i === active || undefined} onMouseEnter={() => setActive(i)} onClick={() => onPick(s.id)}>
            <span className="kv-skill-picker-name">
              {s.name}
              {s.id === choice.currentSkillId && <em>当前</em>}
              {s.id === choice.defaultSkillId && <em>默认</em>}
            </span>
            {s.description && <span className="kv-skill-picker-desc">{s.description}</span>}
          </li>
        ))}
      </ul>
    );
  return (
    <div ref={box} className="kv-skill-picker" role="dialog" aria-label={title} style={style} onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div className="kv-skill-picker-head">
        <strong>{title}</strong>
        <button type="button" aria-label="关闭技能选择" onClick={onClose}>
          ×
        </button>
      </div>
      {body}
    </div>
  );
}

export const PICKER_WIDTH = 288;

/** Below the chapter's button, kept 8 px inside the window; for a selection near the top right. */
export function pickerPosition(anchor: DOMRect | null, windowWidth: number): CSSProperties {
  if (!anchor) return { position: 'fixed', right: 24, top: 80, width: PICKER_WIDTH };
  const left = Math.max(8, Math.min(anchor.left, windowWidth - PICKER_WIDTH - 8));
  return { position: 'fixed', left, top: anchor.bottom + 8, width: PICKER_WIDTH };
}
