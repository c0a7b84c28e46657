// @vitest-environment node
// The agent launcher script: its model conversions and argument rewriting as a module, and as a
// program with a baked agent path, a pinned model and the real agent's end passed on.
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { CURSOR_SPEED_ENDING } from '../../../ui/llm/cursor/model-names';
import { launcherInc } from './gen_launcher_inc.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const scriptPath = join(here, 'kavi-cursor-agent.cjs');
const source = readFileSync(scriptPath, 'utf8');
const launcher = createRequire(import.meta.url)(scriptPath) as {
  cliModelToAcpValue: (model: string) => string;
  resolveAcpArgvModel: (cliModel: string, pinned: string) => string;
  rewriteAcpArgs: (args: string[], pinned: string) => string[];
};

describe('cliModelToAcpValue', () => {
  it.each([
    ['auto', ''],
    ['default', ''],
    ['', ''],
    ['AUTO', ''],
    ['gpt-5.5', 'gpt-5.5'],
    ['composer-2', 'composer-2.5'],
    ['composer-2.5-fast', 'composer-2.5[fast=true]'],
    ['cursor-composer-2', 'composer-2.5[fast=false]'],
    ['kimi-k2-thinking', 'kimi-k2'],
    ['gpt-5.5-extra-high', 'gpt-5.5[effort=xhigh]'],
    ['gpt-5.5-xhigh-fast', 'gpt-5.5[effort=xhigh,fast=true]'],
    ['gpt-5.5[effort=max,fast=true]', 'gpt-5.5[effort=xhigh,fast=true]'],
    ['gpt-5.5-fast[effort=low]', 'gpt-5.5[effort=low,fast=true]'],
    ['cursor-gpt-5.5-high', 'gpt-5.5[effort=high,fast=false]'],
    ['composer-2.5_fast', 'composer-2.5[fast=true]'],
    ['gpt-5.5-high_FAST', 'gpt-5.5[effort=high,fast=true]'],
  ])('%j gives %j', (input, want) => {
    expect(launcher.cliModelToAcpValue(input)).toBe(want);
  });
});

describe('rewriteAcpArgs with the pinned model gpt-5.5', () => {
  it.each([
    [['acp'], ['acp', '--model', 'gpt-5.5']],
    [['--workspace', 'W', 'acp', '--mode', 'ask'], ['--workspace', 'W', 'acp', '--model', 'gpt-5.5', '--mode', 'ask']],
    [['acp', '--model', 'auto'], ['acp', '--model', 'gpt-5.5']],
    [['acp', '--model', 'gpt-5.4'], ['acp', '--model', 'gpt-5.4']],
    [['acp', '--model'], ['acp', '--model', 'gpt-5.5']],
    [['--version'], ['--version']],
    [['acp', '--model', ' gpt-5.4 '], ['acp', '--model', 'gpt-5.4']],
    [['acp', '--model', 'gpt-5.4[fast=true]'], ['acp', '--model', 'gpt-5.5']],
  ])('%j', (args, want) => {
    expect(launcher.rewriteAcpArgs(args, 'gpt-5.5')).toEqual(want);
  });

  it('leaves the arguments alone without a usable pin', () => {
    expect(launcher.rewriteAcpArgs(['acp', '--mode', 'ask'], 'gpt-5.5[fast=true]')).toEqual(['acp', '--mode', 'ask']);
    expect(launcher.rewriteAcpArgs(['acp', '--model', 'default'], '')).toEqual(['acp', '--model', 'default']);
    expect(launcher.resolveAcpArgvModel('', ' auto ')).toBe('');
  });
});

describe('the embedded copy', () => {
  it('is this script', () => {
    expect(readFileSync(join(here, 'launcher_script.inc'), 'utf8')).toBe(launcherInc(source));
  });
});

