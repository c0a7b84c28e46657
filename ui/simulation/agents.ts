// Agents built from the extracted characters: who takes part, what each knows and wants, its
// personality keywords and speaking style, and copies that keep a run's agents apart from the
// records they came from.
import type { ExtractedCharacter, ExtractionResult, SimulationAgent, StoryFramework } from './records';

const SPLIT = /[。；，、,;.\n]+/;
const pieces = (text: string | undefined) => (text ?? '').split(SPLIT).map((s) => s.trim()).filter(Boolean);

export function personalityOf(soul: string, aura: ExtractedCharacter['aura']): string[] {
  const out: string[] = [];
  for (const p of pieces(soul).filter((p) => p.length <= 12).slice(0, 5)) if (!out.includes(p)) out.push(p);
  for (const field of ['styleDescription', 'behaviorRules', 'mentalModel'] as const) {
    const value = aura?.[field];
    const short = pieces(typeof value === 'string' ? value : '').filter((p) => p.length <= 10).slice(0, 2);
    for (const p of short) if (!out.includes(p)) out.push(p);
  }
  return out.slice(0, 8);
}

export function speakingStyleOf(soul: string, aura: ExtractedCharacter['aura']): string {
  const parts = [aura?.expressionDna, aura?.styleDescription].map((v) => (typeof v === 'string' ? v.trim() : '')).filter(Boolean);
  const style = parts.length > 0 ? parts.join('；') : soul ? Array.from(soul).slice(0, 100).join('') : '';
  return Array.from(style).slice(0, 300).join('');
}

export function buildAgents(extraction: Pick<ExtractionResult, 'characters'>, framework: Pick<StoryFramework, 'nodes' | 'premise'>): SimulationAgent[] {
  const named = new Set(framework.nodes.flatMap((n) => n.involvedCharacters.map((c) => c.trim())).filter(Boolean));
  // Names that match no extracted character (a framework written by hand, a renamed character)
  // leave the run with everyone rather than with nobody: the engine does the same per node.
  const matched = named.size > 0 ? extraction.characters.filter((c) => named.has(c.name)) : [];
  const chosen = matched.length > 0 ? matched : extraction.characters;
  const ids = chosen.map((c) => c.id);
  return chosen.map((c) => {
    const knows = c.cognition?.knows ?? [];
    const goal = framework.nodes.find((n) => n.involvedCharacters.some((x) => x.trim() === c.name))?.goal;
    return {
      characterId: c.id,
      name: c.name,
      profile: c.profile,
      aura: c.aura,
      cognition: c.cognition,
      soul: c.soul,
      currentGoal: goal || framework.premise || '待定',
      emotionalState: 'neutral',
      knownFacts: new Set(knows),
      relationships: new Map(ids.filter((id) => id !== c.id).map((id) => [id, { targetId: id, relationType: 'neutral' as const, sentiment: 0 }])),
      powerLevel: '',
      memory: { observedEvents: [], knownSecrets: new Set(), sentiments: new Map(ids.map((id) => [id, 0])), recentDecisions: [], rumorCredibility: 0.5 },
      knowledgeScope: [...knows],
      personality: personalityOf(c.soul, c.aura),
      speakingStyle: speakingStyleOf(c.soul, c.aura),
    };
  });
}

export function cloneAgent(a: SimulationAgent): SimulationAgent {
  return {
    ...a,
    cognition: a.cognition ? { knows: [...a.cognition.knows], doesNotKnow: [...a.cognition.doesNotKnow] } : null,
    knownFacts: new Set(a.knownFacts),
    relationships: new Map([...a.relationships].map(([k, r]) => [k, { ...r }])),
    memory: {
      observedEvents: [...a.memory.observedEvents],
      knownSecrets: new Set(a.memory.knownSecrets),
      sentiments: new Map(a.memory.sentiments),
      recentDecisions: [...a.memory.recentDecisions],
      rumorCredibility: a.memory.rumorCredibility,
    },
    knowledgeScope: [...a.knowledgeScope],
    personality: [...a.personality],
  };
}
