import { describe, expect, it } from 'vitest';
import type { OutlineMessage } from './outline-chat-types';
import { replyDisplay } from './panel-rules';
import { StreamingReplyDisplay } from './streaming-display';

const PIECE = '## 第一卷 北门\n- **冲突：**守城人背叛\n夜色压下来，灯火一盏接一盏地熄了。他没有回头，只把手按在刀柄上，像按住一段旧事。';

/** A reply as the model streams one: tokens of 25 characters, a paragraph break every eighth. */
function streamed(chars: number): string {
  let text = '';
  let at = 0;
  for (let token = 0; text.length < chars; token++) {
    for (let k = 0; k < 25; k++) text += PIECE[at++ % PIECE.length];
    if (token % 8 === 7) text += '\n\n';
  }
  return text;
}

const PROSE = '雪落在长夜城的屋檐上，林渊推开门，看见那盏灯。风从北边吹来，带着旧日的消息。';
const NEXT_STEP = '<!-- next_step -->\n{"completedModule":"卷纲","recommendations":[{"id":"A","label":"完善人物小传"}]}\n<!-- /next_step -->';
const INTENT = '<!-- intent_clarity -->\n{"clarity":"clear","module":"卷纲","analysis":"写第一卷","options":[]}\n<!-- /intent_clarity -->';

const REPLIES: Array<[string, string]> = [
  ['a long outline streamed in paragraphs', streamed(3000)],
  ['a preamble before the first heading', `好的，下面是为你整理的大纲，先说明写法。\n\n${PROSE}\n\n# 第一卷 北门\n\n${PROSE}\n\n## 第二章\n\n${PROSE}\n\n`],
  ['prose with no heading, then a heading late', `${PROSE}\n\n${PROSE}\n\n${PROSE}\n\n第三章 风起\n\n${PROSE}\n\n${PROSE}`],
  ['prose with no heading at all', `${PROSE}\n\n${PROSE}\n\n${PROSE}\n\n${PROSE}`],
  ['a name whose fields follow after a blank line', `# 人物\n\n${PROSE}\n\n林渊\n\n姓名：林渊\n身份：守灯人\n\n苏晚（配角）\n\n性格：${PROSE}\n\n${PROSE}`],
  ['numbered and section headings, fields and lists', `一、总体设定\n\n${PROSE}\n\n（一）世界观\n\n势力分布\n\n主角：林渊\n- **要点**：${PROSE}\n\n1、开篇\n\n${PROSE}`],
  ['English thinking before the outline', `**Analyzing the Request**\n\nThe user wants an outline of the novel, so I'll structure the plot and the chapters.\n\n# 第一卷\n\n${PROSE}\n\n${PROSE}`],
  ['English thinking after the outline', `# 第一卷\n\n${PROSE}\n\n${PROSE}\n\nI need to check the plot requirement for the chapter structure and the story output before I continue.\n\nLet me refine the narrative framework for the next chapter and the character constraint.`],
  ['a short English paragraph between Chinese ones', `# 第一卷\n\n${PROSE}\n\nNote: the hero is Lin Yuan, keep the tone.\n\n${PROSE}\n\n${PROSE}`],
  ['a think block before the outline', `<think>先想想结构，再写。</think>\n\n# 大纲\n\n${PROSE}\n\n${PROSE}`],
  ['an unclosed think block at the end', `# 大纲\n\n${PROSE}\n\n${PROSE}\n\n<think>再检查一下伏笔`],
  ['a stray closing think tag after the outline began', `# 大纲\n\n${PROSE}\n\n${PROSE}\n\n还要想想</think>\n\n${PROSE}`],
  ['a stray closing think tag before the first heading', `${PROSE}\n\n${PROSE}\n\n还要想想</think>\n\n# 第一卷\n\n${PROSE}`],
  ['an English first line over Chinese, English thinking at the end', `The user wants an outline of the story, so I'll write the plot.\n${PROSE}\n\n# 第一卷\n\n${PROSE}\n\nI need to check the plot requirement for the chapter structure and the story output.`],
  ['mixed line ends, English thinking at the end', `# 大纲\r\n${PROSE}\n\n${PROSE}\r\n${PROSE}\n\n${PROSE}\n\nI need to check the plot requirement for the chapter structure and the story output.`],
  ['a next-step block at the end', `# 第一卷\n\n${PROSE}\n\n${PROSE}\n\n${NEXT_STEP}\n\n`],
  ['an intent block after prose', `${PROSE}\n\n${PROSE}\n\n${INTENT}`],
  ['a broken intent block', `${PROSE}\n\n${PROSE}\n\n<!-- intent_clarity -->\n{"clarity":`],
  ['fenced Markdown, JSON and HTML', `# 大纲\n\n${PROSE}\n\n\`\`\`markdown\n# 第一卷\n\n${PROSE}\n\`\`\`\n\n${PROSE}\n\n\`\`\`json\n{"a":1}\n\`\`\`\n\n\`\`\`html\n<p>${PROSE}</p>\n\`\`\`\n\n${PROSE}`],
  ['escaped marks', `# 大纲\n\n${PROSE}\n\n\\# 不是标题\n\\*星号\\*${PROSE}\n\n${PROSE}`],
  ['Windows line ends', `# 大纲\r\n\r\n${PROSE}\r\n\r\n${PROSE}\r\n\r\n${PROSE}`],
  ['blank-looking lines and long runs of breaks', `# 大纲\n\n${PROSE}\n\u3000\u3000\n\n${PROSE}\n  \n\n\n\n${PROSE}\n\n\n${PROSE}\n\n \n${PROSE}`],
  ['markup tags and comments', `# 大纲\n\n${PROSE}\n\n<details>${PROSE}</details>\n\n<b>${PROSE}</b><!-- 注 -->\n\n${PROSE}`],
  ['a reply that opens with blank space', `\n\n  \n${PROSE}\n\n# 第一卷\n\n${PROSE}\n\n${PROSE}`],
];

