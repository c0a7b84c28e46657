// The "全局用户记忆" page: the switches of the global user memory, its statistics, and the rule list
// with search, filter, feedback, editing, export and clearing. Every change is saved at once.
import { useEffect, useState } from 'react';
import {
  addManualUserRule,
  addUserRuleFeedback,
  clearGlobalUserMemory,
  deleteUserRule,
  getUserMemoryStats,
  loadGlobalUserMemory,
  readLearningBudget,
  reevaluateUserRules,
  saveGlobalUserMemory,
  serializeGlobalUserMemory,
  setUserRuleEnabled,
  updateGlobalUserMemorySettings,
  updateUserRule,
  USER_MEMORY_CHANGED_EVENT,
  type GlobalUserMemory,
  type UserRule,
} from '../llm/user-memory';
import { confirm } from '../platform/dialog';
import { notify } from './model-config-guard';

export const USER_MEMORY_CATEGORY_LABELS: ReadonlyArray<[string, string]> = [
  ['output_style', '输出表达'],
  ['writing_preference', '写作偏好'],
  ['outline_preference', '大纲偏好'],
  ['workflow_preference', '流程偏好'],
  ['interaction_preference', '交互偏好'],
  ['format_preference', '格式要求'],
  ['constraint', '禁止事项'],
  ['manual', '手动规则'],
];
const CATEGORY_LABEL = new Map(USER_MEMORY_CATEGORY_LABELS);

export const MEMORY_SAVE_FAILED = '用户记忆未能保存：浏览器存储拒绝写入，本次修改只在当前页面有效。';

const SWITCHES: ReadonlyArray<{ field: 'enabled' | 'autoLearn' | 'autoRead' | 'onlyManual'; label: string; description: string }> = [
  { field: 'enabled', label: '启用全局记忆', description: '关闭后不学习也不读取任何用户规则。' },
  { field: 'autoLearn', label: '自动学习', description: 'AI 请求成功后，只分析尚未处理的新用户消息。' },
  { field: 'autoRead', label: '自动读取', description: '发送 AI 请求前，按当前任务选择相关规则。' },
  { field: 'onlyManual', label: '仅使用手动记忆', description: '开启后停止自动提取，只读取用户手动添加的规则。' },
];

export function ruleMatches(rule: UserRule, category: string, search: string): boolean {
  if (category !== 'all' && rule.category !== category) return false;
  const q = search.trim().toLocaleLowerCase();
  if (!q) return true;
  return `${rule.rule} ${rule.evidenceSummary ?? ''}`.toLocaleLowerCase().includes(q);
}

/** The export's file name, dated in UTC. */
export function exportFileName(now: Date = new Date()): string {
  return `KaviWrite-用户记忆-${now.toISOString().slice(0, 10)}.json`;
}

function ruleMeta(rule: UserRule): string {
  const scope = rule.scope === 'session' ? '当前会话' : rule.scope === 'project' ? '当前作品' : '全局';
  const status = rule.status === 'candidate' ? '候选' : rule.status === 'conflicted' ? '存在冲突' : rule.status === 'expired' ? '已过期' : '长期有效';
  const source = rule.source === 'manual' ? '用户添加' : `系统提取 · 置信度 ${Math.round(rule.confidence * 100)}%`;
  return [CATEGORY_LABEL.get(rule.category) ?? rule.category, source, scope, status, `已使用 ${rule.usageCount ?? 0} 次`].join(' · ');
}

