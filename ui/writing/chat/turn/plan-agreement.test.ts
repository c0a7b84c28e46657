// A chapter-plan turn is told what to read and how to write the plan by two protocol texts, offered
// a set of tools, and its plan is then self-checked and revised against a list of sections. These
// must agree, or an obedient model calls tools it does not have and its plan draws warnings.
import { describe, expect, it } from 'vitest';
import { AGENT_TOOL_ORDER } from '../../../agent/register-tools';
import { revisionPrompt, selfCheckPrompt } from './chapter-plan';
import { capabilityCatalogue, selectCapabilities } from './pre-turn-chain';
import { buildChatSystemPrompt, chapterPlanningProtocol, planExecuteProtocol } from './protocols';

const CHAT_TOOLS = AGENT_TOOL_ORDER.filter((n) => !['write_chapter', 'write_outline_node', 'write_memory'].includes(n));
const READ_TOOL = /^(read|list|search)_/;

const planSections = (mode: string) => [...chapterPlanningProtocol(mode).matchAll(/^### \d+\. (.+)$/gm)].map((m) => m[1]);

describe.each(['standard', 'strict'])('a chapter plan turn in %s mode', (mode) => {
  const prompts = [
    buildChatSystemPrompt({ novelMode: true, planPhase: true, workflowMode: mode, planExecuteEnabled: true }),
    planExecuteProtocol(mode),
    chapterPlanningProtocol(mode),
  ].join('\n');

  it.each(['write_chapter', 'continue_chapter', 'rewrite_chapter'])('offers every reading tool its prompt names, for %s', (intent) => {
    const { enabledToolNames } = selectCapabilities({
      catalogue: capabilityCatalogue([...CHAT_TOOLS], []),
      intent,
      mode,
      userMessage: '写第5章',
      planExecuteEnabled: true,
      localEntityMiss: false,
      hasSelectedSkills: false,
      hasDeterministicSkills: false,
    });
    const named = CHAT_TOOLS.filter((n) => READ_TOOL.test(n) && prompts.includes(n));
    expect(named).toEqual(expect.arrayContaining(['list_chapters', 'list_outlines', 'list_memories']));
    expect(named.filter((n) => !enabledToolNames.includes(n))).toEqual([]);
    expect(enabledToolNames).not.toContain('run_chapter_workflow');
  });

  it('asks for the sections the self-check and the revision look for', () => {
    const sections = planSections(mode);
    expect(sections).toHaveLength(7);
    const asked = /计划必须(?:包含|按[^：]*书写)：([^；。]+)/.exec(planExecuteProtocol(mode));
    expect(asked?.[1].split('、')).toEqual(sections);
    expect(selfCheckPrompt('计划')).toContain(`${sections.join('、')}七个固定段落`);
    expect(revisionPrompt('计划', '检查')).toContain(`7 段结构：${sections.join('、')}`);
    // Every part of the plan the Plan Execute text points at by name is one the planning text asks for.
    const pointedAt = [...planExecuteProtocol(mode).matchAll(/“([^”]+)”/g)].map((m) => m[1]);
    expect(pointedAt.length).toBeGreaterThan(0);
    expect(pointedAt.filter((name) => !chapterPlanningProtocol(mode).includes(name))).toEqual([]);
  });
});
