// The header title, the chosen book's panel and the column of what constrains the AI conversations
// now: the parts of the book analysis view that only show what the library holds.
import { Button } from '../lib/ui/button';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import type { LibraryConstraints } from './book-detail';
import type { LibraryBook } from './library-books';

const grouped = new Intl.NumberFormat('zh-CN');

export function HeadTitle() {
  const HelpTitle = workspaceServices().TitleWithHelp;
  return <h1>{HelpTitle ? <HelpTitle title="读懂一个故事的构成。" helpKey="bookAnalysis" /> : '读懂一个故事的构成。'}</h1>;
}

export function BookPanel({ book }: { book: LibraryBook }) {
  const openStoryMap = () => {
    const store = useWikiStore.getState();
    store.setSelectedFile(null);
    void store.setActiveView('wiki');
    store.setSelectedFile(`${book.path}/story-map.html`);
  };
  return (
    <section className="kv-book-panel" aria-label="作品">
      <span className="kv-book-panel-label">拆书库</span>
      <h2>{book.title}</h2>
      <p className="kv-book-panel-counts">{`${book.totalChapters} 章 · ${grouped.format(book.totalWords)} 字`}</p>
      <Button variant="outline" size="sm" onClick={openStoryMap}>
        打开故事导图
      </Button>
    </section>
  );
}

export function ConstraintsPanel({ constraints }: { constraints: LibraryConstraints }) {
  return (
    <aside className="kv-ba-constraints" aria-label="当前 AI 会话约束">
      <h3>当前 AI 会话约束</h3>
      <p className="kv-ba-muted">显示当前项目生成时实际生效的拆书资源。</p>
      <h4>启用文风</h4>
      {constraints.enabledStyle ? (
        <>
          <p>{`${constraints.enabledStyle.sourceBook} · 文风`}</p>
          <p className="kv-ba-muted">单选规则：启用其他文风会自动替换当前文风。</p>
        </>
      ) : (
        <p className="kv-ba-muted">当前未启用拆书文风。</p>
      )}
      <h4>角色绑定</h4>
      {constraints.bindings.length ? (
        <ul>
          {constraints.bindings.map((b, i) => (
            <li key={i}>{`${b.characterName} → ${b.auraName || '未知角色 Skill'}`}</li>
          ))}
        </ul>
      ) : (
        <p className="kv-ba-muted">当前没有小说人物绑定拆书角色 Skill。</p>
      )}
    </aside>
  );
}
