// Scheduled imports are no longer started; leaving a project only makes sure none is left running.
let generation = 0;
let interval: ReturnType<typeof setInterval> | null = null;

export function scheduledImportGeneration(): number {
  return generation;
}

export function stopScheduledImport(): void {
  generation += 1;
  if (interval !== null) {
    clearInterval(interval);
    interval = null;
  }
}
