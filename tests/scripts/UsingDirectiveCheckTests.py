"""The build's check for using-directives at namespace scope (scripts/check-using-directives): what
it takes for code, what it passes over, and how the build step sees a failure."""
import importlib.machinery
import importlib.util
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1)
loader = importlib.machinery.SourceFileLoader("check_using_directives", SCRIPT)
check = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
loader.exec_module(check)


class Directives(unittest.TestCase):
    def test_the_lines_flagged(self):
        cases = [
            ("at file scope", "using namespace tensor;\n", [1]),
            ("in a named namespace", "namespace tensor {\nusing namespace detail;\n}\n", [2]),
            ("in a nested name", "namespace tensor::backend {\nusing namespace detail;\n}\n", [2]),
            ("in an anonymous namespace", "namespace {\n\nusing namespace detail;\n}\n", [3]),
            ("in an inline namespace", "inline namespace v1 { using namespace detail; }\n", [1]),
            ("in an extern block", 'extern "C" {\nusing namespace detail;\n}\n', [2]),
            ("each of several", "using namespace a;\nvoid f() {}\nusing namespace b;\n", [1, 3]),
            ("split over lines", "using\n  namespace tensor;\n", [1]),
            ("in a function", "void f() {\n  using namespace detail;\n}\n", []),
            ("in a member function", "struct S {\n  void f() { using namespace detail; }\n};\n", []),
            ("in a lambda at namespace scope", "namespace t {\nauto f = [] { using namespace d; };\n}\n", []),
            ("in a block of a function in a namespace", "namespace t {\nvoid f() {\n  {\n    using namespace d;\n  }\n}\n}\n", []),
            ("a using-declaration", "using tensor::Tensor;\nusing Shape = std::vector<int>;\n", []),
            ("a namespace alias", "namespace fs = std::filesystem;\nusing namespace fs;\n", [2]),
            ("in comments", "// using namespace a;\n/* {\nusing namespace b; */\n", []),
            ("in strings", 'auto s = "using namespace a; {";\nauto r = R"x(}\nusing namespace b;)x";\n', []),
            # Braces that are not code must not move the scope: the directive after them is at file scope.
            ("after braces in literals", "void f() { g(\"{\", '{'); }\nusing namespace a;\n", [2]),
            ("after a raw string's brace", 'auto r = R"(})";\nnamespace n {\n}\nusing namespace a;\n', [4]),
            ("after a macro's brace", "#define OPEN {\n#define WIDE \\\n  {\nusing namespace a;\n", [4]),
            ("after a digit separator", "int n = 1'000;\nvoid f() { char c = '}'; }\nusing namespace a;\n", [3]),
        ]
        for name, text, lines in cases:
            with self.subTest(name):
                self.assertEqual(list(check.directives(text)), lines)


class Program(unittest.TestCase):
    """The build runs the check over its sources and stamps its output when they pass."""

    def run_check(self, folder, sources):
        names = []
        for name, text in sources.items():
            (folder / name).write_text(text)
            names.append(str(folder / name))
        (folder / "sources").write_text("\n".join(names) + "\n")
        stamp = folder / "checked"
        done = subprocess.run([sys.executable, SCRIPT, "--list", str(folder / "sources"), "--stamp", str(stamp)],
                              capture_output=True, text=True)
        return done, stamp.exists()

    def test_a_directive_fails_the_step_naming_its_file_and_line(self):
        with tempfile.TemporaryDirectory() as d:
            folder = pathlib.Path(d)
            done, stamped = self.run_check(folder, {"Clean.cpp": "void f() { using namespace std; }\n",
                                                    "Ops.cpp": "#include <vector>\n\nusing namespace detail;\n"})
            self.assertEqual(done.returncode, 1)
            self.assertIn(f"{folder / 'Ops.cpp'}:3: error: using-directive at namespace scope", done.stderr)
            self.assertNotIn("Clean.cpp", done.stderr)
            self.assertFalse(stamped)

    def test_clean_sources_pass_and_stamp(self):
        with tempfile.TemporaryDirectory() as d:
            done, stamped = self.run_check(pathlib.Path(d), {"Clean.cpp": "void f() { using namespace std; }\n",
                                                            "Plain.cpp": "int g() { return 1; }\n"})
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertTrue(stamped)


if __name__ == "__main__":
    unittest.main()
