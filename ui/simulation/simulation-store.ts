// The story simulation's one store: the settings of the next run, the screen the view is on, the
// framework, report and draft shown, the live run (events, agents, rumours, traces), saved results
// and interviews, branches and the playback history. Nothing of it is written to disk; what must
// outlast the session goes to the files under ".kavi/simulations".
import { create } from 'zustand';
import type {
  ActiveBinding,
  DebugTrace,
  EventPool,
  ExtractionResult,
  HistoryEntry,
  InterviewMessage,
  Rumor,
  SavedInterview,
  SimulationAgent,
  SimulationBranch,
  SimulationMode,
  SimulationReport,
  SimulationResultRecord,
  StoryDraft,
  StoryFramework,
  TimelineEvent,
  BranchScore,
  DirectorEvaluation,
} from './records';
import { defaultSimContext, randomBase36, type SimContext } from './sim-context';

export type SimulationPhase =
  | 'idle'
  | 'configuring'
  | 'extracting'
  | 'framework-generating'
  | 'framework-confirming'
  | 'simulating'
  | 'report-generating'
  | 'report-viewing'
  | 'draft-generating'
  | 'draft-viewing';

export interface ParkedRun {
  phase: SimulationPhase;
  timelineEvents: TimelineEvent[];
  debugTraces: DebugTrace[];
  currentRumors: Rumor[];
  currentAgents: Map<string, SimulationAgent>;
  progress: number;
  progressLabel: string;
}

export const MAX_BRANCHES = 10;
const MAX_COMPARE = 3;
const PARKABLE: readonly SimulationPhase[] = ['simulating', 'report-viewing', 'report-generating', 'draft-viewing', 'draft-generating'];

interface SimulationData {
  phase: SimulationPhase;
  mode: SimulationMode;
  userIdea: string;
  targetWords: number;
  sourceChapters: number;
  simulationRounds: number;
  extractionResult: ExtractionResult | null;
  currentFramework: StoryFramework | null;
  currentReport: SimulationReport | null;
  currentDraft: StoryDraft | null;
  frameworks: StoryFramework[];
  selectedFrameworkId: string | null;
  binding: ActiveBinding | null;
  error: string | null;
  /** The banner's error came from the interview chat: it belongs to the report screens only. */
  errorOfInterview: boolean;
  infoMessage: string | null;
  progress: number;
  progressLabel: string;
  timelineEvents: TimelineEvent[];
  debugTraces: DebugTrace[];
  activeChatAgent: { id: string; name: string } | null;
  agentChatMessages: InterviewMessage[];
  listRefreshKey: number;
  savedResults: SimulationResultRecord[];
  selectedResultId: string | null;
  showInterviewHistory: boolean;
  savedInterviews: SavedInterview[];
  viewingInterview: SavedInterview | null;
  compareWithResultId: string | null;
  continuingInterviewId: string | null;
  dynamicEventPool: EventPool | string[];
  usedEventIndices: Set<number>;
  directorEnabled: boolean;
  currentRumors: Rumor[];
  currentAgents: Map<string, SimulationAgent>;
  branches: SimulationBranch[];
  activeBranchId: string | null;
  compareBranchIds: string[];
  isCompareMode: boolean;
  interruptedSimStates: Record<string, ParkedRun>;
  history: HistoryEntry[];
  historyIndex: number;
  isPlaying: boolean;
  playbackSpeed: number;
}

type Setter<K extends keyof SimulationData> = (value: SimulationData[K]) => void;

