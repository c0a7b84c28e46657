// Writes the documents of the built-in character auras under <resource folder>/skills/soulskill,
// from the same table the page uses. Run by the build: node tools/build_aura_documents.mjs <folder>
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { runnerImport } from 'vite';

const target = process.argv[2];
if (!target) {
  console.error('用法：node tools/build_aura_documents.mjs <资源文件夹>');
  process.exit(2);
}
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { module } = await runnerImport(path.join(root, 'ui/project/auras/builtin-documents.ts'), { root, configFile: false, logLevel: 'error' });
let count = 0;
for (const [rel, text] of module.builtInAuraDocuments()) {
  const file = path.join(target, rel);
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, text, 'utf8');
  count += 1;
}
console.log(`已写入 ${count} 份内置角色灵魂文档到 ${path.join(target, 'skills/soulskill')}`);
