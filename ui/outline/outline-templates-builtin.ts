// The two report pages the program ships: used when neither the project nor the skill folders hold
// a usable template, and copied as the skills' template.html. No script: folding is <details>,
// jumping is anchors, and the pages are shown only in the sandboxed preview frame.

const BASE_STYLE = `
:root { color-scheme: light; --ink: #2b2a27; --muted: #7a7568; --line: #e4dfd3; --paper: #fbf8f1; --card: #ffffff; --accent: #8a5a2b; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.7 "Noto Serif CJK SC", "Source Han Serif SC", serif; color: var(--ink); background: var(--paper); }
header.top { padding: 20px 28px 12px; border-bottom: 1px solid var(--line); background: var(--card); }
header.top .kicker { color: var(--muted); font-size: 12px; letter-spacing: .1em; }
header.top h1 { margin: 4px 0; font-size: 22px; }
header.top .goal, header.top .summary { color: var(--muted); margin: 0 0 8px; }
.chip { display: inline-block; margin: 0 6px 6px 0; padding: 1px 10px; border: 1px solid var(--line); border-radius: 999px; background: var(--paper); font-size: 12px; }
.layout { display: grid; grid-template-columns: minmax(320px, 1fr) minmax(420px, 1.4fr); gap: 16px; padding: 16px 28px; }
.panels { display: flex; flex-direction: column; gap: 12px; }
.panel { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 10px 14px; overflow-x: auto; }
.panel-head { display: flex; align-items: baseline; justify-content: space-between; gap: 8px; }
.panel-head h2 { margin: 0 0 6px; font-size: 15px; }
.note { color: var(--muted); font-size: 12px; }
table { border-collapse: collapse; width: 100%; font-size: 13px; }
th, td { border-bottom: 1px solid var(--line); padding: 3px 6px; text-align: left; vertical-align: top; }
.matrix td, .matrix th { text-align: center; }
.empty, .caption, .legend, .rule { color: var(--muted); font-size: 12px; }
.warn { color: #a33b2b; font-size: 12px; }
.nav { position: sticky; top: 0; z-index: 1; display: flex; flex-wrap: wrap; gap: 6px; padding: 8px 28px; background: var(--paper); border-bottom: 1px solid var(--line); }
.nav a { color: var(--accent); text-decoration: none; font-size: 12px; }
.nav-title { color: var(--muted); font-size: 12px; margin-right: 6px; }
details { margin: 4px 0; }
summary { cursor: pointer; }
details.node, details.card, details.story { border-left: 3px solid var(--line); padding-left: 10px; }
details.story, details.card { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 8px 12px; margin-bottom: 10px; }
svg.curve { width: 100%; height: auto; }
svg .area { fill: rgba(138, 90, 43, .12); }
svg .line { fill: none; stroke: var(--accent); stroke-width: 2; }
svg .guide { stroke: var(--line); }
svg .sep { stroke: #c9c2b2; }
svg .peak { fill: #a33b2b; }
svg text { font-size: 12px; fill: var(--muted); }
`;

export const BUILTIN_VOLUME_TEMPLATE = `<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>卷纲折叠树</title>
<style>${BASE_STYLE}
details.stage.qi { border-left-color: #5b8c5a; }
details.stage.cheng { border-left-color: #3f6e9c; }
details.stage.zhuan { border-left-color: #b5652d; }
details.stage.he { border-left-color: #a33b2b; }
</style>
</head>
<body>
<header class="top">
<div class="kicker">卷纲折叠树 · 10 故事 × 10 环节</div>
<h1>__VOLUME_TITLE__</h1>
<p class="goal">__VOLUME_GOAL__</p>
<div class="chips">__VOLUME_CHIPS__</div>
</header>
__VOLUME_NAV__
<div class="layout">
<aside class="panels">
__VOLUME_POSITION__
</aside>
<aside class="panels">
__VOLUME_LEDGER__
__VOLUME_REVERSALS__
__VOLUME_SIDELINES__
__VOLUME_HOOKS__
__VOLUME_ESCALATION__
__VOLUME_RIVALS__
__VOLUME_FORESHADOWS__
__VOLUME_CAST__
__VOLUME_PACING__
</aside>
</div>
<main class="layout" style="grid-template-columns: 1fr;">
__VOLUME_TREE__
</main>
</body>
</html>
`;

export const BUILTIN_CHAPTER_TEMPLATE = `<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>章纲卡片流</title>
<style>${BASE_STYLE}
details.card > summary b { color: var(--accent); }
</style>
</head>
<body>
<header class="top">
<div class="kicker">章纲卡片流 · 17 节标准 × 卷纲骨架对齐</div>
<h1>__CHAPTER_TITLE__</h1>
<div class="summary">__CHAPTER_SUMMARY__</div>
<div class="chips">__CHAPTER_CHIPS__</div>
</header>
__CHAPTER_NAV__
<div class="layout">
<aside class="panels">
__CHAPTER_ALIGN__
__CHAPTER_EXPECT__
__CHAPTER_FORES__
__CHAPTER_SCENE__
__CHAPTER_CURVE__
__CHAPTER_CHECK__
</aside>
<main class="cards">
__CHAPTER_CARDS__
</main>
</div>
</body>
</html>
`;
