// What the analysis has found, one panel per tab: the characters with their skills, the story maps
// in their frames, the Writing DNA and the evidence passages. Long lists are shown a page at a time.
import { useEffect, useMemo, useState } from 'react';
import { parseFrontmatter } from '../lib/frontmatter';
import { Button } from '../lib/ui/button';
import { readFile, fileExists } from '../project/fs';
import { frameDocument } from '../project/html-frame';
import { STYLE_DNA_LAYERS, WRITING_DNA_CHAR_LIMIT } from '../project/profiles/style-profile-schema';
import { workspaceServices } from '../project/workspace-services';
import type { AnalysisSkill } from './analysis-records';
import { SKILL_LABELS } from './analysis-view-model';
import { skillOf, type StoryMapEntry } from './book-actions';
import type { BookDetail } from './book-detail';
import type { BookCharacter } from './characters-records';
import { storyMapCounts, type StoryMap } from './story-map';
import { listStoryMaps } from './story-map-files';

export const PAGE_SIZE = 50;

/**
 * A skill document as its preview shows it: the body without its front matter (which Markdown
 * would draw as one large heading), its first 800 characters.
 */
export function skillPreview(text: string): string {
  const { rawBlock, body } = parseFrontmatter(text);
  const shown = (rawBlock ? body : text).trim();
  return shown.length > 800 ? `${shown.slice(0, 800)}...` : shown;
}

function Markdown({ body }: { body: string }) {
  const View = workspaceServices().MarkdownView;
  return View ? <View body={body} /> : <pre className="kv-ba-pre">{body}</pre>;
}

function usePaged<T>(items: readonly T[], reset: unknown): { shown: readonly T[]; more: (() => void) | null } {
  const [count, setCount] = useState(PAGE_SIZE);
  useEffect(() => setCount(PAGE_SIZE), [reset]);
  return { shown: items.slice(0, count), more: items.length > count ? () => setCount((n) => n + PAGE_SIZE) : null };
}

const CATEGORY_RANK: Record<string, number> = { protagonist: 0, antagonist: 1, supporting: 2, minor: 3 };
const CATEGORY_LABEL: Record<string, string> = { protagonist: '主角', antagonist: '反派', supporting: '配角', minor: '次要配角' };
const collator = new Intl.Collator('zh-CN');

export function sortCharacters(list: readonly BookCharacter[]): BookCharacter[] {
  return [...list].sort((a, b) => b.importance - a.importance || (CATEGORY_RANK[a.category] ?? 4) - (CATEGORY_RANK[b.category] ?? 4) || collator.compare(a.name, b.name));
}

export interface CharacterPanelProps {
  book: BookDetail;
  selectedId: string | null;
  adding: boolean;
  onSelect: (id: string) => void;
  onGenerate: () => void;
  onAddToSouls: () => void;
  onDelete: (c: BookCharacter) => void;
}

