import { describe, expect, it } from 'vitest';
import { computeStyleMetrics } from './style-metrics';
import { createEmptyStyleLayers } from './style-profile-schema';
import {
  buildCognitiveFramePrompt,
  buildDnaIntegrationPrompt,
  buildLanguageAndRhythmPrompt,
  buildLayerAggregatePrompt,
  buildStructurePatternPrompt,
  cutStyleSample,
  FALLBACK_STYLE_CONSTITUTION,
  parseCognitiveFrameResult,
  parseIntegratedDnaResult,
  parseLanguageAndRhythmResult,
  parseLayerAggregateResult,
  parseStructurePatternResult,
  parseStyleEvidenceResult,
  SAMPLE_TRUNCATION_MARKER,
  stripConstitutionSection,
} from './writing-dna-prompts';

describe('reading JSON answers', () => {
  it('reads the first fenced block with prose around it', () => {
    const answer = '好的，结果如下：\n```JSON\n{"languageDna": "  短句多 ", "vocabularyPreferences": ["干脆", 3, "  ", " 利落"]}\n```\n以上。';
    expect(parseLanguageAndRhythmResult(answer)).toMatchObject({ languageDna: '短句多', vocabularyPreferences: ['干脆', '利落'], rhythmGuide: '' });
  });

  it.each([
    ['two objects in a row', '{"languageDna":"a"} {"rhythmGuide":"b"}'],
    ['a trailing comma (no repair)', '{"languageDna":"a",}'],
    ['no braces', '没有结果'],
  ])('gives empty fields for %s', (_label, answer) => {
    expect(parseLanguageAndRhythmResult(answer)).toEqual({
      languageDna: '',
      rhythmGuide: '',
      narrativeDensity: '',
      sentenceStyle: '',
      rhetoricDensity: '',
      dialogueStyle: '',
      vocabularyPreferences: [],
      avoidPatterns: [],
    });
  });

  it('keeps six samples, six tags and annotated chapters only', () => {
    const answer = JSON.stringify({
      structurePatterns: '骨架',
      samples: Array.from({ length: 9 }, (_, i) => `片段${i}`),
      chapterMeta: [
        { chapterId: ' c1 ', hookType: '乱写', structurePattern: '推进章', topicTags: ['1', '2', '3', '4', '5', '6', '7', '8'] },
        { chapterId: '  ', hookType: '冲突式' },
        'c3',
      ],
    });
    const r = parseStructurePatternResult(answer);
    expect(r.samples).toEqual(['片段0', '片段1', '片段2', '片段3', '片段4', '片段5']);
    expect(r.chapterMeta).toEqual([{ chapterId: 'c1', hookType: '乱写', structurePattern: '推进章', topicTags: ['1', '2', '3', '4', '5', '6'] }]);
  });

  it('reads evidence items with chapter and text, at most eight', () => {
    const item = (i: number) => ({ chapterId: `c${i}`, text: `原文${i}`, tags: ['钩子', 1], reason: ' r ', purpose: 'p' });
    const answer = JSON.stringify({ evidence: [{ chapterId: 'c0', tags: [] }, ...Array.from({ length: 10 }, (_, i) => item(i + 1))] });
    const r = parseStyleEvidenceResult(answer);
    expect(r).toHaveLength(8);
    expect(r[0]).toEqual({ chapterId: 'c1', text: '原文1', tags: ['钩子'], reason: 'r', purpose: 'p' });
    expect(parseStyleEvidenceResult('{"evidence": "none"}')).toEqual([]);
  });

  it('reads the cognitive frame', () => {
    expect(parseCognitiveFrameResult('{"cognitiveFrame":"### 推进取舍（L3）\\n快","humorMechanisms":"反差"}')).toEqual({
      cognitiveFrame: '### 推进取舍（L3）\n快',
      narrativeVoice: '',
      pointOfView: '',
      humorMechanisms: [],
      highEnergyMechanisms: [],
    });
  });
});

describe('reading Markdown answers', () => {
  it.each([
    ['a fenced md block', '前言\n```md\n## 合并\n内容\n```\n后记', '## 合并\n内容'],
    ['a bare answer', '\n  正文  \n', '正文'],
  ])('takes %s', (_label, answer, expected) => {
    expect(parseLayerAggregateResult(answer)).toBe(expected);
  });

  it.each([
    ['the section, ending at a level-3 heading', '## 语言\n短句\n\n## 风格硬约束（共 2 条）\n1. 甲\n2. 乙\n### 附注\n别的', '1. 甲\n2. 乙'],
    ['the last section, running to the end', '# DNA\n##  风格硬约束\n\n1. 只写动作\n', '1. 只写动作'],
    ['numbered lines without the heading', '## 语言\n1、短句为主\n说明\n  2. 不抒情\n3.', '1、短句为主\n  2. 不抒情'],
    ['a heading on the last line, falling back to numbered lines', '1. 甲\n## 风格硬约束', '1. 甲'],
    ['neither', '## 语言\n短句', FALLBACK_STYLE_CONSTITUTION],
  ])('takes the constitution from %s', (_label, answer, constitution) => {
    const r = parseIntegratedDnaResult(answer);
    expect(r.constitution).toBe(constitution);
    expect(r.integratedDna).toBe(answer.trim());
  });

  it('gives the fallback constitution for an empty answer', () => {
    expect(parseIntegratedDnaResult('```markdown\n\n```')).toEqual({ integratedDna: '', constitution: FALLBACK_STYLE_CONSTITUTION });
    expect(FALLBACK_STYLE_CONSTITUTION.split('\n')).toHaveLength(8);
  });

  it.each([
    ['between two sections', '## 语言\n短句\n\n## 风格硬约束\n1. 甲\n\n\n## 排版\n一句一段', '## 语言\n短句\n\n## 排版\n一句一段'],
    ['as the last section', '## 语言\n短句\n\n## 风格硬约束\n1. 甲\n', '## 语言\n短句'],
    ['absent', '  ## 语言\n短句\n\n\n\n尾  ', '## 语言\n短句\n\n\n\n尾'],
  ])('strips the constitution %s', (_label, doc, expected) => {
    expect(stripConstitutionSection(doc)).toBe(expected);
  });
});

