// The composer's choices both chats offer in the same shape: the list of execution modes in its
// menu, and the reasoning-depth select. Each chat keeps its own store value and how it saves it.
import { t } from '../lib/i18n';
import { REASONING_DEPTHS, type ReasoningDepth } from '../project/workspace-settings';
import './chat-controls.css';

export interface ModeChoice {
  id: string;
  label: string;
  description: string;
  /** The route the mode takes, shown under its name. */
  route: string;
}

export interface ModeMenuListProps {
  title: string;
  choices: readonly ModeChoice[];
  current: string;
  onChoose: (id: string) => void;
  /** Extra classes of an item (the writing chat marks the current one its own way). */
  itemClass?: (current: boolean) => string;
}

export function ModeMenuList({ title, choices, current, onChoose, itemClass }: ModeMenuListProps) {
  return (
    <div className="kv-turn-menu" role="menu" aria-label={title}>
      <div className="kv-turn-menu-title">{title}</div>
      {choices.map((m) => {
        const on = m.id === current;
        const extra = itemClass?.(on);
        return (
          <button key={m.id} type="button" role="menuitemradio" aria-checked={on} className={extra ? `kv-turn-menu-item ${extra}` : 'kv-turn-menu-item'} onClick={() => onChoose(m.id)}>
            <span className="kv-turn-menu-head">
              <strong>{m.label}</strong>
              <span>{m.description}</span>
              {on && <span aria-hidden="true">✓</span>}
            </span>
            <span className="kv-turn-menu-desc">{m.route}</span>
          </button>
        );
      })}
    </div>
  );
}

export function ReasoningDepthSelect({ value, disabled, onChange }: { value: ReasoningDepth; disabled?: boolean; onChange: (depth: ReasoningDepth) => void }) {
  return (
    <label className="kv-turn-reasoning" title={t('chat.reasoningDepth.hint')}>
      <span className="kv-sr-only">{t('chat.reasoningDepth.label')}</span>
      <select aria-label={t('chat.reasoningDepth.label')} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value as ReasoningDepth)}>
        {REASONING_DEPTHS.map((d) => (
          <option key={d} value={d}>
            {t('chat.reasoningDepth.label')}：{t(`chat.reasoningDepth.${d}`)}
          </option>
        ))}
      </select>
    </label>
  );
}
