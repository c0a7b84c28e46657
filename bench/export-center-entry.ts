// Bundled into the served page by bench/export_center.mjs: the export centre's gathering, Word
// build and guarded write against kavi-serve's own command route, beside their peers.
import JSZip from 'jszip';
import { buildDocxExport, documentXml } from '../ui/settings/export/builders';
import { defaultExportOutput } from '../ui/settings/export/export-run';
import { collectExportWorks } from '../ui/settings/export/gather';
import { setTransport } from '../ui/platform';
import { createLoopbackTransport } from '../ui/platform/loopback';

type Memory = { usedJSHeapSize: number };
const heap = () => (performance as unknown as { memory?: Memory }).memory?.usedJSHeapSize ?? 0;
const collectGarbage = () => (globalThis as unknown as { gc?: () => void }).gc?.();

function bridge(token: string) {
  return async <T>(name: string, args: unknown): Promise<T> => {
    const r = await fetch(`/ipc/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const body = await r.json();
    if (r.status !== 200) throw new Error(String(body));
    return body as T;
  };
}

export async function run(token: string, project: string, out: string) {
  const call = bridge(token);
  // The gathering runs as in the program: the page's file-service wrapper over the loopback bridge.
  setTransport(createLoopbackTransport(token));
  collectGarbage();
  const heap0 = heap();
  let t = performance.now();
  const works = await collectExportWorks({ id: 'bench', name: '长卷', path: project });
  const gatherMs = performance.now() - t;
  const [work] = works.chapters;

  // Peer: the same chapter files read one after another, nothing made of them.
  t = performance.now();
  const listing = await call<Array<{ path: string; is_dir: boolean }>>('list_directory', { path: `${project}/wiki/chapters`, includeHidden: false });
  for (const e of listing) if (!e.is_dir) await call('read_file', { path: e.path });
  const readMs = performance.now() - t;

  t = performance.now();
  const bytes = buildDocxExport(work);
  const docxMs = performance.now() - t;

  // Peer: jszip storing the same document part uncompressed.
  const paragraphs = [work.title, '', ...work.blocks.flatMap((b) => [b.title, ...b.paragraphs])];
  t = performance.now();
  const zip = new JSZip();
  zip.file('word/document.xml', documentXml(paragraphs));
  await zip.generateAsync({ type: 'uint8array', compression: 'STORE' });
  const jszipMs = performance.now() - t;

  // The write as the export centre makes it: the page's own bridge, raw bytes where it carries them.
  t = performance.now();
  await defaultExportOutput.writeBinary(`${out}/长卷.docx`, bytes);
  const writeMs = performance.now() - t;
  // What the page holds once the work is gathered, built and written (the works and the bytes
  // are still alive here); measured before the peers add their own garbage.
  const heapGrowthMb = (heap() - heap0) / 1048576;
  collectGarbage();
  const retainedMb = (heap() - heap0) / 1048576;

  // Peer: the same number of bytes as plain text through the ordinary file write.
  const text = 'a'.repeat(bytes.length);
  t = performance.now();
  await call('write_file', { path: `${out}/peer.txt`, contents: text });
  const plainMs = performance.now() - t;

  return {
    chapters: work.blocks.length,
    characters: work.blocks.reduce((n, b) => n + b.paragraphs.reduce((m, p) => m + p.length, 0), 0),
    bytes: bytes.length,
    gatherMs,
    readMs,
    docxMs,
    jszipMs,
    writeMs,
    plainMs,
    heapGrowthMb,
    retainedMb,
  };
}
