import { describe, expect, it, vi } from 'vitest';
import { loadInTurns, showStartFailure, START_FAILED_TEXT } from './start-turns';

/** A start whose turns are counted, and whose parts log when they start and end. */
function recorder() {
  const log: string[] = [];
  let turns = 0;
  const part = (name: string, fail?: Error) => async () => {
    log.push(`start ${name} after ${turns} turns`);
    await Promise.resolve();
    if (fail) throw fail;
    log.push(`end ${name}`);
    return name;
  };
  const nextTurn = async () => {
    turns += 1;
    log.push(`turn ${turns}`);
  };
  return { log, part, nextTurn };
}

describe('the page starting in turns', () => {
  it('loads each part after the one before it has loaded, with a turn between every two', async () => {
    const { log, part, nextTurn } = recorder();
    const page = await loadInTurns([part('a'), part('b')], part('page'), nextTurn);
    expect(page).toBe('page');
    expect(log).toEqual(['start a after 0 turns', 'end a', 'turn 1', 'start b after 1 turns', 'end b', 'turn 2', 'start page after 2 turns', 'end page']);
  });

  it('stops at a part that fails, and the page is never loaded', async () => {
    const { log, part, nextTurn } = recorder();
    const broken = new Error('chunk missing');
    const last = vi.fn(part('page'));
    await expect(loadInTurns([part('a'), part('b', broken), part('c')], last, nextTurn)).rejects.toBe(broken);
    expect(log).toEqual(['start a after 0 turns', 'end a', 'turn 1', 'start b after 1 turns']);
    expect(last).not.toHaveBeenCalled();
  });

  it('gives the thread back between parts: a timer queued before the start runs before the second part', async () => {
    const order: string[] = [];
    setTimeout(() => order.push('timer'), 0);
    await loadInTurns([async () => order.push('first')], async () => order.push('page'));
    expect(order).toEqual(['first', 'timer', 'page']);
  });

  it('tells the writer in Chinese when the page could not load, in place of the page', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const root = document.createElement('div');
    root.innerHTML = '<span>旧内容</span>';
    showStartFailure(root, new Error('chunk missing'));
    expect(root.querySelector('[role="alert"]')?.textContent).toBe(START_FAILED_TEXT);
    expect(root.textContent).not.toContain('旧内容');
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });
});
