// Where the review reaches the context engine: the novel's context pack for a review task, its
// prompt text within a context size, and the revision feedback a finished review leaves for the
// chapter. Tests answer null for a review without novel context.
import { buildContextPack, contextPackToPrompt, type ContextPack } from '../context/context-pack';
import { feedbackFromReviewIssues, recordChapterRevisionFeedback } from '../context/revision-feedback';

export interface ReviewContextLink {
  build: (projectPath: string, task: string, chapterNumber: number | undefined) => Promise<unknown>;
  toPrompt: (pack: unknown, maxContextSize: number) => string;
  recordFeedback: (projectPath: string, chapterNumber: number, issues: Array<{ severity: string; message: string; suggestion: string }>) => Promise<void>;
}

const engineLink: ReviewContextLink = {
  build: (projectPath, task, chapterNumber) => buildContextPack(projectPath, task, chapterNumber),
  toPrompt: (pack, maxContextSize) => contextPackToPrompt(pack as ContextPack, 0, { maxContextSize }),
  recordFeedback: (projectPath, chapterNumber, issues) => recordChapterRevisionFeedback(projectPath, chapterNumber, 'review', feedbackFromReviewIssues(issues)),
};

export function reviewContextLink(): ReviewContextLink | null {
  return engineLink;
}
