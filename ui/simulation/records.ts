// The simulation's own in-memory records: what extraction gathers from the novel, the engine's
// blackboard and round plans, the event pool, director evaluations, branches and playback history.
// The records that reach files live with the files in the context floor's story-framework module.
import type { ForeshadowingTracker } from '../memory/foreshadowing';
import type { CognitionState } from '../memory/derived';
import type { CharacterCognitionView, DebugTrace, Rumor, SimulationAgent, SimulationAura, TimelineEvent } from '../context/story-framework';

export type {
  ActionType,
  AgentAction,
  AgentMemory,
  AgentSnapshot,
  DebugTrace,
  EventImpact,
  EventSummary,
  InterviewMessage,
  ResumePoint,
  Rumor,
  SavedInterview,
  SimEvent,
  SimulationAgent,
  SimulationState,
  StoryFramework,
  StoryNode,
  TimelineEvent,
  Visibility,
  SimulationMode,
  ActiveBinding,
  SimulationReport,
  SimulationResultRecord,
} from '../context/story-framework';

export interface ExtractedCharacter {
  id: string;
  name: string;
  profile: string;
  aura: SimulationAura | null;
  cognition: CharacterCognitionView | null;
  soul: string;
  skillContent: string;
}

export interface ChapterContent {
  chapterNumber: number;
  title: string;
  summary: string;
  content: string;
}

export interface ExtractionResult {
  characters: ExtractedCharacter[];
  chapterContents: ChapterContent[];
  memoryData: {
    characterStates: string;
    characterCognition: CognitionState | null;
    foreshadowingTracker: ForeshadowingTracker | null;
    timeline: string[];
    canonFacts: string;
    conflicts: string;
  };
  worldRules: string;
  powerSystem: string;
  foreshadowing: ForeshadowingTracker | null;
  timeline: string[];
  outlineContent: string;
  soulDoc: string;
}

export type Stage = 'setup' | 'rising' | 'climax' | 'resolution';
export const STAGES: readonly Stage[] = ['setup', 'rising', 'climax', 'resolution'];

export interface PooledEvent {
  id: string;
  text: string;
  stage: Stage;
}

export interface EventPool {
  byStage: Record<Stage, PooledEvent[]>;
  all: PooledEvent[];
}

export interface RoundTurn {
  agentId: string;
  agentName: string;
  round: number;
  nodeIndex: number;
  role: 'actor';
  reason: string;
}

export interface RoundPlan {
  round: number;
  nodeIndex: number;
  strategy: 'all-agents' | 'subset' | 'none';
  turns: RoundTurn[];
}

export interface Blackboard {
  allAgents: Map<string, SimulationAgent>;
  activeAgents: Map<string, SimulationAgent>;
  events: TimelineEvent[];
  publicEvents: TimelineEvent[];
  visibleEventsByAgent: Map<string, TimelineEvent[]>;
  rumors: Rumor[];
  visibleRumorsByAgent: Map<string, Rumor[]>;
  roundPlans: RoundPlan[];
}

export interface DirectorScores {
  tension: number;
  pace: number;
  characterUtilization: number;
  characterArc: number;
  infoDensity: number;
  emotionalResonance: number;
  logicConsistency: number;
}

export interface DirectorEvaluation {
  scores: DirectorScores;
  totalScore: number;
  highlights: string[];
  issues: string[];
  suggestion: string;
  shouldInjectEvent: boolean;
  injectEvent?: string;
}

export interface StoryDraft {
  branchId: string;
  frameworkId: string;
  chapters: Array<{ title: string; content: string; correspondingNode: number; rawContent: string }>;
  totalWords: number;
  createdAt: string;
}

export interface SimulationBranch {
  id: string;
  name: string;
  frameworkId: string;
  mode: string;
  createdAt: string;
  timelineEvents: TimelineEvent[];
  rumors: Rumor[];
  finalAgentSnapshots: Array<{ agentId: string; name: string; knownSecrets: string[]; sentiments: Array<[string, number]> }>;
  directorEvaluations: DirectorEvaluation[];
  score: BranchScore;
}

export interface BranchScore {
  overallScore: number;
  details: { avgDirectorScore: number; eventCount: number; characterDiversity: number; plotProgression: number };
}

export interface HistoryEntry {
  round: number;
  nodeIndex: number;
  nodeTitle: string;
  agentStates: Record<string, { name: string; sentiments: Array<[string, number]>; knownSecrets: string[]; observedEvents: string[] }>;
  eventCount: number;
  rumorCount: number;
}

export type { DebugTrace as SimDebugTrace };
