// Where the review reaches the context engine: the novel's context pack for a review task, its
// prompt text within a context size, and the revision feedback a finished review leaves for the
// chapter. Answers null while no context engine is installed in the page.
export interface ReviewContextLink {
  build: (projectPath: string, task: string, chapterNumber: number | undefined) => Promise<unknown>;
  toPrompt: (pack: unknown, maxContextSize: number) => string;
  recordFeedback: (projectPath: string, chapterNumber: number, issues: Array<{ severity: string; message: string; suggestion: string }>) => Promise<void>;
}

export function reviewContextLink(): ReviewContextLink | null {
  return null;
}