export interface SimulationStore extends SimulationData {
  setPhase: Setter<'phase'>;
  setMode: Setter<'mode'>;
  setUserIdea: Setter<'userIdea'>;
  setTargetWords: Setter<'targetWords'>;
  setSourceChapters: Setter<'sourceChapters'>;
  setSimulationRounds: Setter<'simulationRounds'>;
  setExtractionResult: Setter<'extractionResult'>;
  setCurrentFramework: Setter<'currentFramework'>;
  setCurrentReport: Setter<'currentReport'>;
  setCurrentDraft: Setter<'currentDraft'>;
  setFrameworks: Setter<'frameworks'>;
  setSelectedFrameworkId: Setter<'selectedFrameworkId'>;
  setBinding: Setter<'binding'>;
  setError: Setter<'error'>;
  /** An error of the interview chat: shown like any other, gone when the report screens are left. */
  setInterviewError: (text: string) => void;
  setInfoMessage: Setter<'infoMessage'>;
  setTimelineEvents: Setter<'timelineEvents'>;
  setDebugTraces: Setter<'debugTraces'>;
  setActiveChatAgent: Setter<'activeChatAgent'>;
  setSavedResults: Setter<'savedResults'>;
  setSelectedResultId: Setter<'selectedResultId'>;
  setShowInterviewHistory: Setter<'showInterviewHistory'>;
  setSavedInterviews: Setter<'savedInterviews'>;
  setViewingInterview: Setter<'viewingInterview'>;
  setCompareWithResultId: Setter<'compareWithResultId'>;
  setContinuingInterviewId: Setter<'continuingInterviewId'>;
  setAgentChatMessages: Setter<'agentChatMessages'>;
  setDynamicEventPool: Setter<'dynamicEventPool'>;
  setDirectorEnabled: Setter<'directorEnabled'>;
  setCurrentRumors: Setter<'currentRumors'>;
  setCurrentAgents: Setter<'currentAgents'>;
  setPlaybackSpeed: Setter<'playbackSpeed'>;
  setProgress: (progress: number, label: string) => void;
  addTimelineEvent: (event: TimelineEvent) => void;
  addDebugTrace: (trace: DebugTrace) => void;
  addAgentChatMessage: (message: InterviewMessage) => void;
  addHistoryEntry: (entry: HistoryEntry) => void;
  clearAgentChat: () => void;
  bumpListRefresh: () => void;
  clearHistory: () => void;
  setHistoryIndex: (index: number) => void;
  togglePlayback: () => void;
  saveCurrentAsBranch: (name: string) => void;
  deleteBranch: (id: string) => void;
  renameBranch: (id: string, name: string) => void;
  switchToBranch: (id: string) => void;
  clearBranches: () => void;
  setCompareMode: (on: boolean) => void;
  toggleCompareBranch: (id: string) => void;
  clearCompareSelection: () => void;
  saveInterruptedState: () => void;
  restoreInterruptedState: (frameworkId?: string) => void;
  getDisplayAgents: () => Map<string, SimulationAgent>;
  reset: () => void;
  initWithPreset: (preset: { intent: string; userInput: string; hasFramework: boolean }) => void;
}

/** The screens where the interview chat is shown. */
const INTERVIEW_PHASES: ReadonlySet<SimulationPhase> = new Set(['report-viewing', 'draft-viewing']);

export function initialSimulationData(): SimulationData {
  return {
    phase: 'idle',
    mode: 'event-driven',
    userIdea: '',
    targetWords: 10000,
    sourceChapters: 10,
    simulationRounds: 0,
    extractionResult: null,
    currentFramework: null,
    currentReport: null,
    currentDraft: null,
    frameworks: [],
    selectedFrameworkId: null,
    binding: null,
    error: null,
    errorOfInterview: false,
    infoMessage: null,
    progress: 0,
    progressLabel: '',
    timelineEvents: [],
    debugTraces: [],
    activeChatAgent: null,
    agentChatMessages: [],
    listRefreshKey: 0,
    savedResults: [],
    selectedResultId: null,
    showInterviewHistory: false,
    savedInterviews: [],
    viewingInterview: null,
    compareWithResultId: null,
    continuingInterviewId: null,
    dynamicEventPool: [],
    usedEventIndices: new Set(),
    directorEnabled: false,
    currentRumors: [],
    currentAgents: new Map(),
    branches: [],
    activeBranchId: null,
    compareBranchIds: [],
    isCompareMode: false,
    interruptedSimStates: {},
    history: [],
    historyIndex: -1,
    isPlaying: false,
    playbackSpeed: 1,
  };
}

const round = (v: number, digits: number) => Math.round(v * 10 ** digits) / 10 ** digits;

export function computeBranchScore(
  evaluations: readonly Pick<DirectorEvaluation, 'totalScore'>[],
  eventCount: number,
  agentCount: number,
  maxInvolved: number,
  plotProgression = 0.6,
): BranchScore {
  const average = evaluations.length > 0 ? evaluations.reduce((s, e) => s + e.totalScore, 0) / evaluations.length : 3;
  const eventPart = Math.min(5, eventCount / 4) * 0.2;
  const diversity = agentCount / Math.max(1, maxInvolved);
  const diversityPart = diversity * 5 * 0.15;
  const progressionPart = plotProgression * 5 * 0.15;
  return {
    overallScore: round(average * 0.5 + eventPart + diversityPart + progressionPart, 1),
    details: { avgDirectorScore: round(average, 1), eventCount, characterDiversity: round(diversity, 2), plotProgression: round(plotProgression, 2) },
  };
}

let storeContext: SimContext = defaultSimContext();

/** Tests fix the chance and clock behind branch ids. */
export function setSimulationStoreContext(ctx: SimContext): void {
  storeContext = ctx;
}

