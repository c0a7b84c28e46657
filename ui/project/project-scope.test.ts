import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pageScope, pageState, Scope, scopeSlot } from '../lib/scope';
import { disposeProjectScope, projectScope, projectState } from './project-scope';
import { freshScopes } from './test-support/fresh-scopes';
import { workspaceSteps } from './workspace-steps';

/** What the shell does when the writer leaves a novel: the stores' slot of the reset steps. */
const leaveNovel = () => workspaceSteps.resetClear?.clearStores?.();

const seen = projectState('test seen', () => new Map<string, number>());

describe('the novel scope', () => {
  beforeEach(() => freshScopes());
  afterEach(() => vi.restoreAllMocks());

  it('makes state once per novel and afresh after a switch', () => {
    const make = vi.fn(() => new Set<string>());
    const pages = projectState('test pages', make);
    pages().add('第一章');
    expect(pages()).toBe(pages());
    expect(make).toHaveBeenCalledTimes(1);
    leaveNovel();
    expect(pages().has('第一章')).toBe(false);
    expect(make).toHaveBeenCalledTimes(2);
  });

  it('calls no listener of the novel left, disposes its state once and keeps the next novel’s', () => {
    const events = new Set<(name: string) => void>();
    const emit = (name: string) => events.forEach((fn) => fn(name));
    const heard: string[] = [];
    const listen = () => {
      const fn = (name: string) => heard.push(name);
      events.add(fn);
      projectScope().add(() => events.delete(fn));
    };
    const disposed = vi.fn();
    const job = projectState('test job', () => ({ dispose: disposed }), (v) => v.dispose());

    listen();
    job();
    emit('旧书');
    leaveNovel();
    emit('切换后');
    expect(heard).toEqual(['旧书']);
    expect(disposed).toHaveBeenCalledTimes(1);

    listen();
    emit('新书');
    expect(heard).toEqual(['旧书', '新书']);
    leaveNovel();
    // The second novel never made the job: nothing of the first is disposed twice.
    expect(disposed).toHaveBeenCalledTimes(1);
  });

  it('runs clean-ups last first, each guarded, and one taken back never', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const order: string[] = [];
    const scope = projectScope();
    scope.add(() => order.push('first'));
    scope.add(() => {
      throw new Error('broken');
    });
    const takeBack = scope.add(() => order.push('taken back'));
    scope.add({ dispose: () => order.push('disposable') });
    takeBack();
    disposeProjectScope();
    expect(order).toEqual(['disposable', 'first']);
    expect(scope.disposed).toBe(true);
    expect(console.warn).toHaveBeenCalledTimes(1);
  });

  it('ends work added after its end at once, and refuses a value then', () => {
    const scope = projectScope();
    disposeProjectScope();
    const late = vi.fn();
    scope.add(late);
    expect(late).toHaveBeenCalledTimes(1);
    expect(() => scope.get(seen.slot)).toThrow(/disposed/);
    // The live scope is the next novel's.
    expect(projectScope()).not.toBe(scope);
    expect(seen().size).toBe(0);
  });

  it('keeps a value set in place of the made one until the scope ends', () => {
    const fake = new Map([['假', 1]]);
    projectScope().set(seen.slot, fake);
    expect(seen()).toBe(fake);
    leaveNovel();
    expect(seen()).not.toBe(fake);
  });
});

describe('fresh scopes in tests', () => {
  const notices = pageState('test notices', () => [] as string[]);

  it('begin with nothing a case before them left, of the page or of the novel', () => {
    notices().push('上一个用例');
    seen().set('上一个用例', 1);
    const page = pageScope.current();
    const novel = projectScope();
    freshScopes();
    expect(page.disposed && novel.disposed).toBe(true);
    expect(notices()).toEqual([]);
    expect(seen().size).toBe(0);
  });

  it('a switch of novels leaves the page scope alone', () => {
    freshScopes();
    notices().push('整页');
    const page = pageScope.current();
    leaveNovel();
    expect(pageScope.current()).toBe(page);
    expect(notices()).toEqual(['整页']);
  });

  it('a slot is made per scope object, not per module', () => {
    const slot = scopeSlot('test counter', () => ({ n: 0 }));
    const a = new Scope('a');
    const b = new Scope('b');
    a.get(slot).n += 1;
    expect(b.get(slot).n).toBe(0);
    expect(a.get(slot).n).toBe(1);
  });
});
