// A finished reply's answer as Markdown, with the file-edit card when the answer carries edits:
// applying writes them into the open project (confined by the edit rules) and refreshes its tree.
// Each chat records on its own message that the edits were applied or dismissed.
import { useMemo } from 'react';
import { refreshProjectState } from '../project/file-tree-refresh';
import { useWikiStore } from '../project/wiki-store';
import { ChatMarkdown, type CodeBlockView } from './ChatMarkdown';
import { applyFileEdits, parseAgentResponse, type FileEdit } from './file-edits';
import { FileEditCard } from './FileEditCard';

type EditResults = Awaited<ReturnType<typeof applyFileEdits>>;

export interface AnswerWithEditsProps {
  answer: string;
  applied: boolean;
  ignored: boolean;
  onApplied: (results: EditResults) => void;
  onIgnore: () => void;
  codeBlock?: CodeBlockView;
}

export function AnswerWithEdits({ answer, applied, ignored, onApplied, onIgnore, codeBlock }: AnswerWithEditsProps) {
  const project = useWikiStore((s) => s.project);
  const parsed = useMemo(() => parseAgentResponse(answer), [answer]);
  const apply = async (edits: FileEdit[]) => {
    if (!project) return [];
    const results = await applyFileEdits(project.path, edits);
    onApplied(results);
    await refreshProjectState(project.path);
    return results;
  };
  return (
    <>
      {parsed.textContent && <ChatMarkdown text={parsed.textContent} codeBlock={codeBlock} />}
      {parsed.hasEdits && project && !ignored && <FileEditCard edits={parsed.edits} alreadyApplied={applied} apply={apply} onIgnoreAll={onIgnore} />}
    </>
  );
}
