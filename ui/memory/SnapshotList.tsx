// The memory center's snapshot list: a column of every chapter with a range filter, and the cards of
// the recent snapshots (or of the one chosen chapter, loaded on demand).
import { useEffect, useState } from 'react';
import { Button } from '../lib/ui/button';
import { filterCardsByRange, loadSnapshotCard, type ChapterRange, type MemoryCenterData, type SnapshotCard } from './memory-center-data';

export function cardTitle(card: SnapshotCard): string {
  if (card.chapterNumber < 0) return card.chapterTitle || `大纲快照(${Math.abs(card.chapterNumber)})`;
  return card.chapterTitle || `第${card.chapterNumber}章`;
}

const LISTS: Array<[keyof SnapshotCard, keyof SnapshotCard, string]> = [
  ['characterStateChanges', 'hasMoreCharacterStateChanges', '人物状态变化'],
  ['knowledgeChanges', 'hasMoreKnowledgeChanges', '角色认知变化'],
  ['foreshadowingChanges', 'hasMoreForeshadowingChanges', '伏笔变化'],
  ['timelineEvents', 'hasMoreTimelineEvents', '时间线事件'],
];

export interface CardActions {
  onView: (card: SnapshotCard) => void;
  onEdit: (card: SnapshotCard) => void;
  onDelete: (card: SnapshotCard) => void;
}

function Card({ card, actions }: { card: SnapshotCard; actions: CardActions }) {
  return (
    <article className="kv-mc-card" data-chapter={card.chapterNumber} aria-label={cardTitle(card)}>
      <header className="kv-mc-card-head">
        <h3>{cardTitle(card)}</h3>
        <span className="kv-mc-sync" data-synced={card.memorySynced}>
          {card.memorySynced ? '已同步到记忆' : '尚未同步'}
        </span>
        <span className="kv-mc-card-actions">
          <Button size="xs" variant="outline" data-view-card={card.chapterNumber} onClick={() => actions.onView(card)}>
            查看记忆
          </Button>
          <Button size="xs" variant="outline" onClick={() => actions.onEdit(card)}>
            编辑
          </Button>
          <Button size="xs" variant="ghost" onClick={() => actions.onDelete(card)}>
            删除
          </Button>
        </span>
      </header>
      <p className="kv-mc-summary">{card.summary || '该章节暂未生成摘要。'}</p>
      {LISTS.map(([field, more, label]) => {
        const items = card[field] as string[];
        if (!items.length) return null;
        return (
          <div key={field} className="kv-mc-list">
            <h4>{label}</h4>
            <ul>
              {items.map((text, i) => (
                <li key={i}>{text}</li>
              ))}
              {card[more] && <li aria-label="还有更多">…</li>}
            </ul>
          </div>
        );
      })}
      {card.endingHook && <p className="kv-mc-hook">结尾钩子：{card.endingHook}</p>}
    </article>
  );
}

/** Chapter buttons a group holds. A long novel has a snapshot per chapter, thousands of buttons in
 * the column: the browser lays out and paints only the groups scrolled into view (they stay in the
 * accessibility tree and take the focus as any other). */
export const CHAPTER_GROUP = 100;

export function chapterGroups(numbers: readonly number[]): number[][] {
  const groups: number[][] = [];
  for (let i = 0; i < numbers.length; i += CHAPTER_GROUP) groups.push(numbers.slice(i, i + CHAPTER_GROUP));
  return groups;
}

const toBound = (v: string): number | null => {
  const n = Number(v);
  return v.trim() !== '' && Number.isFinite(n) ? n : null;
};

export function SnapshotList({ projectPath, data, actions }: { projectPath: string; data: MemoryCenterData; actions: CardActions }) {
  const [startText, setStartText] = useState('');
  const [endText, setEndText] = useState('');
  const [chosen, setChosen] = useState<number | null>(null);
  const [onDemand, setOnDemand] = useState<SnapshotCard | null>(null);
  const highest = data.allChapterNumbers.length ? Math.max(...data.allChapterNumbers) : 1;
  const range: ChapterRange = { start: toBound(startText), end: toBound(endText) };
  const outlineCount = data.snapshots.filter((c) => c.chapterNumber < 0).length;
  const loadedCard = chosen === null ? null : (data.snapshots.find((c) => c.chapterNumber === chosen) ?? null);

  useEffect(() => {
    setOnDemand(null);
    if (chosen === null || loadedCard) return;
    let live = true;
    void loadSnapshotCard(projectPath, chosen).then((card) => live && setOnDemand(card));
    return () => {
      live = false;
    };
  }, [chosen, loadedCard, projectPath]);

  const ranged = range.start !== null || range.end !== null;
  const shown = filterCardsByRange(data.snapshots, range);
  const totalChapters = data.allChapterNumbers.length;
  const header = ranged ? `区间 ${range.start ?? 1}–${range.end ?? highest} 章，共${shown.length}条` : `最近${shown.length}章（共${totalChapters}章）`;
  const card = loadedCard ?? onDemand;

  return (
    <div className="kv-mc-snapshots">
      <aside className="kv-mc-chapters" aria-label="章节列表">
        <div className="kv-mc-range">
          <input type="number" aria-label="起始章" placeholder="起始章" min={1} max={highest} value={startText} onChange={(e) => setStartText(e.target.value)} />
          <input type="number" aria-label="结束章" placeholder="结束章" min={1} max={highest} value={endText} onChange={(e) => setEndText(e.target.value)} />
          {(startText || endText) && (
            <Button
              size="xs"
              variant="ghost"
              onClick={() => {
                setStartText('');
                setEndText('');
              }}
            >
              清除
            </Button>
          )}
        </div>
        {data.allChapterNumbers.length ? (
          <div className="kv-mc-chapter-buttons">
            {chapterGroups(data.allChapterNumbers).map((group) => (
              <div key={group[0]} className="kv-mc-chapter-group">
                {group.map((n) => (
                  <button key={n} type="button" aria-pressed={chosen === n} onClick={() => setChosen(chosen === n ? null : n)}>
                    第{n}章
                  </button>
                ))}
              </div>
            ))}
          </div>
        ) : (
          <p className="kv-mc-muted">暂无章节快照</p>
        )}
        {outlineCount > 0 && <p className="kv-mc-muted">大纲快照：{outlineCount}条</p>}
      </aside>
      <div className="kv-mc-cards">
        {chosen !== null ? (
          card ? (
            <Card card={card} actions={actions} />
          ) : (
            <p className="kv-mc-muted">正在加载第{chosen}章快照...</p>
          )
        ) : (
          <>
            <p className="kv-mc-cards-head">{header}</p>
            {shown.length ? shown.map((c) => <Card key={c.chapterNumber} card={c} actions={actions} />) : <p className="kv-mc-muted">该区间内暂无章节快照</p>}
          </>
        )}
      </div>
    </div>
  );
}
