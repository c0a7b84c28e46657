#!/usr/bin/env node
// The launcher the local proxy runs in place of the Cursor agent: it starts the real `agent`
// with the same arguments and streams, except that every ACP run ("acp" among the arguments)
// carries a plain model id after "--model" whenever one is at hand: the one already on the
// command line when it is usable, else the model pinned in "kavi-acp-model".
// The program writes this file into its agent folder, with the real agent's path baked in.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

// Protocol ids that stand for another id (keys lower-case).
const ACP_ALIASES = { auto: 'default', 'composer-2': 'composer-2.5' };
// Tried in this order, so "extra-high" and "xhigh" win over "high".
const EFFORTS = ['extra-high', 'xhigh', 'minimal', 'medium', 'high', 'none', 'low', 'max'];

function bakedAgent() {
  try {
    const value = JSON.parse(String.raw`__KAVI_BAKED_AGENT__`);
    return typeof value === 'string' ? value : '';
  } catch {
    return '';
  }
}

function isDefaultModel(text) {
  return text === '' || text === 'default' || text === 'auto';
}

function asCliModel(text) {
  const t = String(text ?? '').trim();
  if (isDefaultModel(t) || t.includes('[')) return '';
  return t;
}

function endsWithIgnoreCase(text, suffix) {
  return text.length >= suffix.length && text.slice(text.length - suffix.length).toLowerCase() === suffix.toLowerCase();
}

// The effort word that ends the id after "-" or "_", if any.
function trailingEffort(id) {
  for (const word of EFFORTS) {
    if (endsWithIgnoreCase(id, `-${word}`) || endsWithIgnoreCase(id, `_${word}`)) return word;
  }
  return '';
}

// A speed ending, "-fast" or "_fast": the same rule as the page's CURSOR_SPEED_ENDING.
const SPEED_ENDING = /[-_]fast$/i;

function toCursorAcpModelId(input) {
  const trimmed = String(input ?? '').trim();
  if (trimmed === '') return '';
  if (trimmed === 'default') return 'default';
  let id = trimmed;
  const bracket = id.indexOf('[');
  if (bracket >= 0) id = id.slice(0, bracket).trim();
  if (id.toLowerCase().startsWith('cursor-')) id = id.slice('cursor-'.length);
  id = id.replace(SPEED_ENDING, '');
  const effort = trailingEffort(id);
  if (effort) id = id.slice(0, -(effort.length + 1));
  if (endsWithIgnoreCase(id, '-thinking') || endsWithIgnoreCase(id, '_thinking')) id = id.slice(0, -'-thinking'.length);
  const alias = ACP_ALIASES[id.toLowerCase()] ?? ACP_ALIASES[trimmed.toLowerCase()];
  return alias ?? id;
}

function normalizeEffort(value) {
  const v = String(value ?? '').trim().toLowerCase();
  return v === 'extra-high' || v === 'max' ? 'xhigh' : v;
}

// A "name=value" parameter at the start of the text or right after "[" or ",".
function parameter(text, name) {
  const m = new RegExp(`(?:^|[\\[,])${name}\\s*=\\s*([^,\\]]*)`, 'i').exec(text);
  return m ? m[1] : undefined;
}

function inferFast(text) {
  if (/(?:^|[[,])fast\s*=\s*true(?=[,\]]|$)/i.test(text)) return true;
  if (/(?:^|[[,])fast\s*=\s*false(?=[,\]]|$)/i.test(text)) return false;
  const base = text.split('[')[0];
  return SPEED_ENDING.test(base);
}

function inferEffort(text) {
  const given = parameter(text, 'effort');
  if (given !== undefined) return normalizeEffort(given);
  let base = text.split('[')[0];
  base = base.replace(SPEED_ENDING, '');
  const word = trailingEffort(base);
  return word ? normalizeEffort(word) : '';
}

function toCursorAcpModelValue(base, fast, effort) {
  const entries = [];
  if (effort) entries.push(`effort=${effort}`);
  if (fast === true) entries.push('fast=true');
  else if (fast === false) entries.push('fast=false');
  return entries.length ? `${base}[${entries.join(',')}]` : base;
}

/** The protocol's model value for a command-line model name ("" for the agent's default). */
function cliModelToAcpValue(input) {
  const text = String(input ?? '').trim();
  if (isDefaultModel(text)) return '';
  const id = toCursorAcpModelId(text);
  if (id === '' || id === 'default') return '';
  const base = text.split('[')[0];
  const fastSuffix = SPEED_ENDING.test(base);
  const cursorPrefix = base.toLowerCase().startsWith('cursor-');
  const effort = inferEffort(text);
  if (text.includes('[')) return toCursorAcpModelValue(id, inferFast(text), effort || undefined);
  if (!fastSuffix && !cursorPrefix && !effort) return id;
  const fast = fastSuffix ? true : cursorPrefix ? false : undefined;
  return toCursorAcpModelValue(id, fast, effort || undefined);
}

/** The model an ACP run should carry: the command line's when usable, else the pinned one. */
function resolveAcpArgvModel(cliModel, pinnedModel) {
  return asCliModel(cliModel) || asCliModel(pinnedModel);
}

function withModel(args, model) {
  const copy = args.slice();
  const at = copy.indexOf('--model');
  if (at >= 0) {
    if (at + 1 < copy.length) copy[at + 1] = model;
    else copy.push(model);
  } else {
    copy.splice(copy.indexOf('acp') + 1, 0, '--model', model);
  }
  return copy;
}

/** The arguments of a run, with the model put in for an ACP run. */
function rewriteAcpArgs(args, pinnedModel) {
  if (!args.includes('acp')) return args;
  const at = args.indexOf('--model');
  const cliModel = at >= 0 && at + 1 < args.length ? args[at + 1] : '';
  const model = resolveAcpArgvModel(cliModel, pinnedModel);
  return model ? withModel(args, model) : args;
}

function readPinnedModel() {
  const places = [];
  if (process.env.CURSOR_CONFIG_DIR) places.push(path.join(process.env.CURSOR_CONFIG_DIR, 'kavi-acp-model'));
  places.push(path.join(__dirname, 'kavi-acp-model'));
  for (const file of places) {
    let text;
    try {
      text = fs.readFileSync(file, 'utf8').trim();
    } catch {
      continue;
    }
    if (text && text !== 'default' && text !== 'auto') return text;
  }
  return '';
}

function run() {
  const real = process.env.KAVI_CURSOR_AGENT_REAL || bakedAgent();
  if (!real) {
    process.stderr.write('KAVI cursor agent wrapper: no real agent path\n');
    process.exit(1);
  }
  const args = rewriteAcpArgs(process.argv.slice(2), readPinnedModel());
  const child = spawn(real, args, { stdio: 'inherit' });
  child.on('error', (error) => {
    process.stderr.write(`KAVI cursor agent wrapper: ${error.message}\n`);
    process.exit(1);
  });
  child.on('exit', (code, signal) => {
    if (signal) process.kill(process.pid, signal);
    process.exit(code ?? 1);
  });
}

module.exports = { cliModelToAcpValue, resolveAcpArgvModel, rewriteAcpArgs };

if (require.main === module) run();