describe('prompts', () => {
  it('cuts a 30,000-character sample to 24,000 with the marker', () => {
    const sample = '文'.repeat(30_000);
    const prompt = buildStructurePatternPrompt(sample, '长夜');
    expect(prompt.endsWith(`=== 原文样本 ===\n${'文'.repeat(24_000)}\n\n${SAMPLE_TRUNCATION_MARKER}`)).toBe(true);
    expect(cutStyleSample('文'.repeat(24_000))).toBe('文'.repeat(24_000));
    expect(cutStyleSample(undefined)).toBe('');
  });

  it('never leaves half of a surrogate pair at the cut', () => {
    const sample = `${'文'.repeat(23_999)}𠀀${'文'.repeat(100)}`;
    const cut = cutStyleSample(sample);
    expect(cut).toBe(`${'文'.repeat(23_999)}\n\n${SAMPLE_TRUNCATION_MARKER}`);
    expect(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])/.test(cut)).toBe(false);
    const whole = cutStyleSample(`${'文'.repeat(23_998)}𠀀${'文'.repeat(100)}`);
    expect(whole.startsWith(`${'文'.repeat(23_998)}𠀀\n\n`)).toBe(true);
  });

  it('writes the language prompt with the statistics, the sample and the field table', () => {
    const metrics = computeStyleMetrics([]);
    const prompt = buildLanguageAndRhythmPrompt(metrics, '【章节ID：c1】\n正文', '长夜');
    const lines = prompt.split('\n');
    expect(lines[0]).toBe('你是小说文风分析专家。下面给出《长夜》若干章节的**确定性统计结果**和对应原文样本。');
    expect(lines[3]).toBe('=== 脚本统计结果 ===');
    expect(prompt).toContain('=== 原文样本 ===\n【章节ID：c1】\n正文\n\n只输出一个 JSON 对象，不要解释，不要 markdown 代码围栏。\n字段要求：\n1. `languageDna`（L1 语言 DNA');
    expect(lines.filter((l) => /^\d\. `/.test(l)).map((l) => l.slice(4, l.indexOf('`', 4)))).toEqual([
      'languageDna', 'rhythmGuide', 'narrativeDensity', 'sentenceStyle', 'rhetoricDensity', 'dialogueStyle', 'vocabularyPreferences', 'avoidPatterns',
    ]);
    expect(lines[lines.length - 1]).toBe('- JSON 之外不要输出任何内容。');
  });

  it('indents continuation lines by three blanks and ends the structure and cognition prompts with the sample', () => {
    const structure = buildStructurePatternPrompt('样本', '书').split('\n');
    expect(structure.filter((l) => l.startsWith('   ')).length).toBe(6);
    expect(structure.slice(-2)).toEqual(['=== 原文样本 ===', '样本']);
    const cognition = buildCognitiveFramePrompt('样本', '书').split('\n');
    expect(cognition[0]).toBe('你是小说叙事分析专家。请阅读《书》的章节原文样本，提炼作者**怎么想**——');
    expect(cognition).toContain('   `### 细节素材（L4）`：偏好哪些感官通道、专业术语与数字的使用密度、生活细节从哪里取材、如何处理设定信息的投放。');
    expect(cognition.slice(-2)).toEqual(['=== 原文样本 ===', '样本']);
  });

  it('shows missing layers as not extracted in the integration prompt', () => {
    const layers = { ...createEmptyStyleLayers(), structurePatterns: '推进章骨架' };
    const prompt = buildDnaIntegrationPrompt(layers, computeStyleMetrics([]), '书');
    expect(prompt).toContain('**总字数不超过 4000 字**');
    expect(prompt.endsWith('=== L1 语言 DNA ===\n（未提取）\n\n=== L2 章节结构模板 ===\n推进章骨架\n\n=== L3-L5 叙事视角与认知框架 ===\n（未提取）\n\n=== L6 排版与节奏 ===\n（未提取）')).toBe(true);
  });

  it('numbers the blocks of the aggregate prompt', () => {
    expect(buildLayerAggregatePrompt('L1 语言 DNA', ['甲', '乙'], '书')).toBe(
      [
        '你是文风汇总专家。以下是《书》不同章节区块各自得出的「L1 语言 DNA」分析结果。',
        '请合并成一份：去掉重复、剔除只在单个区块出现的偶发特征、保留所有具体数字和可执行规则。',
        '直接输出合并后的正文，保持与输入相同的语言和 markdown 结构，不要 JSON，不要代码围栏，不要前言。',
        '不得引入未分析章节的内容，不得复述剧情。',
        '',
        '=== 区块 1 ===\n甲',
        '=== 区块 2 ===\n乙',
      ].join('\n\n'),
    );
  });
});