export function CharacterPanel({ book, selectedId, adding, onSelect, onGenerate, onAddToSouls, onDelete }: CharacterPanelProps) {
  const sorted = useMemo(() => sortCharacters(book.characters), [book.characters]);
  const { shown, more } = usePaged(sorted, book.id);
  const selected = sorted.find((c) => c.id === selectedId) ?? sorted[0] ?? null;
  const skill = selected ? skillOf(book.skills, selected) : undefined;
  const added = !!selected && book.addedAuraCharacterIds.includes(selected.id);
  return (
    <section className="kv-ba-characters" aria-label="角色 Skill">
      <header className="kv-ba-panel-head">
        <div>
          <h3>角色 Skill</h3>
          <p className="kv-ba-muted">选择角色 Skill 加入自定义灵魂库。</p>
        </div>
        <div className="kv-ba-actions">
          <Button size="sm" variant="outline" onClick={onGenerate}>
            选择角色生成 Skill
          </Button>
          <Button size="sm" disabled={!skill || adding} onClick={onAddToSouls}>
            {adding ? '加入中...' : added ? '已加入自定义灵魂库' : '加入自定义灵魂库'}
          </Button>
        </div>
      </header>
      <div className="kv-ba-split">
        <ul className="kv-ba-list">
          {sorted.length === 0 && <li className="kv-ba-muted">暂无角色数据。</li>}
          {shown.map((c) => (
            <li key={c.id} className={selected?.id === c.id ? 'is-selected' : ''}>
              <button type="button" className="kv-ba-list-main" onClick={() => onSelect(c.id)}>
                <strong>{c.name}</strong>
                <span className="kv-ba-muted">{`${CATEGORY_LABEL[c.category] ?? '次要配角'} · 重要度 ${c.importance}/10`}</span>
                <span className="kv-ba-muted">{skillOf(book.skills, c) ? '已生成' : '未生成'}</span>
              </button>
              <button type="button" className="kv-ba-icon" aria-label="删除角色（含角色档案与 Skill）" title="删除角色（含角色档案与 Skill）" onClick={() => onDelete(c)}>
                ×
              </button>
            </li>
          ))}
          {more && (
            <li>
              <Button size="sm" variant="ghost" onClick={more}>
                显示更多
              </Button>
            </li>
          )}
        </ul>
        <article className="kv-ba-detail">
          {selected ? (
            <>
              <h4>{selected.name}</h4>
              <p className="kv-ba-muted">{CATEGORY_LABEL[selected.category] ?? '次要配角'}</p>
              <Markdown body={selected.description || '暂无'} />
              {(
                [
                  ['性格', selected.personality],
                  ['说话风格', selected.speechStyle],
                  ['动机', selected.motivation],
                  ['行为模式', selected.behaviorPatterns],
                ] as const
              ).map(([label, value]) => (
                <div key={label} className="kv-ba-field">
                  <h5>{label}</h5>
                  <p>{value?.trim() || '暂无'}</p>
                </div>
              ))}
              <h5>Skill 内容预览</h5>
              {skill ? <Markdown body={skillPreview(skill.skillContent)} /> : <p className="kv-ba-muted">未生成</p>}
            </>
          ) : (
            <p className="kv-ba-muted">请从左侧选择角色。</p>
          )}
        </article>
      </div>
    </section>
  );
}

// ---- story maps ----

interface MapItem extends StoryMapEntry {
  map: StoryMap | null;
  htmlPath: string;
}

export function StoryMapsPanel({ book, refresh, onDelete }: { book: BookDetail; refresh: number | string; onDelete: (entry: StoryMapEntry) => Promise<boolean> }) {
  const [items, setItems] = useState<MapItem[] | null>(null);
  useEffect(() => {
    let live = true;
    setItems(null);
    void (async () => {
      const history = await listStoryMaps(book.path);
      let list: MapItem[] = history.reverse().map((h) => ({ dirName: h.dirName, map: h.map, htmlPath: h.htmlPath, title: h.map.bookTitle ? `《${h.map.bookTitle}》故事导图` : '故事导图' }));
      if (!list.length && (await fileExists(`${book.path}/story-map.html`).catch(() => false))) {
        let map: StoryMap | null = null;
        try {
          map = JSON.parse(await readFile(`${book.path}/story-map.json`)) as StoryMap;
        } catch {
          map = null;
        }
        list = [{ dirName: null, map, htmlPath: `${book.path}/story-map.html`, title: map?.bookTitle ? `《${map.bookTitle}》故事导图` : '故事导图' }];
      }
      if (live) setItems(list);
    })();
    return () => {
      live = false;
    };
  }, [book.path, refresh]);
  if (!items) return <p className="kv-ba-muted">正在加载故事导图…</p>;
  if (!items.length) return <p className="kv-ba-muted">尚未提取故事导图。请先分析「故事」技能生成导图。</p>;
  return (
    <ul className="kv-ba-maps" aria-label="故事导图">
      {items.map((item) => (
        <StoryMapCard
          key={item.dirName ?? 'root'}
          item={item}
          onDelete={async () => {
            if (await onDelete(item)) setItems((list) => (list ?? []).filter((x) => x !== item));
          }}
        />
      ))}
    </ul>
  );
}

