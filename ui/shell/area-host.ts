// The shell's side of the areas: installing their views, side panels and services, and running
// the steps they add to each phase in the slot order the area registration fixes. The workspace's
// own steps run first in every slot.
import {
  ACTIVATION_SLOTS,
  BACKGROUND_SLOTS,
  RESET_CLEAR_SLOTS,
  RESET_STOP_SLOTS,
  STARTUP_SLOTS,
  type AreaRegistration,
  type DirectoryProps,
  type LazyView,
  type ProjectStepContext,
  type ResetStopStep,
  type WorkspacePane,
} from '../project/area';
import { backgroundTask } from '../lib/background-task';
import type { OpenProjectRecord } from '../project/fs';
import { clearSidePanels, registerSidePanel } from '../project/side-panels';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { workspaceSteps } from '../project/workspace-steps';
import { AREAS } from './areas';
import { applySkinToHtml, currentSkin } from './document-skin';
import { openExternalUrl } from './external-url';
import { TitleWithHelp } from './help-links';
import { toast, withdrawToasts } from './toast';
import { clearViews, registerView } from './views';

let installed: readonly AreaRegistration[] = [];

/** Makes the given areas the page's areas; whatever an earlier call installed is forgotten. */
export function installAreas(areas: readonly AreaRegistration[] = AREAS): void {
  installed = areas;
  clearViews();
  clearSidePanels();
  resetWorkspaceServices();
  // The shell's own entries: areas raise their notices, open outside addresses and dress previews
  // in the skin through them.
  registerWorkspaceServices({
    notify: (kind, message, options) => toast[kind](message, options),
    withdrawNotices: withdrawToasts,
    openExternalUrl,
    applyDocumentSkin: (html) => applySkinToHtml(html, currentSkin()),
    TitleWithHelp,
  });
  for (const area of areas) {
    for (const [id, view] of Object.entries(area.views ?? {})) registerView(id, view);
    for (const [id, panel] of Object.entries(area.sidePanels ?? {})) registerSidePanel(id, panel);
    if (area.services) registerWorkspaceServices(area.services);
  }
}

export function installedAreas(): readonly AreaRegistration[] {
  return installed;
}

function withWorkspace(): readonly AreaRegistration[] {
  return [workspaceSteps, ...installed];
}

export function directoryComponent(): LazyView<DirectoryProps> | undefined {
  return installed.find((a) => a.directory)?.directory;
}

export function workspacePane(pane: WorkspacePane): LazyView | undefined {
  return installed.find((a) => a.workspacePanes?.[pane])?.workspacePanes?.[pane];
}

export async function runStartupSteps(): Promise<void> {
  for (const slot of STARTUP_SLOTS) for (const area of withWorkspace()) await area.startup?.[slot]?.();
}

/** Starts every area's page-long work; the answer stops it all. */
export function startMountedWork(): () => void {
  const stops: Array<() => void> = [];
  for (const area of withWorkspace()) {
    const stop = area.whileMounted?.();
    if (stop) stops.push(stop);
  }
  return () => stops.forEach((stop) => stop());
}

export async function runActivationSteps(project: OpenProjectRecord): Promise<void> {
  for (const slot of ACTIVATION_SLOTS) for (const area of withWorkspace()) await area.activation?.[slot]?.(project);
}

/**
 * One step after the other, each once the page has nothing else waiting: they come in the second
 * after a novel opens, when the writer's first clicks do, and a click's view goes first. A failure
 * is logged with the step's own text and the next runs.
 */
export async function runBackgroundSteps(project: OpenProjectRecord, context: ProjectStepContext): Promise<void> {
  for (const slot of BACKGROUND_SLOTS) {
    for (const area of withWorkspace()) {
      const step = area.background?.[slot];
      if (!step || !context.isOpen()) continue;
      await backgroundTask();
      if (!context.isOpen()) continue;
      try {
        await step.run(project, context);
      } catch (err) {
        console.error(step.failure, err);
      }
    }
  }
}

export function runResetClearSteps(): void {
  for (const slot of RESET_CLEAR_SLOTS) for (const area of withWorkspace()) area.resetClear?.[slot]?.();
}

export function resetStopSteps(): ResetStopStep[] {
  const steps: ResetStopStep[] = [];
  for (const slot of RESET_STOP_SLOTS) {
    for (const area of withWorkspace()) {
      const step = area.resetStop?.[slot];
      if (step) steps.push(step);
    }
  }
  return steps;
}

/** Every guard the areas set on leaving `view` must agree, asked one after the other. */
export async function confirmLeaveView(view: string): Promise<boolean> {
  for (const area of installed) {
    const guard = area.leaveGuards?.[view];
    if (guard && !(await guard())) return false;
  }
  return true;
}

export function hasLeaveGuard(view: string): boolean {
  return installed.some((a) => !!a.leaveGuards?.[view]);
}

/** Closing the window asks every guard, whichever view is showing. */
export async function confirmLeaveAll(): Promise<boolean> {
  for (const area of installed) {
    for (const guard of Object.values(area.leaveGuards ?? {})) if (!(await guard())) return false;
  }
  return true;
}

/** Each area's saves at close; one failing never keeps the others from saving. */
export async function runCloseSteps(project: OpenProjectRecord | null): Promise<void> {
  for (const area of withWorkspace()) {
    try {
      await area.close?.(project);
    } catch (err) {
      console.error(`[close] ${area.id}:`, err);
    }
  }
}
