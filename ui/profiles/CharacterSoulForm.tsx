// The form that creates a custom aura from the writer's material, or edits one already generated.
import type { ReactNode } from 'react';
import { Button } from '../lib/ui/button';
import { Input, Textarea } from '../lib/ui/form';
import type { CharacterAuraProgress } from '../project/auras/character-aura';
import type { CharacterSoulFormState } from './soul-form';

export interface CharacterSoulFormProps {
  mode: 'create' | 'edit';
  form: CharacterSoulFormState;
  onChange: (form: CharacterSoulFormState) => void;
  generating: boolean;
  progress: CharacterAuraProgress | null;
  editable: boolean;
  onSubmit: () => void;
  onDelete: () => void;
  onClose: () => void;
}

type TextKey = Exclude<keyof CharacterSoulFormState, 'enableWebSearch'>;

function Section({ title, note, children }: { title: string; note?: string; children: ReactNode }) {
  return (
    <section className="kv-soul-form-section">
      <h3>{title}</h3>
      {note && <p className="kv-soul-note">{note}</p>}
      {children}
    </section>
  );
}

export function CharacterSoulForm({ mode, form, onChange, generating, progress, editable, onSubmit, onDelete, onClose }: CharacterSoulFormProps) {
  const set = (key: TextKey) => (e: { target: { value: string } }) => onChange({ ...form, [key]: e.target.value });
  const line = (label: string, key: TextKey) => (
    <label className="kv-soul-field">
      <span>{label}</span>
      <Input value={form[key]} onChange={set(key)} />
    </label>
  );
  const area = (label: string, key: TextKey, placeholder?: string) => (
    <label className="kv-soul-field">
      <span>{label}</span>
      <Textarea value={form[key]} placeholder={placeholder} onChange={set(key)} rows={4} />
    </label>
  );
  const sources = (
    <>
      {area('网页资料地址', 'sourceUrls', '一行一个网页地址')}
      {area('本地文档路径', 'localDocumentPaths', '一行一个本地文档路径')}
    </>
  );
  const submitDisabled = !form.name.trim() || generating || (mode === 'edit' && !editable);
  const createLabel = generating ? `正在生成角色灵魂${progress ? `（${progress.step}/${progress.total}）` : ''}` : '从资料生成角色灵魂';

  return (
    <form
      className="kv-soul-form"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      <header className="kv-soul-preview-head">
        <h2>{mode === 'edit' ? '编辑角色灵魂' : '新建角色灵魂'}</h2>
        <Button size="sm" variant="outline" disabled={generating} onClick={onClose}>
          返回预览
        </Button>
      </header>
      <Section title="基础设置">
        <div className="kv-soul-form-grid">
          {line('名称', 'name')}
          {line('人物分类', 'category')}
        </div>
      </Section>
      <Section title="生成设置" note="提示词会参与 6 步研究工作流；开启 AI 搜索后，会基于名称、分类和提示词联网补充资料。未配置 Web Search 时会自动降级为只使用你提供的资料。">
        {area('生成提示词', 'generationPrompt', '例如：强调她的权力感、失而复得的克制、对亲密关系的防御性')}
        <label className="kv-soul-check">
          <input type="checkbox" checked={form.enableWebSearch} onChange={(e) => onChange({ ...form, enableWebSearch: e.target.checked })} />
          <span>开启 AI 搜索</span>
        </label>
        <p className="kv-soul-note">开启后会先联网搜索公开资料，再把搜索结果连同你的资料一起导入 6 份研究文件；关闭时只依据你手动提供的资料生成。</p>
      </Section>
      {mode === 'create' && (
        <Section title="生成流程预览" note="点击“从资料生成角色灵魂”后，会先整理资料，再依次生成 6 份研究文件，最后汇总成角色灵魂。生成中会锁定切换，避免导出半成品。">
          {progress ? (
            <p className="kv-soul-progress" role="status">
              {progress.stage}（{progress.step}/{progress.total}）{progress.detail}
              {progress.researchFileName && <span> 当前研究文件：{progress.researchFileName}</span>}
            </p>
          ) : (
            <p className="kv-soul-note">角色灵魂会按“公开资料 → 对话方式 → 表达特征 → 外部评价 → 决策记录 → 时间线”的顺序生成，再汇总成最终灵魂信息。</p>
          )}
        </Section>
      )}
      {mode === 'edit' ? (
        <>
          <Section title="当前灵魂信息" note="这里编辑当前自定义灵魂已经生成的人物信息，保存后会同步更新预览内容。">
            {area('气质说明', 'sourceNote')}
            {area('灵魂摘要', 'styleDescription')}
            {area('怎么说话 / 表达特征', 'expressionDna')}
            {area('怎么想 / 心智模型', 'mentalModel')}
            {area('怎么判断 / 决策启发式', 'decisionHeuristics')}
            {area('什么不做 / 价值观反模式', 'valueAntiPatterns')}
            {area('知道局限 / 诚实边界', 'honestyBoundaries')}
            {area('资料文本 / 来源摘要', 'corpus')}
          </Section>
          <Section title="资料来源索引" note="如果你要补充或修正网页资料、本地文档来源，也可以在这里一起维护。">
            {sources}
          </Section>
        </>
      ) : (
        <Section
          title="资料导入设置"
          note="只需要提供资料，系统会自动读取本地文档、抓取网页正文，并尝试用当前模型蒸馏表达特征、心智模型、决策启发式和边界说明；读取或模型失败时会记录降级说明，不阻断生成。"
        >
          {area('资料文本', 'corpus')}
          {sources}
        </Section>
      )}
      <footer className="kv-soul-form-foot">
        {mode === 'edit' ? (
          <>
            <Button type="submit" disabled={submitDisabled}>
              保存修改
            </Button>
            <Button variant="destructive" disabled={generating} onClick={onDelete}>
              删除
            </Button>
          </>
        ) : (
          <Button type="submit" disabled={submitDisabled}>
            {createLabel}
          </Button>
        )}
      </footer>
    </form>
  );
}