const MESSAGES: Array<[string, OutlineMessage]> = [
  ['a plain reply', { id: 'm1', role: 'assistant', content: '' }],
  ['a plan reply', { id: 'm2', role: 'assistant', content: '', outlinePlanProtocol: { status: 'ready', module: '卷纲', elements: [], missing: [], questions: [] } }],
  ['a reply with an intent error', { id: 'm3', role: 'assistant', content: '', intentProtocolError: '意图分析格式无效' }],
];

/** Every `step` characters of `text` shown as the stream grows, beside the whole reply cleaned. */
function compareStream(message: OutlineMessage, text: string, step: number, shown = new StreamingReplyDisplay()) {
  for (let end = 1; end <= text.length; end = end === text.length ? end + 1 : Math.min(text.length, end + step)) {
    const prefix = text.slice(0, end);
    expect(shown.show(message, prefix), `${JSON.stringify(prefix.slice(-40))} (${end} 字)`).toEqual(replyDisplay(message, prefix));
  }
  return shown;
}

describe('a streaming reply shown paragraph by paragraph', () => {
  for (const [kind, message] of MESSAGES) {
    describe(kind, () => {
      it.each(REPLIES)('%s: every step shows what the whole reply cleaned shows', (_name, text) => {
        for (const step of [1, 7, 26]) compareStream(message, text, step);
      });
    });
  }

  it('keeps up with a long outline: all but the paragraph being written is settled', () => {
    const text = streamed(20_000);
    const shown = compareStream(MESSAGES[0][1], text, 25);
    expect(shown.settledChars).toBeGreaterThan(text.length - 400);
  });

  it('settles nothing past a tag, and still shows the reply right after it', () => {
    const head = `# 大纲\n\n${PROSE}\n\n${PROSE}\n\n`;
    const text = `${head}<b>${PROSE}</b>\n\n${PROSE}\n\n${PROSE}\n\n`;
    const shown = compareStream(MESSAGES[0][1], text, 5);
    expect(shown.settledChars).toBe(head.length);
  });

  it('starts again when the text is replaced or the message changes', () => {
    const shown = compareStream(MESSAGES[0][1], streamed(1500), 13);
    compareStream(MESSAGES[0][1], `# 重写\n\n${PROSE}\n\n林渊\n\n姓名：林渊\n\n${PROSE}`, 3, shown);
    compareStream(MESSAGES[1][1], streamed(800), 9, shown);
  });
});