function StoryMapCard({ item, onDelete }: { item: MapItem; onDelete: () => void }) {
  const [html, setHtml] = useState<string | null | undefined>(undefined);
  const [expanded, setExpanded] = useState(false);
  useEffect(() => {
    let live = true;
    readFile(item.htmlPath).then(
      (text) => live && setHtml(text),
      () => live && setHtml(null),
    );
    return () => {
      live = false;
    };
  }, [item.htmlPath]);
  const map = item.map;
  const chapters = Array.isArray(map?.chapters) ? map!.chapters : [];
  const counts = map && chapters.length ? storyMapCounts(map) : null;
  const when = map?.createdAt ? new Date(map.createdAt).toLocaleString('zh-CN') : '';
  const meta = [`生成于 ${when}`];
  if (counts) meta.push(`覆盖第 ${chapters[0].order}～${chapters[chapters.length - 1].order} 章`, `主线 ${counts.mainEvents} 条 · 分支 ${counts.branches} 条`);
  return (
    <li className="kv-ba-map">
      <header className="kv-ba-panel-head">
        <div>
          <h4>{item.title}</h4>
          <p className="kv-ba-muted">{`主线：${map?.mainLineLabel ?? '主线'}`}</p>
          <p className="kv-ba-muted">{meta.join(' ｜ ')}</p>
        </div>
        <div className="kv-ba-actions">
          <Button size="sm" variant="outline" onClick={() => setExpanded((v) => !v)}>
            {expanded ? '收起' : '查看全部'}
          </Button>
          <Button size="sm" variant="outline" onClick={onDelete}>
            删除
          </Button>
        </div>
      </header>
      {html === null ? (
        <p className="kv-ba-muted">该历史导图的 HTML 缺失，无法预览。</p>
      ) : html ? (
        // Model output: shown only in a frame with no permissions and a policy that runs nothing.
        <iframe className={`kv-ba-map-frame${expanded ? ' is-expanded' : ''}`} title={item.title} sandbox="" srcDoc={frameDocument(html)} />
      ) : null}
    </li>
  );
}

// ---- style ----

const pct = (r: number | undefined) => (typeof r === 'number' ? `${(r * 100).toFixed(1)}%` : '—');

export interface StylePanelProps {
  book: BookDetail;
  extracting: boolean;
  onToggle: () => void;
  onExtract: () => void;
  onDelete: () => void;
}

export function StylePanel({ book, extracting, onToggle, onExtract, onDelete }: StylePanelProps) {
  const [open, setOpen] = useState(false);
  const p = book.styleProfile;
  const dna = p?.integratedDna ?? '';
  const old = !!p && !dna && !STYLE_DNA_LAYERS.some((l) => p.layers[l.key]);
  const m = p?.metrics;
  const hasMetrics = !!m && m.counts.chapters > 0;
  return (
    <section className="kv-ba-style" aria-label="作品文风">
      <header className="kv-ba-panel-head">
        <div>
          <h3>
            作品文风 · Writing DNA {book.styleStatus === 'enabled' && <span className="kv-ba-status is-completed">已启用</span>}
          </h3>
          <p className="kv-ba-muted">
            {!p
              ? '尚未蒸馏 Writing DNA。作品文风只约束叙事写法，不等同于角色说话方式。'
              : old
                ? '这份画像来自旧版单轮提取，没有分层产物与统计指标，建议重新提取。'
                : `已蒸馏 ${p.sampledChapterIds.length} 章样本，整合文档 ${dna.length} 字。`}
          </p>
        </div>
        <div className="kv-ba-actions">
          {p && (
            <Button size="sm" onClick={onToggle}>
              {book.styleStatus === 'enabled' ? '取消启用' : '启用此文风'}
            </Button>
          )}
          <Button size="sm" variant="outline" disabled={extracting} onClick={onExtract}>
            {extracting ? '提取中...' : p ? '重新提取文风' : '提取文风'}
          </Button>
          {p && (
            <Button size="sm" variant="outline" onClick={onDelete}>
              删除文风
            </Button>
          )}
        </div>
      </header>
      {p && (
        <>
          <div className="kv-ba-layers">
            {STYLE_DNA_LAYERS.map((l) => {
              const text = p.layers[l.key] ?? '';
              return (
                <div key={l.key} className="kv-ba-layer">
                  <h5>{`${l.level} ${l.label}`}</h5>
                  <span className="kv-ba-muted">{text ? `${text.length} 字` : '未提取'}</span>
                  <p>{text ? text.split('\n').filter(Boolean).slice(0, 2).join('\n') : l.summary}</p>
                </div>
              );
            })}
          </div>
          {hasMetrics && (
            <div className="kv-ba-metrics">
              <h5>脚本统计（L1 / L6 确定性指标）</h5>
              <dl>
                <dt>样本</dt>
                <dd>{`${m!.counts.chapters} 章 / ${m!.counts.chars} 字`}</dd>
                <dt>平均句长</dt>
                <dd>{m!.derived.avgSentenceChars}</dd>
                <dt>短句占比</dt>
                <dd>{pct(m!.derived.shortSentenceRatio)}</dd>
                <dt>长句占比</dt>
                <dd>{pct(m!.derived.longSentenceRatio)}</dd>
                <dt>平均段落</dt>
                <dd>{`${m!.derived.avgParagraphChars} 字 / ${m!.derived.avgParagraphSentences} 句`}</dd>
                <dt>一句一段</dt>
                <dd>{pct(m!.derived.oneSentenceParagraphRatio)}</dd>
                <dt>含对白段落</dt>
                <dd>{pct(m!.derived.dialogueParagraphRatio)}</dd>
                <dt>破折号 / 千字</dt>
                <dd>{m!.derived.punctuationPerThousand.dash}</dd>
                <dt>省略号 / 千字</dt>
                <dd>{m!.derived.punctuationPerThousand.ellipsis}</dd>
              </dl>
              <p>{`高频实词：${m!.topWords
                .slice(0, 12)
                .map((w) => `${w.word}(${w.count})`)
                .join('、')}`}</p>
              {!m!.segmenterAvailable && <p className="kv-ba-muted">当前环境缺少中文分词能力，词频表为相邻汉字二元窗口的近似结果。</p>}
            </div>
          )}
          <Button size="sm" variant="ghost" onClick={() => setOpen((v) => !v)}>
            {open ? '收起详情' : '查看分层产物、整合文档与代表样本'}
          </Button>
          {open && (
            <div className="kv-ba-style-detail">
              {STYLE_DNA_LAYERS.map((l) => (
                <section key={l.key}>
                  <h5>{`${l.level} ${l.label}`}</h5>
                  <Markdown body={p.layers[l.key] || '未提取'} />
                </section>
              ))}
              <h5>
                整合文档 Writing-DNA.md（注入生成）{dna.length > WRITING_DNA_CHAR_LIMIT && <span className="kv-ba-problem"> 超过 4000 字上限，建议重新提取</span>}
              </h5>
              <Markdown body={dna || '（未生成整合文档）'} />
              <h5>风格硬约束</h5>
              <Markdown body={p.constitution || '（无）'} />
              <h5>代表原文样本</h5>
              <ol>
                {p.samples.map((s, i) => (
                  <li key={i}>{s}</li>
                ))}
              </ol>
            </div>
          )}
        </>
      )}
    </section>
  );
}

