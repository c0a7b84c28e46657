// The picture button beside a cited page that holds images: it opens the source document the first
// image was imported from, or else the page itself, with that image as the scroll target.
import { useEffect, useState } from 'react';
import { readFile } from '../../project/fs';
import { resolveRawSourceForMedia } from '../../project/media-source';
import { useWikiStore } from '../../project/wiki-store';
import type { ReplyReference } from './chat-store';
import { resolveReferencePath } from './reply-text';

const IMAGE = /!\[[^\]\n]*\]\(\s*(?:<([^>\n]+)>|([^)\s]+))(?:\s+["'][^"'\n]*["'])?\s*\)/g;

/** The Markdown images of a page, in order, by the address as written. */
export function markdownImages(text: string): string[] {
  return [...text.matchAll(IMAGE)].map((m) => m[1] ?? m[2]);
}

export function ReferenceImageJump({ reference }: { reference: ReplyReference }) {
  const project = useWikiStore((s) => s.project);
  const [found, setFound] = useState<{ path: string; images: string[] } | null>(null);

  useEffect(() => {
    let live = true;
    setFound(null);
    if (!project) return;
    (async () => {
      const path = await resolveReferencePath(project.path, reference.path);
      if (!path) return;
      const images = markdownImages(await readFile(path));
      if (live && images.length > 0) setFound({ path, images });
    })().catch(() => undefined);
    return () => {
      live = false;
    };
  }, [project, reference.path]);

  if (!found) return null;
  const jump = async () => {
    const [image] = found.images;
    const show = (path: string) => {
      const s = useWikiStore.getState();
      s.setSelectedFile(path);
      s.setPendingScrollImageSrc(image);
    };
    try {
      const raw = project ? await resolveRawSourceForMedia(image, project.path) : null;
      if (raw) {
        console.info(`[refs:image-jump] ${image} → raw source ${raw}`);
        show(raw);
        return;
      }
      await readFile(found.path);
      show(found.path);
    } catch (err) {
      console.error(`[refs:image-jump] failed to read ${found.path}:`, err);
      try {
        show(found.path);
      } catch (again) {
        console.error('[refs:image-jump] fallback also failed:', again);
      }
    }
  };
  return (
    <button type="button" className="kv-chat-refs-image" title={`打开第一张图片所在原始文档（本页共 ${found.images.length} 张图片）`} onClick={() => void jump()}>
      <span aria-hidden="true">🖼</span> {found.images.length}
    </button>
  );
}
