import { Schema } from '@milkdown/kit/prose/model';
import { EditorState, TextSelection } from '@milkdown/kit/prose/state';
import { describe, expect, it } from 'vitest';
import { findInDoc, replaceInDoc } from './prose-find';
import { toggleUnderline, underlinePlugin, underlinedRanges } from './prose-underline';

const schema = new Schema({
  nodes: {
    doc: { content: 'block+' },
    paragraph: { group: 'block', content: 'inline*' },
    heading: { group: 'block', content: 'inline*', attrs: { level: { default: 1 } } },
    text: { group: 'inline' },
    image: { group: 'inline', inline: true },
  },
  marks: { strong: {} },
});

const { heading, paragraph, image } = schema.nodes;
const strong = schema.marks.strong.create();

function outline() {
  return schema.node('doc', null, [
    heading.create({ level: 2 }, [schema.text('第一卷 风起')]),
    paragraph.create(null, [schema.text('林渊'), schema.text('出城', [strong]), schema.text('，风'), image.create(), schema.text('起。')]),
  ]);
}

describe('find and replace in the WYSIWYG document', () => {
  it('counts case-insensitive matches per block, never across a picture', () => {
    const doc = outline();
    const texts = (q: string) => findInDoc(doc, q).map((m) => doc.textBetween(m.from, m.to));
    expect(texts('风')).toEqual(['风', '风']);
    expect(texts('风起')).toEqual(['风起']);
    expect(texts('渊出')).toEqual(['渊出']);
    expect(findInDoc(schema.node('doc', null, [paragraph.create(null, [schema.text('Abc aBC')])]), 'ABC')).toHaveLength(2);
    expect(findInDoc(doc, '')).toEqual([]);
  });

  it('replaces the first or every match and keeps blocks and marks', () => {
    const state = EditorState.create({ doc: outline() });
    const first = replaceInDoc(state, '风', '雨', false)!.doc;
    expect(first.child(0).textContent).toBe('第一卷 雨起');
    expect(first.child(1).textContent).toBe('林渊出城，风起。');
    const all = replaceInDoc(state, '出城', '离城', true)!.doc;
    expect(all.child(0).type.name).toBe('heading');
    expect(all.child(0).attrs.level).toBe(2);
    const marked: string[] = [];
    all.child(1).forEach((n) => n.marks.length && marked.push(n.text ?? ''));
    expect(marked).toEqual(['离城']);
    expect(replaceInDoc(state, '雪', '雨', true)).toBeNull();
  });
});

describe('underline of the writing session', () => {
  it('toggles on a selection, keeps the parts outside a removal and follows edits', () => {
    let state = EditorState.create({ doc: outline(), plugins: [underlinePlugin(() => undefined)] });
    const select = (from: number, to: number) => (state = state.apply(state.tr.setSelection(TextSelection.create(state.doc, from, to))));
    const toggle = () => (state = state.apply(toggleUnderline(state)!));
    select(10, 16);
    toggle();
    expect(underlinedRanges(state)).toEqual([[10, 16]]);
    // The document itself carries no underline: it is never saved.
    let marks = 0;
    state.doc.descendants((n) => void (marks += n.marks.length));
    expect(marks).toBe(1);
    select(12, 14);
    toggle();
    expect(underlinedRanges(state).sort()).toEqual([[10, 12], [14, 16]]);
    state = state.apply(state.tr.insertText('甲', 1));
    expect(underlinedRanges(state).sort()).toEqual([[11, 13], [15, 17]]);
    select(1, 1);
    expect(toggleUnderline(state)).toBeNull();
  });
});
