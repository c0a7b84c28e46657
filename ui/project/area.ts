// What a feature area hands the shell: its views and side panels (loaded on first use), the
// directory aside when it is the area that draws one, the services it offers other areas, and the
// steps it adds to the shell's start-up, project activation, project reset, leave guards and close.
// The order of those steps is the shell's: each phase has a fixed list of slots below, an area fills
// the slots its steps belong to, and the shell runs the slots in list order (areas in the order of
// the area list within one slot).
import type { ComponentType, LazyExoticComponent } from 'react';
import type { OpenProjectRecord } from './fs';
import type { WorkspaceServices } from './workspace-services';

export type LazyView<P = object> = LazyExoticComponent<ComponentType<P>> | ComponentType<P>;

/** What the shell gives the directory aside. */
export interface DirectoryProps {
  onUiTestCloseDirectory?: () => void;
  onUiTestRegisterCancel?: (cancel: (() => void) | null) => void;
}

/** The panes of the writing workspace that the chapter and outline views share; the chapter
 * assistant is also the chat beside the trash view; the outline header is drawn above the outline
 * workspace. */
export const WORKSPACE_PANES = ['chapterEditor', 'chapterAssistant', 'outlineEditor', 'outlineAssistant', 'outlineHeader'] as const;
export type WorkspacePane = (typeof WORKSPACE_PANES)[number];

/** Start-up steps that run inside the settings restore, after the novel mode and before the
 * revision-feedback window; awaited, a failure ends the restore like any other step's. */
export const STARTUP_SLOTS = ['loadMaxHistoryMessages'] as const;
export type StartupSlot = (typeof STARTUP_SLOTS)[number];

/** Awaited right after the reset, before the project becomes the open one. */
export const ACTIVATION_SLOTS = ['openContextCache'] as const;
export type ActivationSlot = (typeof ACTIVATION_SLOTS)[number];

/** Run after the workspace is restored, without holding up the activation, one after the other. */
export const BACKGROUND_SLOTS = [
  'restoreDedupQueue',
  'restoreForeshadowingQueue',
  'loadReviewItems',
  'loadChatHistory',
  'loadOutlineChatHistory',
  'loadFavoriteSkills',
] as const;
export type BackgroundSlot = (typeof BACKGROUND_SLOTS)[number];

/** Before the session is forgotten: the project's hubs go, then its stores are emptied. */
export const RESET_CLEAR_SLOTS = ['disposeContextHubs', 'clearStores'] as const;
export type ResetClearSlot = (typeof RESET_CLEAR_SLOTS)[number];

/** Stops of project-bound background work: their modules load together, then each stop runs
 * guarded, so one failure never keeps the next from running. */
export const RESET_STOP_SLOTS = [
  'stopScheduledImport',
  'pauseSourceIngest',
  'pauseDedup',
  'pauseForeshadowingCleanup',
  'clearGraphCache',
  'stopProjectFileSync',
] as const;
export type ResetStopSlot = (typeof RESET_STOP_SLOTS)[number];

export interface ProjectStepContext {
  /** False once another project has become the open one: later writes into the stores are skipped. */
  isOpen: () => boolean;
}

export interface BackgroundStep {
  run: (project: OpenProjectRecord, context: ProjectStepContext) => Promise<unknown> | unknown;
  /** Logged with the error when the step fails, e.g. "[startup] 加载聊天历史失败:". */
  failure: string;
}

export interface ResetStopStep {
  /** Named in the warning when the module does not load. */
  module: string;
  load: () => Promise<unknown>;
  /** Named in the warning when the stop fails, e.g. "dedup pauseQueue". */
  label: string;
  stop: (loaded: unknown) => Promise<unknown> | unknown;
}

/** A stop step whose module type follows from its loader. */
export function resetStop<M>(module: string, load: () => Promise<M>, label: string, stop: (loaded: M) => Promise<unknown> | unknown): ResetStopStep {
  return { module, load, label, stop: (loaded) => stop(loaded as M) };
}

export interface AreaRegistration {
  /** The folder name under ui/. */
  id: string;
  /** View id → the component that fills the work area for it. */
  views?: Readonly<Record<string, LazyView>>;
  /** View id → the panel the directory shows for it. */
  sidePanels?: Readonly<Record<string, LazyView>>;
  /** The writing workspace's panes this area fills. */
  workspacePanes?: Partial<Record<WorkspacePane, LazyView>>;
  /** The directory aside itself; one area draws it. */
  directory?: LazyView<DirectoryProps>;
  /** What this area offers the others (see workspace-services). */
  services?: WorkspaceServices;
  startup?: Partial<Record<StartupSlot, () => Promise<unknown> | unknown>>;
  /** Started when the page mounts; the answer stops it when the page goes. */
  whileMounted?: () => (() => void) | void;
  activation?: Partial<Record<ActivationSlot, (project: OpenProjectRecord) => Promise<unknown> | unknown>>;
  background?: Partial<Record<BackgroundSlot, BackgroundStep>>;
  resetClear?: Partial<Record<ResetClearSlot, () => void>>;
  resetStop?: Partial<Record<ResetStopSlot, ResetStopStep>>;
  /** View id → asked before the writer leaves that view, goes back to the bookshelf from it, or
   * closes the window; true lets the writer go. */
  leaveGuards?: Readonly<Record<string, () => boolean | Promise<boolean>>>;
  /** After the settings are flushed when the window closes, before it goes. */
  close?: (project: OpenProjectRecord | null) => Promise<unknown> | unknown;
}
