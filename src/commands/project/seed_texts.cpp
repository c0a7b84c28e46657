/*
 * Holds the seed files' contents as raw string literals, so quotes, backslashes and line breaks
 * stand exactly as they are stored. Each text starts right after its opening delimiter, since a
 * line break there would become a blank first line. Notes on a text belong above its constant,
 * because inside it they would become part of the file.
 */
#include "commands/project/seed_texts.hpp"

namespace kavi::project::seeds {

// The page types stand both in the table and in the frontmatter's type line, and the two lists
// must be kept in step. The text ends without a final line break.
const std::string_view kSchemaFull = R"seed(# 小说项目 Schema

## 页面类型

| 类型 | 目录 | 用途 |
|------|------|------|
| chapter | KZ/chapters/ | 章节正文 |
| outline | KZ/outlines/ | 大纲（总纲/分卷/章节） |
| entity | KZ/entities/ | 人物、地点、组织、物品 |
| concept | KZ/concepts/ | 设定、能力体系、世界观规则 |
| source | KZ/sources/ | 参考资料 |
| query | KZ/queries/ | 待解决的创作问题 |
| comparison | KZ/comparisons/ | 对比分析 |
| synthesis | KZ/synthesis/ | 综合总结 |
| overview | KZ/ | 项目概述 |

## 命名规范

- 文件名：`kebab-case.md`
- 人物：使用角色名（如 `林烬.md`）
- 地点：使用地名（如 `皇城.md`）
- 章节：`第N章-标题.md`（如 `第1章-暗夜.md`）
- 大纲：`总纲.md`、`第N卷大纲.md`

## Frontmatter

所有页面必须包含 YAML frontmatter：

```yaml
---
type: chapter | outline | entity | concept | source | query | comparison | synthesis | overview
title: 标题
tags: []
related: []
created: YYYY-MM-DD
updated: YYYY-MM-DD
---
```

章节页面额外包含：
```yaml
chapter_number: 1
chapter_status: draft | writing | review | done
```

大纲页面额外包含：
```yaml
outline_type: master-outline | volume-outline | chapter-outline
```

## 交叉引用规则

- 使用 `[[页面名]]` 语法链接页面
- 人物页面应出现在 `KZ/index.md` 中
- 章节页面引用出场人物和地点
- 大纲页面引用相关章节

## 矛盾处理

当设定出现矛盾时：
1. 在相关页面标注矛盾
2. 创建或更新查询页面追踪问题
3. 解决后在综合页面中记录)seed";

// Leaves out query, comparison and synthesis, from the table and the type line alike.
const std::string_view kSchemaShort = R"seed(# 小说项目 Schema

## 页面类型

| 类型 | 目录 | 用途 |
|------|------|------|
| chapter | KZ/chapters/ | 章节正文 |
| outline | KZ/outlines/ | 大纲（总纲/分卷/章节） |
| entity | KZ/entities/ | 人物、地点、组织、物品 |
| concept | KZ/concepts/ | 设定、能力体系、世界观规则 |
| source | KZ/sources/ | 参考资料 |
| overview | KZ/ | 概述页面 |

## Frontmatter

所有页面必须包含 YAML frontmatter：

```yaml
---
type: chapter | outline | entity | concept | source | overview
title: 标题
tags: []
related: []
created: YYYY-MM-DD
updated: YYYY-MM-DD
---
```

章节页面额外包含：
```yaml
chapter_number: 1
chapter_status: draft | writing | review | done
outline_type: master-outline | volume-outline | chapter-outline
```
)seed";

// The HTML comments are prompts for the writer and do not show in rendered Markdown.
const std::string_view kPurpose = R"seed(# 小说项目目标

## 核心设定

<!-- 小说核心世界观和主题 -->

## 主要人物

<!-- 列出主要角色及其核心特征 -->

1.
2.
3.

## 故事范围

<!-- 故事涵盖的内容范围 -->

**包含：**
-

**不包含：**
-

## 当前进度

<!-- 更新写作进度 -->

> 待开始
)seed";

// Has headings for the full schema's page types apart from overview, with nothing listed under
// them yet.
const std::string_view kIndex = R"seed(# 索引

## 人物

## 设定

## 参考资料

## 待解决问题

## 对比分析

## 综合总结

## 章节

## 大纲
)seed";

// The placeholder must be filled before writing, or the first entry would be headed "## {}".
const std::string_view kLogTemplate = R"seed(# 创作日志

## {}

- 项目创建
)seed";

// Frontmatter is recognised only at the very start of a page, so nothing may come before the first
// dashes.
const std::string_view kOverview = R"seed(---
type: overview
title: 项目概述
tags: []
related: []
---

# 概述

<!-- 提供小说项目的高层摘要，包括核心设定、主要人物和当前进度。定期更新。 -->
)seed";

// Turning Markdown links off makes Obsidian write the [[page]] links that the full schema asks
// for. The filters keep .kavi and other tool folders out of its searches.
const std::string_view kObsidianApp = R"seed({
  "attachmentFolderPath": "raw/assets",
  "userIgnoreFilters": [
    ".cache",
    ".kavi",
    ".superpowers"
  ],
  "useMarkdownLinks": false,
  "newLinkFormat": "shortest",
  "showUnsupportedFiles": false
})seed";

const std::string_view kObsidianAppearance = R"seed({
  "baseFontSize": 16,
  "theme": "obsidian"
})seed";

// Graph and backlink are views of the same [[page]] links.
const std::string_view kObsidianCorePlugins = R"seed({
  "file-explorer": true,
  "global-search": true,
  "graph": true,
  "backlink": true,
  "tag-pane": true,
  "page-preview": true,
  "outgoing-link": true,
  "starred": true
})seed";

}  // namespace kavi::project::seeds
