import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ROVIZUZE_SKILLS } from '../project/skills/catalogue';
import { BASE_REQUIREMENT_SKILLS, GENRE_SKILL_ROUTES, buildNovelGenerationRequest, buildNovelGenerationRequestText, defaultNovelGenerationForm, genreLabel, isNovelGenerationRequest, selectRequirementSkills, validateNovelGenerationForm } from './requirements';
import { findRequirementField, requirementFieldsFor, requirementScope } from './requirement-fields';
import { OutlineRequirementWizard } from './OutlineRequirementWizard';
import { NovelRequestBubble } from './NovelRequestBubble';
import { changeField } from './wizard-form';

afterEach(cleanup);

describe('genre labels', () => {
  it.each([
    ['male', 'junshi', '', '军事'],
    ['male', 'zhongtian', '', '种田'],
    ['female', 'youxi', '', '游戏竞技'],
    ['male', 'nowhere', '', 'nowhere'],
    ['auto', 'junshi', '', 'junshi'],
    ['male', 'custom', '  ', '其他'],
    ['female', 'custom', ' 赛博修仙 ', '赛博修仙'],
  ])('%s / %s', (channel, genre, customGenre, label) => {
    expect(genreLabel({ channel, genre, customGenre })).toBe(label);
  });
});

describe('skills for a form', () => {
  it('orders the base skills, the route, the chapter-outline pair and the short-form skill', () => {
    expect(selectRequirementSkills({ genre: 'zhongtian', targets: ['卷纲', '章纲'], length: 'mediumShort' })).toEqual([
      ...BASE_REQUIREMENT_SKILLS,
      'farming-business-adventure',
      'faction-system',
      'map-progression',
      'outline-final-assembler',
      'protagonist-plot-fit',
      'short-form-drafting',
    ]);
    expect(selectRequirementSkills({ genre: 'custom', targets: ['总纲'], length: 'long' })).toEqual([...BASE_REQUIREMENT_SKILLS, 'idea-market-positioning', 'character-design']);
  });

  it('names only skills the built-in catalogue holds', () => {
    const names = new Set(ROVIZUZE_SKILLS.map((s) => s.name));
    const used = [...BASE_REQUIREMENT_SKILLS, 'outline-final-assembler', 'protagonist-plot-fit', 'short-form-drafting', 'idea-market-positioning', 'character-design', ...GENRE_SKILL_ROUTES.flatMap((r) => [r.route, ...r.skills])];
    expect(used.filter((n) => !names.has(n))).toEqual([]);
  });
});

describe('the request', () => {
  const form = { ...defaultNovelGenerationForm(), inspiration: ' 少年守灯人 ' };

  it('keeps only the inspiration in the details when nothing else was set', () => {
    const record = buildNovelGenerationRequest(form, 'model text');
    expect(record).toEqual({ version: 1, summary: '创建新书大纲 · 都市 · 完整新书规划、章纲', details: ['故事灵感/处理要求：少年守灯人'], modelContent: 'model text' });
    expect(isNovelGenerationRequest(record)).toBe(true);
    expect(isNovelGenerationRequest({ ...record, details: [1] })).toBe(false);
  });

  it('lists explicit fields in the form order', () => {
    let f = changeField(form, 'channel', 'female');
    f = changeField(f, 'genre', 'custom');
    f = changeField(f, 'customGenre', '宫廷悬疑');
    f = changeField(f, 'scale', '  ');
    expect(buildNovelGenerationRequest(f, '').details).toEqual(['频道方向：女频', '题材类型：宫廷悬疑', '故事灵感/处理要求：少年守灯人']);
  });

  it('asks for direct output in fast mode and for the fixed workflow otherwise', () => {
    const fast = buildNovelGenerationRequestText({ ...form, sellingPoints: [], narrative: 'odd' }, { mode: 'fast' });
    expect(fast.split('\n').slice(0, 12)).toEqual([
      '用户已提交小说生成需求：',
      '',
      '- 任务：创建新书大纲',
      '- 篇幅：长篇小说',
      '- 频道：男频',
      '- 题材：都市',
      '- 故事灵感/处理要求：少年守灯人',
      '- 核心卖点：AI 根据灵感推荐',
      '- 生成目标：完整新书规划、章纲',
      '- 作品规模：AI 根据篇幅和题材推荐',
      '- 叙事要求：odd',
      '- 已有资料：没有，从零开始',
    ]);
    expect(fast.endsWith('\n\n请根据以上需求直接生成可保存的大纲正文，不要进入需求分析、意图分析或多 Agent 编排，不要等待用户确认后再写。')).toBe(true);
    const standard = buildNovelGenerationRequestText(form, { mode: 'standard' });
    expect(standard).toContain('请优先使用以下 RovizUze Skill 进行需求分析、题材判断和大纲生成，不要输出 Skill 说明：\n1. outline-master-builder\n');
    expect(standard).toContain('## 固定工作流\n请先分析该需求，判断还缺少哪些必要信息。\n1. 充分性闸门');
  });

  it.each([
    [{ inspiration: ' ' }, '请先填写故事灵感或处理要求。'],
    [{ genre: 'custom', customGenre: '' }, '请选择题材或填写自定义题材。'],
    [{ targets: [] }, '请至少选择一个生成目标。'],
    [{ inspiration: '灯'.repeat(20_000) }, null],
    [{ inspiration: `  ${'灯'.repeat(20_001)}  ` }, '故事灵感或处理要求过长（20,001 字），请精简到 20,000 字以内；长篇资料请先导入项目，再用 @ 引用。'],
    [{ inspiration: '灯'.repeat(5_000_000) }, '故事灵感或处理要求过长（5,000,000 字），请精简到 20,000 字以内；长篇资料请先导入项目，再用 @ 引用。'],
  ])('validation %#', (patch, message) => {
    expect(validateNovelGenerationForm({ ...form, ...patch })).toBe(message);
  });
});