function download(text: string, name: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

const ask = (message: string) => confirm(message, { title: '全局用户记忆', kind: 'warning', okLabel: '确定', cancelLabel: '取消' });

interface Editor {
  id: string | null;
  rule: string;
  category: string;
}

export function GlobalUserMemorySettings() {
  const [memory, setMemory] = useState<GlobalUserMemory>(() => loadGlobalUserMemory());
  const [budget, setBudget] = useState(() => readLearningBudget(window.localStorage));
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState('all');
  const [editor, setEditor] = useState<Editor | null>(null);

  useEffect(() => {
    const reload = () => {
      setMemory(loadGlobalUserMemory());
      setBudget(readLearningBudget(window.localStorage));
    };
    window.addEventListener(USER_MEMORY_CHANGED_EVENT, reload);
    window.addEventListener('storage', reload);
    return () => {
      window.removeEventListener(USER_MEMORY_CHANGED_EVENT, reload);
      window.removeEventListener('storage', reload);
    };
  }, []);

  const apply = (next: GlobalUserMemory) => {
    setMemory(next);
    if (!saveGlobalUserMemory(next)) notify('error', MEMORY_SAVE_FAILED);
  };

  const stats = getUserMemoryStats(memory);
  const shown = memory.rules.filter((r) => ruleMatches(r, category, search));

  const remove = async (rule: UserRule) => {
    if (!(await ask(`删除用户记忆“${rule.rule}”？删除后，相同自动规则不会从原来源再次生成。`))) return;
    apply(deleteUserRule(memory, rule.id));
  };

  const clearAll = async () => {
    if (!(await ask('确定清空全部用户记忆吗？此操作会删除自动规则、手动规则和学习记录，无法撤销。'))) return;
    if (!clearGlobalUserMemory()) notify('error', MEMORY_SAVE_FAILED);
    setMemory(loadGlobalUserMemory());
    setBudget(readLearningBudget(window.localStorage));
  };

  const saveEditor = () => {
    if (!editor || !editor.rule.trim()) return;
    apply(editor.id ? updateUserRule(memory, editor.id, { rule: editor.rule, category: editor.category as UserRule['category'] }) : addManualUserRule(memory, { rule: editor.rule, category: editor.category, surfaces: ['all'] }));
    setEditor(null);
  };

  return (
    <div className="memory-settings" data-ui="user-memory-settings">
      <h2>全局用户记忆</h2>
      <div className="memory-switches">
        {SWITCHES.map((s) => (
          <label key={s.field} className="memory-switch">
            <input type="checkbox" checked={memory[s.field] === true} onChange={(e) => apply(updateGlobalUserMemorySettings(memory, { [s.field]: e.target.checked }))} />
            <span>
              <strong>{s.label}</strong>
              <span className="settings-help">{s.description}</span>
            </span>
          </label>
        ))}
      </div>
      <div className="memory-head">
        <div>
          <h3>用户规则</h3>
          <p className="settings-help">共 {memory.rules.length} 条，自动提取规则和手动规则均可管理。</p>
        </div>
        <div className="memory-actions">
          <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" onClick={() => download(serializeGlobalUserMemory(memory), exportFileName())}>
            导出记忆
          </button>
          <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" onClick={() => void clearAll()}>
            清空全部
          </button>
          <button type="button" className="kv-button kv-button--default kv-button-size--sm" onClick={() => setEditor({ id: null, rule: '', category: 'manual' })}>
            新增规则
          </button>
        </div>
      </div>
      <p className="settings-help" data-ui="user-memory-stats">
        存储占用约 {(stats.estimatedBytes / 1024).toFixed(1)} KB / {(stats.maxStorageBytes / 1024).toFixed(0)} KB · 长期 {stats.activeRules} · 候选 {stats.candidateRules} · 冲突 {stats.conflictedRules}
      </p>
      <p className="settings-help" data-ui="user-memory-budget">
        今日自动学习 {budget.calls} / {memory.dailyLearningLimit} 次 · 已分析 {budget.inputChars.toLocaleString()} 字符
      </p>
      <div className="memory-filters">
        <input className="kv-input" type="search" aria-label="搜索规则" placeholder="搜索规则" value={search} onChange={(e) => setSearch(e.target.value)} />
        <select className="kv-input" aria-label="规则分类筛选" value={category} onChange={(e) => setCategory(e.target.value)}>
          <option value="all">全部分类</option>
          {USER_MEMORY_CATEGORY_LABELS.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
      </div>
      <ul className="memory-rules" data-ui="user-memory-rules">
        {shown.length === 0 && <li className="memory-empty">暂无符合条件的用户记忆。</li>}
        {shown.map((rule) => (
          <li key={rule.id} className="memory-rule">
            <input type="checkbox" aria-label={`启用 ${rule.rule}`} checked={rule.enabled} onChange={(e) => apply(setUserRuleEnabled(memory, rule.id, e.target.checked))} />
            <div className="memory-rule-text">
              <p>{rule.rule}</p>
              <p className="settings-help">{ruleMeta(rule)}</p>
              {rule.source === 'automatic' && rule.evidenceSummary.trim() && <p className="settings-help">依据：{rule.evidenceSummary}</p>}
            </div>
            <div className="memory-rule-actions">
              <button type="button" title="标记此规则有效" aria-label="标记此规则有效" onClick={() => apply(reevaluateUserRules(addUserRuleFeedback(memory, [rule.id], 'positive')))}>
                👍
              </button>
              <button type="button" title="标记此规则无效" aria-label="标记此规则无效" onClick={() => apply(reevaluateUserRules(addUserRuleFeedback(memory, [rule.id], 'negative')))}>
                👎
              </button>
              <button type="button" title="编辑规则" aria-label="编辑规则" onClick={() => setEditor({ id: rule.id, rule: rule.rule, category: rule.category })}>
                ✎
              </button>
              <button type="button" title="删除规则" aria-label="删除规则" onClick={() => void remove(rule)}>
                ✕
              </button>
            </div>
          </li>
        ))}
      </ul>
      {editor && (
        <div className="kv-dialog-layer">
          <div className="kv-dialog-overlay" onClick={() => setEditor(null)} />
          <div role="dialog" aria-modal="true" aria-label={editor.id ? '编辑用户规则' : '新增用户规则'} className="kv-dialog-content memory-editor">
            <h3>{editor.id ? '编辑用户规则' : '新增用户规则'}</h3>
            <label className="settings-field">
              <span>规则内容</span>
              <textarea className="kv-input" rows={5} aria-label="规则内容" placeholder="例如：回答时先给结论，再说明依据。" value={editor.rule} onChange={(e) => setEditor({ ...editor, rule: e.target.value })} />
            </label>
            <label className="settings-field">
              <span>规则分类</span>
              <select className="kv-input" aria-label="规则分类" value={editor.category} onChange={(e) => setEditor({ ...editor, category: e.target.value })}>
                {USER_MEMORY_CATEGORY_LABELS.map(([id, label]) => (
                  <option key={id} value={id}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
            <div className="memory-actions">
              <button type="button" className="kv-button kv-button--ghost kv-button-size--sm" onClick={() => setEditor(null)}>
                取消
              </button>
              <button type="button" className="kv-button kv-button--default kv-button-size--sm" disabled={!editor.rule.trim()} onClick={saveEditor}>
                保存规则
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

export default GlobalUserMemorySettings;
