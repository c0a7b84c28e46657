// The image cards of the search results and the preview dialog that jumps to an image's place in
// its page. An image is drawn only from a data: address or a file inside the project; otherwise its
// alt text stands in its place.
import { useEffect, useState } from 'react';
import { isPathInside, normalizePath } from '../lib/path-utils';
import { Button } from '../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '../lib/ui/dialog';
import { Highlight } from './Highlight';
import { displayableImage, type ImageHit } from './search-view-model';

function useImageSource(hit: ImageHit | null, projectPath: string): string | null {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setSrc(null);
    if (hit) void displayableImage(hit.url, hit.sourcePath, projectPath).then((s) => live && setSrc(s));
    return () => {
      live = false;
    };
  }, [hit, projectPath]);
  return src;
}

export function ImageCard({ hit, query, projectPath, onOpen }: { hit: ImageHit; query: string; projectPath: string; onOpen: () => void }) {
  const src = useImageSource(hit, projectPath);
  const alt = hit.alt || '无说明';
  return (
    <button type="button" className="kv-search-image" onClick={onOpen} aria-label={`预览图片：${alt}`}>
      <span className="kv-search-thumb">{src ? <img src={src} alt={alt} /> : <span className="kv-search-thumb-alt">{alt}</span>}</span>
      <span className="kv-search-image-alt">
        <Highlight text={alt} query={query} />
      </span>
      <span className="kv-search-image-source">{hit.sourceTitle}</span>
    </button>
  );
}

export function ImageDialog({
  hit,
  query,
  projectPath,
  onClose,
  onJump,
}: {
  hit: ImageHit | null;
  query: string;
  projectPath: string;
  onClose: () => void;
  onJump: (target: { path: string; scrollImageSrc: string }) => void;
}) {
  const src = useImageSource(hit, projectPath);
  useEffect(() => {
    if (!hit) return;
    const previous = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => {
      document.body.style.overflow = previous;
    };
  }, [hit]);
  const alt = hit?.alt || '无说明';
  const inside = !!hit && !!projectPath && isPathInside(normalizePath(hit.sourcePath), normalizePath(projectPath));
  return (
    <Dialog open={!!hit} onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="kv-search-preview">
        <DialogTitle>
          <Highlight text={alt} query={query} />
        </DialogTitle>
        <DialogDescription>来源：{hit?.sourceTitle ?? ''}</DialogDescription>
        <div className="kv-search-preview-image">{src ? <img src={src} alt={alt} /> : <span className="kv-search-thumb-alt">{alt}</span>}</div>
        <Button disabled={!inside} onClick={() => hit && inside && onJump({ path: hit.sourcePath, scrollImageSrc: hit.url })}>
          跳转到源文档
        </Button>
      </DialogContent>
    </Dialog>
  );
}
