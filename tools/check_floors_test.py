#!/usr/bin/env python3
"""The floor check on tiny trees: a clean tree passes, each kind of backward use fails and is
named by file and line."""

import io
import os
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stdout, redirect_stderr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_floors  # noqa: E402

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_floors.py")

# A tree that keeps every floor: each file uses only its own floor or lower ones.
CLEAN = {
    "src/platform/log.hpp": "#pragma once\n",
    "src/runtime/runtime.hpp": '#include "platform/log.hpp"\n',
    "src/lib/ipc.hpp": '#include "runtime/runtime.hpp"\n#include <vector>\n',
    "src/proxy/proxy.hpp": '#include "lib/ipc.hpp"\n',
    "src/app_state/app_state.hpp": '#include "proxy/proxy.hpp"\n',
    "src/commands/fs/read.cpp": '#include "commands/fs/read.hpp"\n#include "app_state/app_state.hpp"\n',
    "src/commands/fs/read.hpp": "#pragma once\n",
    "src/commands/fs/near.cpp": '#include "read.hpp"\n',
    "src/shell/plugins/store.cpp": '#include "commands/fs/read.hpp"\n',
    "src/app/root.cpp": '#include "shell/plugins/store.cpp"\n#include "commands/fs/read.hpp"\n',
    "src/main_serve.cpp": '#include "app/root.cpp"\n',
    "ui/platform/index.ts": "export const x = 1;\n",
    "ui/lib/strings.ts": "import { x } from '../platform';\n",
    "ui/llm/client.ts": "import {\n  x,\n} from '../platform/index';\nimport React from 'react';\n",
    "ui/project/store.ts": "import '../llm/client';\nexport * from '../lib/strings';\n",
    "ui/writing/WritingView.tsx": "import { s } from '../project/store';\nconst V = () => import('./Editor');\n",
    "ui/writing/Editor.tsx": "import { x } from '../platform';\n",
    "ui/sidebar/Tree.tsx": "import { s } from '../project/store';\n",
    "ui/chat/Composer.tsx": "import { s } from '../project/store';\n",
    "ui/outline/Panel.tsx": "import { Composer } from '../chat/Composer';\n",
    "ui/shell/areas.ts": "export const areas = [() => import('../writing/WritingView'), () => import('../sidebar/Tree')];\n",
    "ui/main.tsx": "import { areas } from './shell/areas';\n",
}

# Each case adds one file (or replaces one) and names the faults expected, as "file:line".
BROKEN = [
    ("src lib up to app_state", {"src/lib/hook.cpp": '#include "lib/ipc.hpp"\n#include "app_state/app_state.hpp"\n'},
     ["src/lib/hook.cpp:2"]),
    ("src platform up to shell",
     {"src/platform/opener.cpp": '#include "platform/log.hpp"\n\n#include "shell/plugins/store.cpp"\n'},
     ["src/platform/opener.cpp:3"]),
    ("src command area into another", {"src/commands/project/dir.cpp": '#include "commands/fs/read.hpp"\n'},
     ["src/commands/project/dir.cpp:1"]),
    ("src shell up to the composition root", {"src/shell/host.cpp": '#include "app/root.cpp"\n'},
     ["src/shell/host.cpp:1"]),
    ("src folder on no floor", {"src/misc/thing.cpp": "int x;\n"}, ["src/misc/thing.cpp:1"]),
    ("ui llm up to project", {"ui/llm/settings-source.ts": "// seam\nimport { s } from '../project/store';\n"},
     ["ui/llm/settings-source.ts:2"]),
    ("ui project up to shell, over several lines",
     {"ui/project/Panel.tsx": "import {\n  areas,\n} from '../shell/areas';\n"}, ["ui/project/Panel.tsx:1"]),
    ("ui area into another area", {"ui/writing/Side.tsx": "export { Tree } from '../sidebar/Tree';\n"},
     ["ui/writing/Side.tsx:1"]),
    ("ui chat kit up to an area", {"ui/chat/Reply.tsx": "import { V } from '../writing/WritingView';\n"},
     ["ui/chat/Reply.tsx:1"]),
    ("ui project up to the chat kit", {"ui/project/Chat.ts": "import { Composer } from '../chat/Composer';\n"},
     ["ui/project/Chat.ts:1"]),
    ("ui lazy import of the shell from platform",
     {"ui/platform/late.ts": "export const load = () => import('../shell/areas');\n"}, ["ui/platform/late.ts:1"]),
    ("ui mocked module of a higher floor", {"ui/lib/x.test.ts": "vi.mock('../project/store', () => ({}));\n"},
     ["ui/lib/x.test.ts:1"]),
]

