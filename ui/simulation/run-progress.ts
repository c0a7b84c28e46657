// The one progress bar of a simulation job. Each stage of the job owns a share of 0…100 in the
// order it runs, so the figure says how much of the whole job is done, and the bar never moves
// back when one stage hands over to the next (an extraction's own 100 % is not shown as the
// whole job's before the framework's 30 %, nor a finished run's 100 % before the report's 80 %).

/** Shares of a framework's generation: extraction, then the framework call (labels only). */
export const START_STAGES = { extraction: [0, 30], framework: [30, 30] } as const;

/** Shares of a run: the extraction only when the store holds none, then the nodes, then the report. */
export function runStages(extracting: boolean): { extraction: readonly [number, number]; simulation: readonly [number, number]; report: readonly [number, number] } {
  return extracting ? { extraction: [0, 20], simulation: [20, 80], report: [80, 80] } : { extraction: [0, 0], simulation: [0, 80], report: [80, 80] };
}

export class ProgressMeter {
  private shown = 0;

  constructor(private readonly show: (percent: number, label: string) => void) {}

  /** Shows a figure of the whole job; one below what is shown already keeps the bar where it is. */
  set(percent: number, label: string): void {
    const p = Number.isFinite(percent) ? Math.max(0, Math.min(100, Math.round(percent))) : this.shown;
    this.shown = Math.max(this.shown, p);
    this.show(this.shown, label);
  }

  /** A reporter for one stage: its own 0…100 fills the stage's share of the bar. */
  stage([from, to]: readonly [number, number]): (percent: number, label: string) => void {
    return (percent, label) => {
      const own = Number.isFinite(percent) ? Math.max(0, Math.min(100, percent)) : 0;
      this.set(from + ((to - from) * own) / 100, label);
    };
  }

  /** A stage that reports only labels: the bar stands at the stage's start. */
  labels([from]: readonly [number, number]): (label: string) => void {
    return (label) => this.set(from, label);
  }
}
