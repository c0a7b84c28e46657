// The generated novels of the large-novel benchmarks: chapters of 2,500 characters (one long chapter
// when asked) and knowledge pages that link each other, written straight into a novel's folder.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export interface Shape {
  name: string;
  chapters: number;
  pages: number;
  /** One extra chapter of this many characters (0: none). */
  longChapter: number;
}

export const CHAPTER_CHARS = 2500;

const PARA = '雪落在长夜城的屋檐上，林渊推开门，看见了那盏灯。风从北边吹来，带着旧日的消息。';

export function body(chars: number, mark: string): string {
  const lines = [`\u3000\u3000${mark}`];
  let n = mark.length;
  while (n < chars) {
    lines.push(`\u3000\u3000${PARA}`);
    n += PARA.length;
  }
  return lines.join('\n');
}

export function writeNovel(project: string, shape: Shape): void {
  const kz = join(project, 'KZ');
  const chapters = join(kz, 'chapters');
  mkdirSync(chapters, { recursive: true });
  const chapter = (n: number, chars: number) =>
    `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\nchapter_status: draft\n---\n\n# 第${n}章\n\n${body(chars, `标记${n}号。`)}\n`;
  for (let n = 1; n <= shape.chapters; n++) writeFileSync(join(chapters, `第${n}章.md`), chapter(n, CHAPTER_CHARS));
  if (shape.longChapter) writeFileSync(join(chapters, `第${shape.chapters + 1}章.md`), chapter(shape.chapters + 1, shape.longChapter));
  const folders = ['entities', 'concepts', 'synthesis', 'sources'];
  for (const f of folders) mkdirSync(join(kz, f), { recursive: true });
  for (let i = 1; i <= shape.pages; i++) {
    const a = ((i * 7) % shape.pages) + 1;
    const b = ((i * 13) % shape.pages) + 1;
    const text = `---\ntype: entity\ntitle: 人物${i}\ntags: [人物]\naliases: [别名${i}]\n---\n\n# 人物${i}\n\n人物${i}与[[人物${a}]]相识，曾在北门见过[[人物${b}|旧友]]。\n\n## 关系\n- [[人物${a}]] — 盟友\n- [[人物${b}]] — 敌对\n`;
    writeFileSync(join(kz, folders[i % folders.length], `人物${i}.md`), text);
  }
}
