// Playing a run back round by round. The history holds one entry per round, taken when the round
// began: who was on stage and what each of them had seen and felt by then. A position in the
// history shows the run as it stood at that moment; −1 is the run as it is now.
import { useEffect } from 'react';
import type { HistoryEntry, TimelineEvent } from './records';
import { useSimulationStore } from './simulation-store';

/** One step at speed 1; at speed 2 a step takes half as long. */
export const PLAYBACK_STEP_MS = 1500;
export const PLAYBACK_SPEEDS = [0.5, 1, 2, 4] as const;

type Placed = Pick<TimelineEvent, 'nodeIndex' | 'round'>;

/** Whether something of (node, round) had happened when the entry's round began. */
export const happenedBefore = (item: Placed, entry: Pick<HistoryEntry, 'nodeIndex' | 'round'>) =>
  item.nodeIndex < entry.nodeIndex || (item.nodeIndex === entry.nodeIndex && item.round < entry.round);

/** The events and rumours as they stood at a history position (all of them when live or out of range). */
export function runAtPosition<E extends Placed, R extends Placed>(history: readonly HistoryEntry[], index: number, events: readonly E[], rumors: readonly R[]): { events: readonly E[]; rumors: readonly R[]; entry: HistoryEntry | null } {
  const entry = index >= 0 ? (history[index] ?? null) : null;
  if (!entry) return { events, rumors, entry: null };
  return { events: events.filter((e) => happenedBefore(e, entry)), rumors: rumors.filter((r) => happenedBefore(r, entry)), entry };
}

/** The position after `index` while playing: live (−1) after the last entry ends the playback. */
export function nextPosition(index: number, length: number): number {
  if (length === 0) return -1;
  const next = index < 0 ? 0 : index + 1;
  return next >= length ? -1 : next;
}

/** The position one step back: from live the last entry, never before the first. */
export function previousPosition(index: number, length: number): number {
  if (length === 0) return -1;
  if (index < 0) return length - 1;
  return Math.max(0, index - 1);
}

export const stepDelay = (speed: number) => PLAYBACK_STEP_MS / (speed > 0 ? speed : 1);

/** Starts playing from the beginning when live, else from where it stands. */
export function startPlayback(): void {
  const s = useSimulationStore.getState();
  if (s.history.length === 0) return;
  if (s.isPlaying) {
    s.togglePlayback();
    return;
  }
  // setHistoryIndex stops a playback, so the start position and the play flag are set together.
  useSimulationStore.setState({ historyIndex: s.historyIndex < 0 ? 0 : s.historyIndex, isPlaying: true });
}

/** Moves a running playback one step each `stepDelay`; reaching the end returns to the live run. */
export function usePlaybackTimer(): void {
  const playing = useSimulationStore((s) => s.isPlaying);
  const index = useSimulationStore((s) => s.historyIndex);
  const speed = useSimulationStore((s) => s.playbackSpeed);
  const length = useSimulationStore((s) => s.history.length);
  useEffect(() => {
    if (!playing) return;
    const timer = setTimeout(() => {
      const next = nextPosition(index, length);
      useSimulationStore.setState(next < 0 ? { historyIndex: -1, isPlaying: false } : { historyIndex: next });
    }, stepDelay(speed));
    return () => clearTimeout(timer);
  }, [playing, index, speed, length]);
  // Leaving the panel ends the playback; the position stays.
  useEffect(
    () => () => {
      if (useSimulationStore.getState().isPlaying) useSimulationStore.setState({ isPlaying: false });
    },
    [],
  );
}