const RESET_FIELDS: readonly (keyof SimulationData)[] = [
  'extractionResult', 'currentFramework', 'currentReport', 'currentDraft', 'error', 'errorOfInterview', 'progress', 'progressLabel', 'timelineEvents', 'debugTraces',
  'activeChatAgent', 'agentChatMessages', 'savedResults', 'selectedResultId', 'showInterviewHistory', 'savedInterviews', 'viewingInterview',
  'compareWithResultId', 'continuingInterviewId', 'dynamicEventPool', 'usedEventIndices', 'directorEnabled', 'currentRumors', 'currentAgents',
  'branches', 'activeBranchId', 'compareBranchIds', 'isCompareMode', 'history', 'historyIndex', 'isPlaying', 'playbackSpeed',
];

function emptyAgent(id: string, name: string): SimulationAgent {
  return {
    characterId: id,
    name,
    profile: '',
    aura: null,
    cognition: null,
    soul: '',
    currentGoal: '',
    emotionalState: '',
    knownFacts: new Set(),
    relationships: new Map(),
    powerLevel: '',
    memory: { observedEvents: [], knownSecrets: new Set(), sentiments: new Map(), recentDecisions: [], rumorCredibility: 0.5 },
    knowledgeScope: [],
    personality: [],
    speakingStyle: '',
  };
}

