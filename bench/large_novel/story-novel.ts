// The story novel the graph and memory benchmarks open: numbered chapters and linked story pages
// (two links and two relation lines each), written straight into the novel's knowledge folder;
// with `hub`, one overview page more that links every chapter and every story page, as a writer's
// index page does.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const KINDS = ['character', 'location', 'event', 'organization', 'item'];

export function writeStoryNovel(project: string, chapters: number, pages: number, opts: { hub?: boolean } = {}): void {
  const kz = join(project, 'KZ');
  mkdirSync(join(kz, 'chapters'), { recursive: true });
  for (let n = 1; n <= chapters; n++) {
    writeFileSync(join(kz, 'chapters', `第${n}章.md`), `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\n---\n\n# 第${n}章\n\n　　雪落在长夜城的屋檐上。\n`);
  }
  for (let i = 1; i <= pages; i++) {
    const a = ((i * 7) % pages) + 1;
    const b = ((i * 13) % pages) + 1;
    const folder = join(kz, 'entities', `g${Math.floor(i / 500)}`);
    mkdirSync(folder, { recursive: true });
    writeFileSync(
      join(folder, `人物${i}.md`),
      `---\ntype: ${KINDS[i % KINDS.length]}\ntitle: 人物${i}\naliases: [别名${i}]\n---\n\n# 人物${i}\n\n人物${i}与[[人物${a}]]相识，曾在北门见过[[人物${b}|旧友]]。\n\n## 关系\n- [[人物${a}]] — 盟友\n- [[人物${b}]] — 敌对\n`,
    );
  }
  if (opts.hub) {
    const lines = [...Array.from({ length: chapters }, (_, n) => `- [[第${n + 1}章]]`), ...Array.from({ length: pages }, (_, i) => `- [[人物${i + 1}]]`)];
    writeFileSync(join(kz, '总览.md'), `---\ntype: overview\ntitle: 总览\n---\n\n# 总览\n\n${lines.join('\n')}\n`);
  }
}
