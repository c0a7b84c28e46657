// The WYSIWYG Markdown editor of outlines and other pages (tables, math, history), started once
// with the body. The editor rewrites the loaded text in its own Markdown form; a report of just
// that form is not a change of the writer's and is not saved.
import { useEffect, useRef } from 'react';
import { Crepe } from '@milkdown/crepe';
import '@milkdown/crepe/theme/common/style.css';
import '@milkdown/crepe/theme/frame.css';

export interface CrepeEditorProps {
  body: string;
  onChange: (markdown: string) => void;
  onReady?: (getMarkdown: () => string) => void;
}

export default function CrepeEditor({ body, onChange, onReady }: CrepeEditorProps) {
  const root = useRef<HTMLDivElement>(null);
  const latest = useRef(onChange);
  latest.current = onChange;
  const initial = useRef(body);

  useEffect(() => {
    if (!root.current) return;
    let loadedForm: string | null = null;
    const crepe = new Crepe({
      root: root.current,
      defaultValue: initial.current,
      features: { [Crepe.Feature.AI]: false, [Crepe.Feature.TopBar]: false, [Crepe.Feature.ImageBlock]: false },
    });
    crepe.on((api) =>
      api.markdownUpdated((_ctx, markdown) => {
        if (loadedForm === null || markdown === loadedForm) return;
        loadedForm = '\u0000';
        latest.current(markdown);
      }),
    );
    let alive = true;
    void crepe.create().then(() => {
      loadedForm = crepe.getMarkdown();
      if (alive) onReady?.(() => crepe.getMarkdown());
    });
    return () => {
      alive = false;
      void crepe.destroy();
    };
    // Started once per mount; the panel remounts the editor (by key) for new content.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return <div ref={root} className="kv-crepe" aria-label="文档编辑器" />;
}