export const useSimulationStore = create<SimulationStore>()((set, get) => {
  const setter =
    <K extends keyof SimulationData>(key: K): Setter<K> =>
    (value) =>
      set({ [key]: value } as unknown as Partial<SimulationStore>);
  return {
    ...initialSimulationData(),
    // A character's interview error would otherwise follow the writer to the framework editor
    // or the form, where no interview is open to explain it.
    setPhase: (phase) => set((s) => (s.errorOfInterview && !INTERVIEW_PHASES.has(phase) ? { phase, error: null, errorOfInterview: false } : { phase })),
    setMode: setter('mode'),
    setUserIdea: setter('userIdea'),
    setTargetWords: setter('targetWords'),
    setSourceChapters: setter('sourceChapters'),
    setSimulationRounds: setter('simulationRounds'),
    setExtractionResult: setter('extractionResult'),
    setCurrentFramework: setter('currentFramework'),
    setCurrentReport: setter('currentReport'),
    setCurrentDraft: setter('currentDraft'),
    setFrameworks: setter('frameworks'),
    setSelectedFrameworkId: setter('selectedFrameworkId'),
    setBinding: setter('binding'),
    setError: (error) => set({ error, errorOfInterview: false }),
    setInterviewError: (error) => set({ error, errorOfInterview: true }),
    setInfoMessage: setter('infoMessage'),
    setTimelineEvents: setter('timelineEvents'),
    setDebugTraces: setter('debugTraces'),
    setActiveChatAgent: setter('activeChatAgent'),
    setSavedResults: setter('savedResults'),
    setSelectedResultId: setter('selectedResultId'),
    setShowInterviewHistory: setter('showInterviewHistory'),
    setSavedInterviews: setter('savedInterviews'),
    setViewingInterview: setter('viewingInterview'),
    setCompareWithResultId: setter('compareWithResultId'),
    setContinuingInterviewId: setter('continuingInterviewId'),
    setAgentChatMessages: setter('agentChatMessages'),
    setDynamicEventPool: setter('dynamicEventPool'),
    setDirectorEnabled: setter('directorEnabled'),
    setCurrentRumors: setter('currentRumors'),
    setCurrentAgents: setter('currentAgents'),
    setPlaybackSpeed: setter('playbackSpeed'),
    setProgress: (progress, progressLabel) => set({ progress, progressLabel }),
    addTimelineEvent: (event) => set((s) => ({ timelineEvents: [...s.timelineEvents, event] })),
    addDebugTrace: (trace) => set((s) => ({ debugTraces: [...s.debugTraces, trace] })),
    addAgentChatMessage: (message) => set((s) => ({ agentChatMessages: [...s.agentChatMessages, message] })),
    addHistoryEntry: (entry) => set((s) => ({ history: [...s.history, entry] })),
    clearAgentChat: () => set((s) => ({ agentChatMessages: [], activeChatAgent: null, ...(s.errorOfInterview ? { error: null, errorOfInterview: false } : {}) })),
    bumpListRefresh: () => set((s) => ({ listRefreshKey: s.listRefreshKey + 1 })),
    clearHistory: () => set({ history: [], historyIndex: -1, isPlaying: false }),
    setHistoryIndex: (historyIndex) => set({ historyIndex, isPlaying: false }),
    togglePlayback: () => set((s) => ({ isPlaying: !s.isPlaying })),

    saveCurrentAsBranch: (name) => {
      const s = get();
      if (s.branches.length >= MAX_BRANCHES || !s.currentFramework) return;
      const agents = [...s.currentAgents.values()];
      const maxInvolved = Math.max(agents.length, ...s.currentFramework.nodes.map((n) => n.involvedCharacters.length));
      const ms = Math.trunc(storeContext.now());
      const branch: SimulationBranch = {
        id: `branch_${ms}_${randomBase36(storeContext, 6)}`,
        name,
        frameworkId: s.currentFramework.id,
        mode: s.mode,
        createdAt: new Date(ms).toISOString(),
        timelineEvents: [...s.timelineEvents],
        rumors: [...s.currentRumors],
        finalAgentSnapshots: [...s.currentAgents.entries()].map(([agentId, a]) => ({
          agentId,
          name: a.name,
          knownSecrets: [...a.memory.knownSecrets],
          sentiments: [...a.memory.sentiments.entries()],
        })),
        directorEvaluations: [],
        score: computeBranchScore([], s.timelineEvents.length, agents.length, maxInvolved),
      };
      set({ branches: [...s.branches, branch] });
    },
    deleteBranch: (id) =>
      set((s) => ({
        branches: s.branches.filter((b) => b.id !== id),
        activeBranchId: s.activeBranchId === id ? null : s.activeBranchId,
        compareBranchIds: s.compareBranchIds.filter((b) => b !== id),
      })),
    renameBranch: (id, name) => set((s) => ({ branches: s.branches.map((b) => (b.id === id ? { ...b, name } : b)) })),
    switchToBranch: (id) => {
      const branch = get().branches.find((b) => b.id === id);
      if (branch) set({ timelineEvents: [...branch.timelineEvents], currentRumors: [...branch.rumors], activeBranchId: id });
    },
    clearBranches: () => set({ branches: [], activeBranchId: null, compareBranchIds: [], isCompareMode: false }),
    setCompareMode: (on) => {
      if (!on) return set({ isCompareMode: false });
      const n = get().compareBranchIds.length;
      if (n >= 2 && n <= MAX_COMPARE) set({ isCompareMode: true });
    },
    toggleCompareBranch: (id) =>
      set((s) => {
        if (s.compareBranchIds.includes(id)) return { compareBranchIds: s.compareBranchIds.filter((b) => b !== id) };
        if (s.compareBranchIds.length >= MAX_COMPARE) return {};
        return { compareBranchIds: [...s.compareBranchIds, id] };
      }),
    clearCompareSelection: () => set({ compareBranchIds: [], isCompareMode: false }),

    saveInterruptedState: () => {
      const s = get();
      if (!PARKABLE.includes(s.phase) || !s.currentFramework) return;
      const parked: ParkedRun = {
        phase: s.phase,
        timelineEvents: [...s.timelineEvents],
        debugTraces: [...s.debugTraces],
        currentRumors: [...s.currentRumors],
        currentAgents: new Map(s.currentAgents),
        progress: s.progress,
        progressLabel: s.progressLabel,
      };
      set({ interruptedSimStates: { ...s.interruptedSimStates, [s.currentFramework.id]: parked } });
    },
    restoreInterruptedState: (frameworkId) => {
      const s = get();
      const id = frameworkId ?? s.currentFramework?.id;
      if (!id) return;
      const parked = s.interruptedSimStates[id];
      if (!parked) return;
      const rest = { ...s.interruptedSimStates };
      delete rest[id];
      set({ ...parked, interruptedSimStates: rest });
    },
    getDisplayAgents: () => {
      const s = get();
      if (s.historyIndex === -1) return s.currentAgents;
      const entry = s.history[s.historyIndex];
      const out = new Map<string, SimulationAgent>();
      if (!entry) return out;
      for (const [id, st] of Object.entries(entry.agentStates)) {
        const agent = emptyAgent(id, st.name);
        agent.memory.observedEvents = [...st.observedEvents];
        agent.memory.knownSecrets = new Set(st.knownSecrets);
        agent.memory.sentiments = new Map(st.sentiments);
        out.set(id, agent);
      }
      return out;
    },
    reset: () => {
      const initial = initialSimulationData();
      const patch: Partial<SimulationData> = { phase: 'idle' };
      for (const key of RESET_FIELDS) (patch as Record<string, unknown>)[key] = initial[key];
      set(patch);
    },
    initWithPreset: ({ intent, userInput, hasFramework }) => {
      let phase: SimulationPhase = 'configuring';
      // With a bound framework the writer lands in the framework editor; the view makes the bound
      // framework current and the run starts from there, as every run does.
      if (intent === 'multi_agent_simulate' && hasFramework) phase = 'framework-confirming';
      else if (intent === 'character_interview' && hasFramework && get().savedResults.length > 0) phase = 'report-viewing';
      set({ userIdea: userInput, phase });
    },
  };
});
