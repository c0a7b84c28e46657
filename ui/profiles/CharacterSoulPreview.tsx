// One aura as the writer reads it: its fields, its skill document and its six research files (all
// shown as plain preformatted text), and the control that binds it to a character of the novel.
import { useEffect, useState } from 'react';
import { Button } from '../lib/ui/button';
import {
  CHARACTER_AURA_RESEARCH_FILES,
  loadCharacterAuraResearchDocument,
  loadCharacterAuraSkillDocument,
  type CharacterAura,
} from '../project/auras/character-aura';

type DocState = { status: 'loading' } | { status: 'failed' } | { status: 'ready'; text: string };

function useAuraDocument(aura: CharacterAura, projectPath: string | undefined, read: (() => Promise<string>) | null, key: string): DocState | null {
  const [state, setState] = useState<DocState | null>(null);
  useEffect(() => {
    if (!read) {
      setState(null);
      return;
    }
    let current = true;
    setState({ status: 'loading' });
    read().then(
      (text) => current && setState({ status: 'ready', text }),
      () => current && setState({ status: 'failed' }),
    );
    return () => {
      current = false;
    };
    // The read restarts when the aura, its folder, the chosen file or the project changes.
  }, [aura.id, aura.skillFolder, projectPath, key]);
  return state;
}

function DocumentBlock({ state, loading, failed, empty }: { state: DocState | null; loading: string; failed: string; empty: string }) {
  if (state?.status === 'loading') return <p className="kv-soul-note">{loading}</p>;
  if (state?.status === 'failed') return <p className="kv-soul-note" data-error="true">{failed}</p>;
  const text = state?.status === 'ready' ? state.text : '';
  return text.trim() ? <pre className="kv-soul-doc">{text}</pre> : <p className="kv-soul-note">{empty}</p>;
}

// While a generation runs the action buttons only look disabled: a click says why it is refused.
export interface BindingControlProps {
  characters: string[];
  boundNames: string[];
  badge: string;
  generating: boolean;
  onBind: (name: string) => void;
  onUnbind: (name: string) => void;
}

export function CharacterBindingControl({ characters, boundNames, badge, generating, onBind, onUnbind }: BindingControlProps) {
  const [chosen, setChosen] = useState('');
  const bound = !!chosen && boundNames.includes(chosen);
  return (
    <div className="kv-soul-binding">
      <select aria-label="绑定小说人物" value={chosen} disabled={generating || characters.length === 0} onChange={(e) => setChosen(e.target.value)}>
        <option value="">{characters.length === 0 ? '请先添加小说人物' : '选择小说人物'}</option>
        {characters.map((name) => (
          <option key={name} value={name}>
            {name}
          </option>
        ))}
      </select>
      <Button size="sm" variant="outline" disabled={!chosen} aria-disabled={generating || undefined} onClick={() => (bound ? onUnbind(chosen) : onBind(chosen))}>
        {bound ? '取消绑定' : '绑定'}
      </Button>
      <span className="kv-soul-badge">{boundNames.length ? `已绑定${boundNames.join("、")}` : badge}</span>
    </div>
  );
}

export interface CharacterSoulPreviewProps {
  aura: CharacterAura;
  projectPath: string | undefined;
  badge: string;
  binding: Omit<BindingControlProps, 'badge' | 'generating'>;
  generating: boolean;
  researchFile: string;
  onResearchFile: (fileName: string) => void;
  onEdit?: () => void;
  onDelete?: () => void;
}

export function CharacterSoulPreview({ aura, projectPath, badge, binding, generating, researchFile, onResearchFile, onEdit, onDelete }: CharacterSoulPreviewProps) {
  const custom = !aura.builtIn;
  const skill = useAuraDocument(aura, projectPath, aura.skillFolder ? () => loadCharacterAuraSkillDocument(aura, projectPath) : null, 'skill');
  const research = useAuraDocument(
    aura,
    projectPath,
    aura.skillFolder ? () => loadCharacterAuraResearchDocument(aura, researchFile, projectPath) : null,
    researchFile,
  );
  const fields: Array<[string, string | undefined]> = [
    ['人物分类', aura.category || '自定义灵魂'],
    ['灵魂文件夹', aura.skillFolder || '未关联灵魂文件夹'],
    ...(custom
      ? ([
          ['生成提示词', aura.generationPrompt],
          ['AI 搜索', aura.webSearchEnabled ? '已开启' : '未开启'],
        ] as Array<[string, string | undefined]>)
      : []),
    ['气质说明', aura.sourceNote],
    ['灵魂摘要', aura.styleDescription],
    ['怎么说话 / 表达特征', aura.expressionDna || aura.styleDescription],
    ['怎么想 / 心智模型', aura.mentalModel || aura.corpus],
    ['怎么判断 / 决策启发式', aura.decisionHeuristics || aura.behaviorRules],
    ['什么不做 / 价值观反模式', aura.valueAntiPatterns || aura.notes],
    ['知道局限 / 诚实边界', aura.honestyBoundaries || aura.boundaries],
  ];
  return (
    <article className="kv-soul-preview" aria-label={aura.name}>
      <header className="kv-soul-preview-head">
        <h2>{aura.name}</h2>
        <span className="kv-soul-badge">{badge}</span>
        {custom && (
          <>
            <Button size="sm" variant="outline" aria-disabled={generating || undefined} onClick={onEdit}>
              编辑灵魂
            </Button>
            <Button size="sm" variant="destructive" aria-disabled={generating || undefined} onClick={onDelete}>
              删除灵魂
            </Button>
          </>
        )}
        <CharacterBindingControl {...binding} badge={badge} generating={generating} />
      </header>
      <dl className="kv-soul-fields">
        {fields.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value?.trim() ? value : '未填写'}</dd>
          </div>
        ))}
      </dl>
      <section className="kv-soul-section">
        <h3>灵魂文档预览</h3>
        <DocumentBlock state={skill} loading="正在读取灵魂文档。" failed={`灵魂文档读取失败：${aura.skillFolder}/SKILL.md`} empty="暂无灵魂文档。" />
      </section>
      <section className="kv-soul-section">
        <h3>研究文件</h3>
        <div className="kv-soul-research-tabs">
          {CHARACTER_AURA_RESEARCH_FILES.map((file) => (
            <Button key={file.fileName} size="xs" variant={file.fileName === researchFile ? 'default' : 'outline'} onClick={() => onResearchFile(file.fileName)}>
              {file.label}
            </Button>
          ))}
        </div>
        <p className="kv-soul-note">{researchFile}</p>
        <DocumentBlock
          state={research}
          loading="正在读取研究文件。"
          failed={`研究文件读取失败：${aura.skillFolder}/references/research/${researchFile}`}
          empty="暂无研究文件。"
        />
      </section>
    </article>
  );
}