// ---- evidence ----

export function EvidencePanel({ book, onPin }: { book: BookDetail; onPin: (id: string, pinned: boolean) => void }) {
  const [filter, setFilter] = useState<AnalysisSkill | 'all'>('all');
  const list = useMemo(() => book.evidence.filter((e) => filter === 'all' || e.skill === filter), [book.evidence, filter]);
  const { shown, more } = usePaged(list, `${book.id}:${filter}`);
  return (
    <section className="kv-ba-evidence" aria-label="证据片段">
      <div className="kv-ba-chips">
        {(
          [
            ['all', '全部'],
            ['characters', '角色'],
            ['story', '故事'],
            ['style', '文风'],
          ] as const
        ).map(([key, label]) => (
          <button type="button" key={key} className="kv-ba-chip" aria-pressed={filter === key} onClick={() => setFilter(key)}>
            {label}
          </button>
        ))}
      </div>
      {list.length === 0 ? (
        <p className="kv-ba-muted">暂无证据片段</p>
      ) : (
        <ul className="kv-ba-snippets">
          {shown.map((e) => (
            <li key={e.id}>
              <p className="kv-ba-muted">{`第 ${e.chapterOrder ?? '?'} 章 · ${SKILL_LABELS[e.skill as AnalysisSkill] ?? e.skill} · ${(e.tags ?? []).join('、')}`}</p>
              <Markdown body={e.text} />
              <p className="kv-ba-muted">{`用途：${e.purpose ?? ''}；保存原因：${e.reason ?? ''}`}</p>
              <Button size="sm" variant="ghost" aria-pressed={e.userPinned === true} onClick={() => onPin(e.id, e.userPinned !== true)}>
                {e.userPinned ? '取消固定' : '固定片段'}
              </Button>
            </li>
          ))}
          {more && (
            <li>
              <Button size="sm" variant="ghost" onClick={more}>
                显示更多
              </Button>
            </li>
          )}
        </ul>
      )}
    </section>
  );
}
