// The outline reports at full size: a volume of 10 stories × 10 stages rendered into its folding
// tree, and a 120-chapter outline validated, cross-checked against that volume and rendered into
// its card stream, each against plain JSON work on the same data in the same process (serialising
// the volume; parsing and serialising the chapters), the cheapest thing any reader of the data does.
import { crossCheckChapterOutline, readChapterOutlineData, validateChapterOutline } from '../ui/outline/chapter-outline';
import { renderChapterOutlineHtml } from '../ui/outline/chapter-outline-html';
import { BEATS, fullChapter, fullVolume } from '../ui/outline/outline-doc-fixtures';
import { BUILTIN_CHAPTER_TEMPLATE, BUILTIN_VOLUME_TEMPLATE } from '../ui/outline/outline-templates-builtin';
import { readVolumeOutlineData } from '../ui/outline/volume-outline';
import { renderVolumeOutlineHtml } from '../ui/outline/volume-outline-html';
import { median } from './bench-kit';
import { figure, sized } from './figure.mjs';

const ROUNDS = sized(15, 2);
const REPEAT = sized(20, 2);

function timeSync(fn: () => unknown): number {
  const t = performance.now();
  for (let i = 0; i < REPEAT; i++) fn();
  return (performance.now() - t) / REPEAT;
}

function report(label: string, name: string, ours: number[], peer: number[], peerName: string, limit: number): void {
  const a = median(ours);
  const b = median(peer);
  const ratio = a / b;
  console.log(`${label}: ${a.toFixed(3)} ms · ${peerName} ${b.toFixed(3)} ms · ratio ${ratio.toFixed(2)}× (limit ${limit}×)`);
  figure(name, ratio, peerName, `<= ${limit}`);
}

function main() {
  const volume = readVolumeOutlineData(fullVolume())!;
  const raw = { title: '章纲', story: { index: 1, name: '入门', range: '1-120', beats: BEATS.repeat(10) }, words: 300000, chapters: Array.from({ length: 120 }, (_, i) => fullChapter(i + 1)) };
  const chapters = readChapterOutlineData(raw)!;
  const chapterJson = JSON.stringify(raw);

  const vOurs: number[] = [];
  const vPeer: number[] = [];
  const cOurs: number[] = [];
  const cPeer: number[] = [];
  for (let r = 0; r < ROUNDS + 2; r++) {
    // alternate which goes first, and let the first two rounds warm up
    const order = r % 2 === 0;
    const v1 = () => timeSync(() => renderVolumeOutlineHtml(volume, BUILTIN_VOLUME_TEMPLATE));
    const v2 = () => timeSync(() => JSON.stringify(volume));
    const c1 = () =>
      timeSync(() => {
        const problems = validateChapterOutline(chapters).problems;
        crossCheckChapterOutline(chapters, volume);
        return renderChapterOutlineHtml(chapters, BUILTIN_CHAPTER_TEMPLATE, problems);
      });
    const c2 = () => timeSync(() => JSON.stringify(JSON.parse(chapterJson)));
    const [vo, vp] = order ? [v1(), v2()] : [v2(), v1()].reverse();
    const [co, cp] = order ? [c1(), c2()] : [c2(), c1()].reverse();
    if (r < 2) continue;
    vOurs.push(vo);
    vPeer.push(vp);
    cOurs.push(co);
    cPeer.push(cp);
  }
  report('卷纲折叠树 10×10 渲染', 'volume outline render', vOurs, vPeer, 'JSON.stringify', 5);
  report('120 章章纲 校验+对照+渲染', 'chapter outline check and render', cOurs, cPeer, 'JSON.parse+JSON.stringify', 5);
}

main();