# Files of one folder using one another in a circle: each case names the one fault expected.
CIRCLES = [
    ("ui two files, one by a type", {
        "ui/writing/Panels.tsx": "import { x } from '../platform';\nimport type { Filter } from './Editor';\n",
        "ui/writing/Editor.tsx": "import { x } from '../platform';\nimport { Panel } from './Panels';\n",
    }, "ui/writing/Editor.tsx:2", "(Editor.tsx -> Panels.tsx -> Editor.tsx)"),
    ("ui three files, one lazily", {
        "ui/lib/a.ts": "import { b } from './b';\n",
        "ui/lib/b.ts": "\n\nexport const load = () => import('./c');\n",
        "ui/lib/c.ts": "import { a } from './a';\n",
    }, "ui/lib/a.ts:1", "(a.ts -> b.ts -> c.ts -> a.ts)"),
    ("ui through a folder's index", {
        "ui/lib/a.ts": "import { b } from './b';\n",
        "ui/lib/b/index.ts": "export const b = 1;\n",
        "ui/lib/b.ts": "import { a } from './a';\n",
    }, "ui/lib/a.ts:1", "(a.ts -> b.ts -> a.ts)"),
    ("src header and source", {
        "src/lib/ipc.hpp": '#include "runtime/runtime.hpp"\n#include "lib/ipc_detail.hpp"\n',
        "src/lib/ipc_detail.hpp": '#include "ipc.hpp"\n',
    }, "src/lib/ipc.hpp:2", "(ipc.hpp -> ipc_detail.hpp -> ipc.hpp)"),
]

# Uses that look like a circle but are none.
NO_CIRCLES = [
    ("a lazy import named in a doc comment", {
        "ui/lib/sections.ts": "/**\n * One line each: `register('net', lazy(() => import('./Net')))`.\n */\nexport const s = 1;\n",
        "ui/lib/Net.tsx": "import { s } from './sections';\n",
    }),
    ("a line comment", {
        "ui/lib/sections.ts": "// import { n } from './Net';\nexport const s = 1;\n",
        "ui/lib/Net.tsx": "import { s } from './sections';\n",
    }),
    ("the same names in two folders", {
        "ui/lib/a.ts": "import { b } from './b';\n",
        "ui/lib/b.ts": "export const b = 1;\n",
        "ui/llm/b.ts": "import { a } from '../lib/a';\n",
        "ui/llm/a.ts": "import { b } from './b';\n",
    }),
]


def build(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run(root, *extra):
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        code = check_floors.main([root, *extra])
    return code, out.getvalue(), err.getvalue()


class FloorCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            build(root, CLEAN)
            code, out, _ = run(root)
            self.assertEqual((code, out), (0, ""))

    def test_each_backward_use_fails_naming_file_and_line(self):
        for name, files, expected in BROKEN:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                build(root, {**CLEAN, **files})
                code, out, _ = run(root)
                self.assertEqual(code, 1, out)
                named = [line.split(": ", 1)[0] for line in out.splitlines()]
                self.assertEqual(named, expected, out)

    def test_circle_within_a_folder_fails_once_naming_its_files(self):
        for name, files, expected, path in CIRCLES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                build(root, {**CLEAN, **files})
                code, out, _ = run(root)
                self.assertEqual(code, 1, out)
                lines = out.splitlines()
                self.assertEqual([line.split(": ", 1)[0] for line in lines], [expected], out)
                self.assertIn("goes round in a circle within its folder " + path, lines[0])

    def test_uses_that_close_no_circle_pass(self):
        for name, files in NO_CIRCLES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                build(root, {**CLEAN, **files})
                self.assertEqual(run(root)[:2], (0, ""))

    def test_command_line_exit_status(self):
        with tempfile.TemporaryDirectory() as root:
            build(root, {**CLEAN, **BROKEN[0][1]})
            done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
            self.assertEqual(done.returncode, 1)
            self.assertIn("src/lib/hook.cpp:2: includes \"app_state/app_state.hpp\": runs up a floor", done.stdout)


if __name__ == "__main__":
    unittest.main()
