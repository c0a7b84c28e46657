// The chapter workflow as the writing chat uses it: the workflow itself, its shape for the agent's
// `run_chapter_workflow` tool, the golden-three block of the chat's novel context and the draft
// checks that run after a chapter reply.
import type { RunDeepChapterGeneration } from '../../agent/tool-options';
import { workspaceServices } from '../../project/workspace-services';
import { runDeepChapterGeneration, type DeepChapterDeps } from './workflow';

export { runDeepChapterGeneration, workflowModeOf, type DeepChapterDeps, type DeepChapterResult } from './workflow';
export { ShortModelOutputError, type ActivityEntry, type WorkflowEvent, type DeepChapterInput } from './workflow-events';
export { analyzePreviousChapters } from './previous-chapters';
export { collectWritingEntityWebSearch, isLocalEntityMiss, listEntityNames } from './entity-search';
export { chapterLengthTargets, detectGoldenThreeChapters, goldenThreeChapterConstraints, goldenThreeBlock } from './prompts';

/**
 * The workflow in the form the agent's tool set calls it: stage events become the tool's stage
 * events and activity entries pass through. `deps` supplies what another area provides (the
 * chapter review) as the services table offers it at the time of the call.
 */
export function chapterWorkflowForAgent(deps: () => DeepChapterDeps = () => ({ reviewChapter: workspaceServices().reviewChapter })): RunDeepChapterGeneration {
  return async (request, signal, callbacks) => {
    const result = await runDeepChapterGeneration(
      request,
      {
        onWorkflowEvent: (e) =>
          callbacks.onStage?.({ stage: e.name, status: e.type, title: e.title, ...(e.detail ? { detail: e.detail } : {}), ...(e.result !== undefined ? { result: e.result } : {}), params: e.params }),
        onActivityEvent: (entry) => callbacks.onActivity?.({ ...entry }),
      },
      deps(),
      signal,
    );
    return {
      finalContent: result.finalContent,
      revised: result.revised,
      taskBrief: result.taskBrief,
      report: result.executionReport,
      compliance: result.planCompliance,
    };
  };
}
