"""scripts/check-layers on small made-up trees: a layers.txt as CMake writes
it in a build folder and a source tree beside it, each case in a temporary
directory of its own."""

import pathlib
import subprocess
import tempfile
import unittest

CHECK_LAYERS = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

# base <- store <- app, and app also on base: the shape of the real diagram.
LAYERS = "base:\nstore:base\napp:base,store\n"
FILES = {
    "base/log.h": "#pragma once\n#include <string>\n",
    "store/repo.h": '#pragma once\n#include "base/log.h"\n',
    "store/repo.cpp": '#include "store/repo.h"\n#include "base/log.h"\n',
    "app/main.cpp": '#include "store/repo.h"\n#include "base/log.h"\n',
}


def run(layers, files):
    """check-layers' exit status and output (stdout and stderr) on the tree."""
    with tempfile.TemporaryDirectory(prefix="check-layers-") as top:
        build, src = pathlib.Path(top, "build"), pathlib.Path(top, "src")
        build.mkdir()
        (build / "layers.txt").write_text(layers)
        for name, text in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        r = subprocess.run([str(CHECK_LAYERS), str(build), str(src)], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=60)
        return r.returncode, r.stdout + r.stderr


class CheckLayersTest(unittest.TestCase):
    def test_a_tree_that_keeps_to_its_layers_passes(self):
        status, out = run(LAYERS, FILES)
        self.assertEqual(status, 0, out)
        self.assertIn("includes match the declared layers", out)

    def test_each_fault_fails_and_is_named(self):
        cases = [
            ("an include of an undeclared folder",
             LAYERS, {**FILES, "base/log.cpp": '#include "store/repo.h"\n'},
             'src/base/log.cpp: includes "store/repo.h" but base does not depend on store'),
            ("a declared dependency nothing includes",
             LAYERS, {**FILES, "app/main.cpp": '#include "store/repo.h"\n'},
             "app: depends on base but includes nothing of it"),
            ("a folder without a library",
             LAYERS, {**FILES, "extra/tool.cpp": "int main() {}\n"},
             "extra/tool.cpp: its folder has no library in CMakeLists.txt"),
            ("Asio outside the network folders",
             LAYERS, {**FILES, "base/log.cpp": "#include <boost/asio/ip/tcp.hpp>\n"},
             "src/base/log.cpp: includes <boost/asio/ip/tcp.hpp>; only ['http/server', 'live'] see Asio/Beast"),
            ("a handler that speaks to a repository",
             LAYERS, {**FILES, "app/handler.cpp": '#include "store/repo.h"\n'},
             'src/app/handler.cpp: a handler includes "store/repo.h"; it asks its service instead'),
            ("a middleware that speaks to a repository",
             LAYERS, {**FILES, "app/token_middleware.h": '#include "store/repo.h"\n'},
             'src/app/token_middleware.h: a handler includes "store/repo.h"; it asks its service instead'),
            ("a cycle in the declared layers",
             "base:\nstore:base,app\napp:base,store\n",
             {**FILES, "store/repo.cpp": '#include "store/repo.h"\n#include "base/log.h"\n#include "app/main.h"\n',
              "app/main.h": "#pragma once\n"},
             "CMakeLists.txt: the declared layers form a cycle: app -> store -> app"),
            ("a cycle of three made by includes",
             LAYERS, {**FILES, "base/log.cpp": '#include "app/main.h"\n', "app/main.h": "#pragma once\n",
                      "app/main.cpp": '#include "store/repo.h"\n'},
             "src/: the includes form a cycle between folders: app -> store -> base -> app"),
        ]
        for name, layers, files, problem in cases:
            with self.subTest(name):
                status, out = run(layers, files)
                self.assertEqual(status, 1, out)
                self.assertIn(problem, out.splitlines())
                self.assertIn("check-layers: includes and CMakeLists.txt disagree", out)

    def test_a_declared_cycle_is_named_once_whichever_folder_it_is_entered_by(self):
        status, out = run("a:b\nb:c\nc:a\n", {"a/x.h": '#include "b/x.h"\n', "b/x.h": '#include "c/x.h"\n',
                                              "c/x.h": '#include "a/x.h"\n'})
        self.assertEqual(status, 1, out)
        self.assertEqual([line for line in out.splitlines() if "cycle" in line],
                         ["CMakeLists.txt: the declared layers form a cycle: a -> b -> c -> a"])


if __name__ == "__main__":
    unittest.main()