describe('requirement fields', () => {
  it.each([
    ['章节规划', 'chapter'],
    ['卷节拍', 'volume'],
    ['完整新书规划', 'story'],
    ['人物小传', 'section'],
  ])('%s is a %s scope', (module, scope) => expect(requirementScope(module)).toBe(scope));

  it('gives each scope its fields', () => {
    expect(requirementFieldsFor('卷节拍').map((f) => f.key)).toEqual(['volumeScope', 'volume:本卷目标', 'volume:爽点节奏', 'volume:情绪弧线', 'volume:人物弧线', 'volume:伏笔布局', 'volume:关键反转']);
    const chapter = requirementFieldsFor('章节规划');
    expect(findRequirementField(chapter, '章首钩子类型')?.fallbackOptions).toEqual(['悬念对话开局', '闪前碎片', '倒计时开局', '神秘独白']);
    expect(findRequirementField(chapter, 'chapterPosition')).toMatchObject({ required: false, fallbackOptions: ['开场', '发展', '铺垫', '转折'] });
    const characters = requirementFieldsFor('人物小传');
    expect(characters.map((f) => f.label)).toEqual(['生成范围', '已有内容与缺口', '本模块内容要求', '上层约束', '条目优先级']);
    expect(characters[0].hint).toBe('要覆盖哪些条目：全部缺失项、指定几项，还是最近范围。');
    expect(characters[2].hint).toBe('根据已有大纲和项目记忆，整理主要人物的小传、动机、弧线、关系网络与当前状态。');
    const background = requirementFieldsFor('背景设定');
    expect(background.map((f) => f.key)).not.toContain('itemPriority');
    expect(requirementFieldsFor('奇怪模块')[2].hint).toBe('该模块「奇怪模块」需要覆盖的具体内容要求。');
    expect(requirementFieldsFor('总纲')[0]).toMatchObject({ key: 'length', label: '篇幅', fallbackOptions: ['长篇小说', '短篇小说', '中短篇小说', '暂不确定，让 AI 判断'] });
  });
});

describe('the wizard', () => {
  it('keeps the dialog open with the reason when the form fails its check, and sends nothing', () => {
    const onSubmit = vi.fn();
    const onOpenChange = vi.fn();
    render(<OutlineRequirementWizard open onOpenChange={onOpenChange} onSubmit={onSubmit} />);
    fireEvent.click(screen.getByRole('button', { name: '提交需求' }));
    expect(screen.getByRole('alert').textContent).toBe('请先填写故事灵感或处理要求。');
    expect(onSubmit).not.toHaveBeenCalled();
    expect(onOpenChange).not.toHaveBeenCalled();
    // Any change clears the reason.
    fireEvent.change(screen.getByLabelText('故事灵感 / 处理要求'), { target: { value: '灯塔' } });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('resets the genre when the channel changes and hands over the explicit fields', () => {
    const onSubmit = vi.fn();
    const onOpenChange = vi.fn();
    render(<OutlineRequirementWizard open onOpenChange={onOpenChange} onSubmit={onSubmit} />);
    fireEvent.change(screen.getByLabelText('题材类型'), { target: { value: 'xianxia' } });
    fireEvent.change(screen.getByLabelText('频道方向'), { target: { value: 'female' } });
    expect((screen.getByLabelText('题材类型') as HTMLSelectElement).value).toBe('xianyan');
    fireEvent.change(screen.getByLabelText('故事灵感 / 处理要求'), { target: { value: '灯塔' } });
    fireEvent.click(screen.getByRole('button', { name: '章纲' }));
    fireEvent.click(screen.getByRole('button', { name: '完整新书规划' }));
    fireEvent.click(screen.getByRole('button', { name: '提交需求' }));
    expect(screen.getByRole('alert').textContent).toBe('请至少选择一个生成目标。');
    fireEvent.click(screen.getByRole('button', { name: '卷纲' }));
    fireEvent.click(screen.getByRole('button', { name: '提交需求' }));
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect(onOpenChange).toHaveBeenCalledWith(false);
    const sent = onSubmit.mock.calls[0][0];
    expect(sent).toMatchObject({ channel: 'female', genre: 'xianyan', targets: ['卷纲'], inspiration: '灯塔' });
    expect(sent.explicit).toEqual({ channel: true, inspiration: true, targets: true });
  });

  it('shows a request summary and its details on demand', () => {
    render(<NovelRequestBubble request={{ version: 1, summary: '创建新书大纲 · 种田', details: ['故事灵感/处理要求：灯塔'], modelContent: '' }} />);
    expect(screen.queryByText('故事灵感/处理要求：灯塔')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '展开详情' }));
    expect(screen.getByText('故事灵感/处理要求：灯塔')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '收起详情' }));
    expect(screen.queryByText('故事灵感/处理要求：灯塔')).toBeNull();
  });
});
