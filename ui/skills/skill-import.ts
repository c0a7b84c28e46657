// Reading a skill file the writer picked: a de-AI skill from JSON or from Markdown/plain text with
// an optional front-matter block, and the name a writing skill takes from its file name.
import type { DeAiSkill } from '../project/skills/de-ai-library';

export function lastPathSegment(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}

function baseName(path: string, extensions: RegExp): string {
  return lastPathSegment(path).replace(extensions, '');
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The imported de-AI skill, or null when the file holds none. */
export function parseImportedDeAiSkill(path: string, text: string, time: number = Date.now()): DeAiSkill | null {
  const base = { id: `project:${time}`, source: 'project' as const, createdAt: time, updatedAt: time };
  if (/\.json$/i.test(path)) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return null;
    }
    if (!isObject(parsed) || typeof parsed.name !== 'string' || !parsed.name.trim() || typeof parsed.content !== 'string' || !parsed.content.trim()) return null;
    return {
      ...base,
      name: parsed.name.trim(),
      content: parsed.content.trim(),
      description: typeof parsed.description === 'string' ? parsed.description.trim() : '',
      templateId: typeof parsed.templateId === 'string' ? parsed.templateId : 'custom',
    };
  }
  let name = '';
  let description = '';
  let body = text;
  const block = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text.replace(/^\uFEFF/, ''));
  if (block) {
    for (const line of block[1].split(/\r?\n/)) {
      const m = /^(name|description):(.*)$/.exec(line);
      if (m?.[1] === 'name') name = m[2].trim();
      if (m?.[1] === 'description') description = m[2].trim();
    }
    body = text.replace(/^\uFEFF/, '').slice(block[0].length);
  }
  const content = body.trim();
  if (!content) return null;
  return {
    ...base,
    name: name || baseName(path, /\.(json|md|txt)$/i) || '未命名去AI味 Skill',
    description,
    templateId: 'custom',
    content,
  };
}

/** A writing skill imported from Markdown or text is named after its file. */
export function writingSkillNameFromPath(path: string): string {
  return baseName(path, /\.(md|txt)$/i);
}
