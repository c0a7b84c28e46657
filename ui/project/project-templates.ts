// Project templates: the two root documents and extra folders a new project starts with. The
// new-novel dialog applies `general` right after the project folder was created.
import { createDirectory, writeFile } from './fs';

export interface ProjectTemplate {
  id: string;
  name: string;
  description: string;
  icon: string;
  extraDirs: string[];
  schema: string;
  purpose: string;
}

const GENERAL_SCHEMA = `# Wiki Schema

## Page Types

| Type | Directory | Purpose |
|------|-----------|---------|
| entity | wiki/entities/ | Named things (people, tools, organizations, datasets) |
| concept | wiki/concepts/ | Ideas, techniques, phenomena, frameworks |
| source | wiki/sources/ | Papers, articles, talks, books, blog posts |
| query | wiki/queries/ | Open questions under active investigation |
| comparison | wiki/comparisons/ | Side-by-side analysis of related entities |
| synthesis | wiki/synthesis/ | Cross-cutting summaries and conclusions |
| overview | wiki/ | High-level project summary (one per project) |

## Naming Conventions

- Files: \`kebab-case.md\`
- Entities: match official name where possible (e.g., \`openai.md\`, \`gpt-4.md\`)
- Concepts: descriptive noun phrases (e.g., \`chain-of-thought.md\`)
- Sources: \`author-year-slug.md\` (e.g., \`wei-2022-cot.md\`)
- Queries: question as slug (e.g., \`does-scale-improve-reasoning.md\`)

## Frontmatter

All pages must include YAML frontmatter:

\`\`\`yaml
---
type: entity | concept | source | query | comparison | synthesis | overview
title: Human-readable title
tags: []
related: []
created: YYYY-MM-DD
updated: YYYY-MM-DD
---
\`\`\`

Source pages also include:
\`\`\`yaml
authors: []
year: YYYY
url: ""
venue: ""
\`\`\`

## Index Format

\`wiki/index.md\` lists all pages grouped by type. Each entry:
\`\`\`
- [[page-slug]] — one-line description
\`\`\`

## Log Format

\`wiki/log.md\` records activity in reverse chronological order:
\`\`\`
## YYYY-MM-DD

- Action taken / finding noted
\`\`\`

## Cross-referencing Rules

- Use \`[[page-slug]]\` syntax to link between wiki pages
- Every entity and concept should appear in \`wiki/index.md\`
- Queries link to the sources and concepts they draw on
- Synthesis pages cite all contributing sources via \`related:\`

## Contradiction Handling

When sources contradict each other:
1. Note the contradiction in the relevant concept or entity page
2. Create or update a query page to track the open question
3. Link both sources from the query page
4. Resolve in a synthesis page once sufficient evidence exists
`;

const GENERAL_PURPOSE = `# Project Purpose

## Goal

<!-- What are you trying to understand or build? -->

## Key Questions

<!-- List the primary questions driving this project -->

1.
2.
3.

## Scope

**In scope:**
-

**Out of scope:**
-

## Thesis

<!-- Your current working hypothesis or conclusion (update as the project progresses) -->

> TBD
`;

export const PROJECT_TEMPLATES: readonly ProjectTemplate[] = [
  {
    id: 'general',
    name: 'General',
    description: 'Minimal setup — a blank slate for any purpose',
    icon: '✍️',
    extraDirs: [],
    schema: GENERAL_SCHEMA,
    purpose: GENERAL_PURPOSE,
  },
];

export function getProjectTemplate(id: string): ProjectTemplate {
  const template = PROJECT_TEMPLATES.find((t) => t.id === id);
  if (!template) throw new Error(`Unknown template id: ${JSON.stringify(id)}`);
  return template;
}

/** Writes the template's documents over the seed files of a just-created project and adds its folders. */
export async function applyProjectTemplate(projectPath: string, template: ProjectTemplate): Promise<void> {
  await writeFile(`${projectPath}/schema.md`, template.schema);
  await writeFile(`${projectPath}/purpose.md`, template.purpose);
  for (const folder of template.extraDirs) await createDirectory(`${projectPath}/${folder}`);
}