describe('the script as a program', () => {
  let dir: string;
  beforeEach(() => {
    dir = mkdtempSync(join(tmpdir(), 'kavi-launcher-'));
  });
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  // The script as the program writes it: CR LF lines, the agent path baked in as JSON text.
  const bake = (folder: string, agent: string | null) => {
    mkdirSync(folder, { recursive: true });
    const baked = agent === null ? '""' : JSON.stringify(agent);
    const file = join(folder, 'kavi-cursor-agent.cjs');
    writeFileSync(file, source.replace('__KAVI_BAKED_AGENT__', baked).replace(/\n/g, '\r\n'));
    return file;
  };
  const fakeAgent = (body: string) => {
    const folder = join(dir, 'real agent 小说');
    mkdirSync(folder, { recursive: true });
    const file = join(folder, 'agent');
    writeFileSync(file, `#!/bin/sh\n${body}\n`);
    chmodSync(file, 0o755);
    return file;
  };
  const run = (script: string, args: string[], env: Record<string, string> = {}) =>
    spawnSync(process.execPath, [script, ...args], {
      encoding: 'utf8',
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin', ...env },
    });

  it('runs the baked agent with the pinned model and its own streams', () => {
    const agent = fakeAgent(`printf '%s|' "$@"; cat`);
    const script = bake(join(dir, 'kavi-agent'), agent);
    writeFileSync(join(dir, 'kavi-agent', 'kavi-acp-model'), ' gpt-5.5 ');
    const r = spawnSync(process.execPath, [script, '--workspace', 'W', 'acp'], {
      encoding: 'utf8',
      input: 'from stdin',
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin', KAVI_CURSOR_AGENT_REAL: '' },
    });
    expect(r.status).toBe(0);
    expect(r.stdout).toBe('--workspace|W|acp|--model|gpt-5.5|from stdin');
  });

  it('prefers the pin of CURSOR_CONFIG_DIR and ignores auto and default', () => {
    const agent = fakeAgent(`printf '%s|' "$@"`);
    const script = bake(join(dir, 'kavi-agent'), agent);
    writeFileSync(join(dir, 'kavi-agent', 'kavi-acp-model'), ' auto ');
    expect(run(script, ['acp']).stdout).toBe('acp|');
    mkdirSync(join(dir, 'config'));
    writeFileSync(join(dir, 'config', 'kavi-acp-model'), 'composer-2.5\n');
    writeFileSync(join(dir, 'kavi-agent', 'kavi-acp-model'), 'gpt-5.5');
    expect(run(script, ['acp'], { CURSOR_CONFIG_DIR: join(dir, 'config') }).stdout).toBe('acp|--model|composer-2.5|');
    writeFileSync(join(dir, 'config', 'kavi-acp-model'), 'default');
    expect(run(script, ['acp'], { CURSOR_CONFIG_DIR: join(dir, 'config') }).stdout).toBe('acp|--model|gpt-5.5|');
  });

  it('takes KAVI_CURSOR_AGENT_REAL over the baked path', () => {
    const agent = fakeAgent(`echo real`);
    const script = bake(join(dir, 'kavi-agent'), join(dir, 'missing-agent'));
    expect(run(script, ['--version'], { KAVI_CURSOR_AGENT_REAL: agent }).stdout).toBe('real\n');
  });

  it('refuses to run without an agent', () => {
    const script = bake(join(dir, 'kavi-agent'), null);
    const r = run(script, ['acp']);
    expect(r.status).toBe(1);
    expect(r.stderr).toBe('KAVI cursor agent wrapper: no real agent path\n');
  });

  it('reports an agent that cannot be started with exit code 1', () => {
    const script = bake(join(dir, 'kavi-agent'), join(dir, 'no such agent'));
    const r = run(script, ['--version']);
    expect(r.status).toBe(1);
    expect(r.stderr).toContain('KAVI cursor agent wrapper: ');
  });

  it("ends with the agent's exit code, or by the agent's signal", () => {
    const three = bake(join(dir, 'a'), fakeAgent('exit 3'));
    expect(run(three, ['update']).status).toBe(3);
    const killed = bake(join(dir, 'b'), fakeAgent('kill -TERM $$'));
    const r = run(killed, ['update']);
    expect(r.status).toBeNull();
    expect(r.signal).toBe('SIGTERM');
  });
});

describe('the speed ending', () => {
  it('is one rule for the launcher and the page', () => {
    const script = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'kavi-cursor-agent.cjs'), 'utf8');
    expect(script).toContain(`const SPEED_ENDING = ${CURSOR_SPEED_ENDING.toString()};`);
  });
});
