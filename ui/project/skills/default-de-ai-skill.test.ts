import { describe, expect, it } from 'vitest';
import { DEFAULT_DE_AI_SKILL_DOCUMENT, deAiRulesFor } from './default-de-ai-skill';

const lines = DEFAULT_DE_AI_SKILL_DOCUMENT.split('\r\n');
const section = (heading: string) => {
  const start = lines.indexOf(heading);
  const end = lines.findIndex((l, i) => i > start && l.startsWith('## '));
  return lines.slice(start + 1, end < 0 ? undefined : end).filter((l) => l.trim() !== '');
};

describe('the default de-AI document', () => {
  it('has CRLF line ends only and the front matter as fixed', () => {
    expect(DEFAULT_DE_AI_SKILL_DOCUMENT.replace(/\r\n/g, '')).not.toMatch(/[\r\n]/);
    const end = lines.indexOf('---', 1);
    expect(lines[0]).toBe('---');
    const front = lines.slice(1, end);
    expect(front).toContain('name: de-AI-writing');
    expect(front).toContain('description: 中文写作、改写、润色、翻译和审阅的去 AI 味技能。用于保留原意和原文风格，减少路标词、讲义腔、模板句式、协作口吻和 AI 痕迹。默认轻量加载，按任务只读取必要参考章节。');
    expect(front.slice(front.indexOf('allowed-tools:') + 1, front.indexOf('allowed-tools:') + 5)).toEqual(['  - Read', '  - Write', '  - Edit', '  - AskUserQuestion']);
    expect(front.slice(front.indexOf('metadata:') + 1)).toEqual(['  trigger: 去AI味、像人写的、保留原意改写、中文润色、结构保真翻译、检查中文稿 AI 痕迹']);
    expect(lines.slice(end + 1).find((l) => l.trim() !== '')).toBe('# de-AI-writing');
  });

  it('has the seven sections in order with their counts', () => {
    expect(lines.filter((l) => l.startsWith('## '))).toEqual(['## 读取策略', '## 目标', '## 任务分流', '## 默认交付', '## 核心硬门槛', '## 修补顺序', '## 参考文件']);
    expect(section('## 读取策略')[0]).toBe('默认先只读本文件。');
    expect(section('## 读取策略').filter((l) => l.startsWith('- '))).toHaveLength(4);
    const goal = section('## 目标');
    expect(goal.slice(goal.indexOf('默认目标很窄：') + 1).filter((l) => l.startsWith('- '))).toHaveLength(5);
    expect(section('## 任务分流').filter((l) => l.startsWith('- '))).toHaveLength(3);
    const delivery = section('## 默认交付').filter((l) => l.startsWith('- '));
    expect(delivery).toHaveLength(4);
    expect(delivery).toContain('- 默认只输出最终正文，不输出流程、清单、自检记录或代码块。');
    expect(delivery).toContain('- 标题不超过 20 字，避免 SEO 腔、悬念标题和工整对仗。');
    expect(section('## 修补顺序').filter((l) => /^\d+\. /.test(l))).toHaveLength(4);
    expect(section('## 参考文件').filter((l) => l.startsWith('- references/'))).toHaveLength(3);
  });

  it('numbers the twelve checks with their names', () => {
    const checks = section('## 核心硬门槛');
    expect(checks[0]).toBe('最终交付前至少检查以下项目：');
    const names = ['二分对照壳', '冒号', '二人称', '路标词', '协作口吻', '讲义动作', '高频分析词', '高频句式', '戏剧化揭露', '段落结构', '段落厚度', '段尾收束'];
    expect(checks.slice(1).map((l) => /^(\d+)\. ([^：]+)：/.exec(l)?.slice(1))).toEqual(names.map((n, i) => [String(i + 1), n]));
  });

  it.each([
    ['  ', DEFAULT_DE_AI_SKILL_DOCUMENT],
    [null, DEFAULT_DE_AI_SKILL_DOCUMENT],
    [' 自己的规则 ', '自己的规则'],
  ])('rules for %j', (content, rules) => {
    expect(deAiRulesFor(content)).toBe(rules);
  });
});
