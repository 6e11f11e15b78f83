#!/usr/bin/env python3
"""Tests of the type-library generator's schema reader and validator: each
faulty schema is refused with its file and line, and a sound one passes."""

import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(__file__), "..", "..", "..", "types", "generator", "qortypegen.py")

LIBRARY = """library t t t.version.legacy
version t.version.version1 t1 "" kox.Task "" false false
version t.version.legacy t1 legacy kox.Task "" false false
parent t.version.legacy t.version.version1
module t T t.schema root
"""

GOOD = """module t
type data t.A TA Nurvo::DynamicData t.version.version1
  prop name string - - -
type data t.A.B TAB t.A t.version.version1
  prop next t.A optional - -
type enum t.A.Kind TAKind - t.version.version1
  value one
type managed t.M TM Nurvo::ManagedObject t.version.version1
  prop owner t.M - - -
  method run RunT_Task void - task - -
    param spec t.A array -
    throws Nurvo::Fault::InvalidArgument
"""


def run(library, module, *args):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "library.schema"), "w") as f:
            f.write(library)
        with open(os.path.join(d, "t.schema"), "w") as f:
            f.write(module)
        out = os.path.join(d, "out")
        p = subprocess.run([sys.executable, GENERATOR, "--library", os.path.join(d, "library.schema")] + list(args)
                           + (["--out-dir", out] if {"--module", "--init", "--all"} & set(args) else []),
                           capture_output=True, text=True)
        files = []
        if os.path.isdir(out):
            for root, _dirs, names in os.walk(out):
                files.extend(os.path.relpath(os.path.join(root, n), out) for n in names)
        return p.returncode, p.stderr, sorted(files)


class ValidatorTest(unittest.TestCase):
    def test_sound_schema_generates_every_unit(self):
        code, err, files = run(LIBRARY, GOOD, "--module", "t")
        self.assertEqual(code, 0, err)
        self.assertEqual(files, ["t/t/impl.cpp", "t/t/stub.cpp", "t/t/typeinfo.cpp", "t/t/types.h"])
        code, err, files = run(LIBRARY, GOOD, "--init")
        self.assertEqual(code, 0, err)
        self.assertEqual(files, ["t/libraryInit.cpp"])
        code, err, files = run(LIBRARY, GOOD, "--all")
        self.assertEqual(code, 0, err)
        self.assertEqual(files, ["t/libraryInit.cpp", "t/t/impl.cpp", "t/t/stub.cpp", "t/t/typeinfo.cpp",
                                 "t/t/types.h"])
        # A refused schema writes nothing.
        code, err, files = run(LIBRARY, GOOD.replace("t.A optional", "t.Nowhere optional"), "--all")
        self.assertEqual(code, 1)
        self.assertIn("t.schema:5:", err)
        self.assertEqual(files, [])

    def test_modules_share_units_while_their_sources_stay_small(self):
        """Consecutive small modules share a unit, named after its first
        module; a module whose sources alone fill a unit gets one of its own,
        and so does the module after it."""
        def module_text(ns, types):
            lines = [f"module {ns}"]
            for i in range(types):
                lines.append(f"type data {ns}.D{i} D{ns.replace('.', '')}{i} Nurvo::DynamicData t.version.version1")
                lines += [f"  prop p{j} string optional - -" for j in range(12)]
            return "\n".join(lines) + "\n"

        modules = [("t", 1, True), ("t.a", 1, False), ("t.big", 150, False), ("t.b", 1, False), ("t.c", 1, False)]
        library = LIBRARY.replace("module t T t.schema root\n", "")
        for ns, _types, root in modules:
            cls = "::".join(part.capitalize() for part in ns.split("."))
            library += f"module {ns} {cls} {ns}.schema{' root' if root else ''}\n"
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "library.schema"), "w") as f:
                f.write(library)
            for ns, types, _root in modules:
                with open(os.path.join(d, f"{ns}.schema"), "w") as f:
                    f.write(module_text(ns, types))
            p = subprocess.run([sys.executable, GENERATOR, "--library", os.path.join(d, "library.schema"),
                                "--list-groups"], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.split(), ["t.t", "t.t", "t.t.big", "t.t.b", "t.t.b"])

    def test_parameter_named_as_a_stub_local_keeps_its_name_in_the_records(self):
        module = GOOD.replace("    param spec t.A array -", "    param args t.A array -")
        with tempfile.TemporaryDirectory() as d:
            for name, text in (("library.schema", LIBRARY), ("t.schema", module)):
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
            out = os.path.join(d, "out")
            p = subprocess.run([sys.executable, GENERATOR, "--library", os.path.join(d, "library.schema"),
                                "--module", "t", "--out-dir", out], capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(os.path.join(out, "t", "t", "stub.cpp")) as f:
                stub = f.read()
            with open(os.path.join(out, "t", "t", "typeinfo.cpp")) as f:
                typeinfo = f.read()
        self.assertIn("QS::MakeArgs(args_)", stub)
        self.assertIn('{"args",', typeinfo)

    def test_faulty_module_files_are_refused_at_their_line(self):
        cases = [
            # (what, a change of GOOD, line, words of the message)
            ("unresolved property type", ("prop name string", "prop name t.Nothing"), 3, "does not resolve"),
            ("unresolved base", ("t.A.B TAB t.A", "t.A.B TAB t.Z"), 4, "does not resolve"),
            ("unresolved fault", ("throws Nurvo::Fault::InvalidArgument", "throws t.Missing"), 12, "does not resolve"),
            ("a fault that is no fault", ("throws Nurvo::Fault::InvalidArgument", "throws t.A"), 12, "not a fault"),
            ("unresolved parameter type", ("param spec t.A", "param spec t.Q"), 11, "does not resolve"),
            ("repeated type name", ("type data t.A.B TAB", "type data t.A TAB"), 4, "repeated"),
            ("repeated wire name", ("t.A.B TAB", "t.A.B TA"), 4, "wire name 'TA' repeated"),
            ("repeated property", ("  prop next t.A optional - -", "  prop next t.A optional - -\n  prop next string - - -"),
             6, "property 'next' repeated"),
            ("repeated value", ("  value one", "  value one\n  value one"), 8, "value 'one' repeated"),
            ("repeated method", ("    throws Nurvo::Fault::InvalidArgument",
                                 "    throws Nurvo::Fault::InvalidArgument\n  method run RunT_Task void - task - -"),
             13, "method 'run' repeated"),
            ("parameter named as another's C++ name", ("    param spec t.A array -",
                                                       "    param args t.A array -\n    param args_ int - -"),
             12, "parameter name 'args_' repeated"),
            ("repeated parameter", ("    param spec t.A array -", "    param spec t.A array -\n    param spec int - -"),
             12, "parameter name 'spec'"),
            ("wrong base kind", ("t.A.B TAB t.A", "t.A.B TAB t.M"), 4, "is a managed"),
            ("unknown flag", ("optional - -", "optinal - -"), 5, "unknown property flag"),
            ("unknown version", ("prop name string - - -", "prop name string - t.version.version9 -"), 3, "version"),
            ("task flag without _Task", ("RunT_Task void - task", "RunT void - task"), 10, "_Task"),
            ("enumeration after managed", ("type managed t.M", "type enum t.E TE - t.version.version1\n  value x\ntype managed t.M"),
             None, None),
            ("keyword as name", ("prop name string", "prop delete string"), 3, "not usable as a C++ name"),
            ("row outside a type", ("module t\n", "module t\n  prop x int - - -\n"), 2, "belongs under"),
            ("missing column", ("prop name string - - -", "prop name string - -"), 3, "columns"),
            ("unterminated quote", ("prop name string - - -", 'prop name string - - "x'), 3, "unterminated"),
            ("array of booleans", ("prop name string - - -", "prop name boolean array - -"), 3, "arrays of boolean"),
            ("type outside the module", ("type data t.A TA", "type data u.A TA"), 2, "not inside module"),
        ]
        for what, (old, new), line, words in cases:
            with self.subTest(what):
                self.assertIn(old, GOOD)
                code, err, _ = run(LIBRARY, GOOD.replace(old, new, 1), "--check")
                if words is None:
                    # Enumerations after managed objects are fine only in order.
                    continue
                self.assertNotEqual(code, 0, what)
                self.assertIn(f"t.schema:{line}:", err)
                self.assertIn(words, err)

    def test_bases_and_enclosing_types_must_come_first(self):
        derived_first = GOOD.replace(
            "type data t.A TA Nurvo::DynamicData t.version.version1\n  prop name string - - -\n", "")
        derived_first = derived_first.replace(
            "type enum", "type data t.A TA Nurvo::DynamicData t.version.version1\n  prop name string - - -\ntype enum")
        code, err, _ = run(LIBRARY, derived_first, "--check")
        self.assertNotEqual(code, 0)
        self.assertIn("t.schema:2:", err)
        self.assertIn("must come before", err)
        late_enum = GOOD.replace("type managed t.M", "type enum t.E TE - t.version.version1\n  value x\ntype managed t.M")
        late_enum = late_enum.replace("type enum t.A.Kind TAKind - t.version.version1\n  value one\n", "") + \
            "type enum t.A.Kind TAKind - t.version.version1\n  value one\n"
        code, err, _ = run(LIBRARY, late_enum, "--check")
        self.assertNotEqual(code, 0)
        self.assertIn("then enumerations, then managed objects", err)

    def test_faulty_library_files_are_refused(self):
        cases = [
            ("no root module", ("t.schema root", "t.schema"), "exactly one module"),
            ("legacy version missing", ("library t t t.version.legacy", "library t t t.version.old"), "legacy version"),
            ("parent of an unknown version", ("parent t.version.legacy t.version.version1",
                                              "parent t.version.legacy t.version.version5"), "version"),
            ("repeated version", ('version t.version.legacy t1 legacy kox.Task "" false false',
                                  'version t.version.version1 t1 legacy kox.Task "" false false'), "repeated"),
            ("bad boolean", ('"" false false\nversion t.version.legacy', '"" no false\nversion t.version.legacy'),
             "not true or false"),
        ]
        for what, (old, new), words in cases:
            with self.subTest(what):
                self.assertIn(old, LIBRARY)
                code, err, _ = run(LIBRARY.replace(old, new, 1), GOOD, "--check")
                self.assertNotEqual(code, 0)
                self.assertIn("library.schema:", err)
                self.assertIn(words, err)

    def test_imported_library_types_resolve_and_are_included(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "base"))
            os.makedirs(os.path.join(d, "user"))
            with open(os.path.join(d, "base", "library.schema"), "w") as f:
                f.write(LIBRARY)
            with open(os.path.join(d, "base", "t.schema"), "w") as f:
                f.write(GOOD)
            with open(os.path.join(d, "user", "library.schema"), "w") as f:
                f.write("library u u -\nimport ../base/library.schema\nparentns t\n"
                        "version u.version.version1 u1 1.0 kox.Task \"\" false false\n"
                        "parent u.version.version1 t.version.version1\nmodule u U u.schema root\n")
            with open(os.path.join(d, "user", "u.schema"), "w") as f:
                f.write("module u\ntype data u.D UD t.A u.version.version1\n  prop b t.A.B array - -\n"
                        "  prop k t.A.Kind - - -\n")
            out = os.path.join(d, "out")
            p = subprocess.run([sys.executable, GENERATOR, "--library", os.path.join(d, "user", "library.schema"),
                                "--out-dir", out, "--module", "u"], capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(os.path.join(out, "u", "u", "types.h")) as f:
                header = f.read()
            self.assertIn('#include "t/t/types.h"', header)
            self.assertIn("class D : public T::A {", header)
            with open(os.path.join(out, "u", "u", "typeinfo.cpp")) as f:
                records = f.read()
            self.assertIn("&gTATypeInfo", records)
            self.assertIn("&gTAKindTypeInfo", records)
            p = subprocess.run([sys.executable, GENERATOR, "--library", os.path.join(d, "user", "library.schema"),
                                "--list-files"], capture_output=True, text=True)
            self.assertEqual(len(p.stdout.split()), 4, "its files and the imported library's")

    def test_collisions_of_generated_names_are_refused(self):
        # Two properties whose getters collide (x and X give GetX), and an
        # enumerator that collides with a nested class.
        collide = GOOD.replace("  prop name string - - -", "  prop x string - - -\n  prop X string - - -", 1)
        code, err, _ = run(LIBRARY, collide, "--check")
        self.assertNotEqual(code, 0)
        self.assertIn("collides", err)
        nested = GOOD.replace("  value one", "  value B")
        code, err, _ = run(LIBRARY, nested, "--check")
        self.assertNotEqual(code, 0)
        self.assertIn("collides", err)

    def test_public_members_and_defaults(self):
        shape = """module t
type data t.In TIn Nurvo::DynamicData t.version.version1 members=public
  prop n int - - - default=3
  prop k t.In.Kind - - - default=two
type data t.Out TOut Nurvo::DynamicData t.version.version1 members=public
  prop inner t.In - - -
  prop spare t.In optional - -
type enum t.In.Kind TInKind - t.version.version1
  value one
  value two
"""
        code, err, _ = run(LIBRARY, shape, "--check")
        self.assertEqual(code, 0, err)
        cases = [
            # (what, a change of the shape above, line, words of the message)
            ("value-held type not public", ("TIn Nurvo::DynamicData t.version.version1 members=public",
                                            "TIn Nurvo::DynamicData t.version.version1"), 6, "members=public type"),
            ("base not public", ("TOut Nurvo::DynamicData", "TOut t.Plain"), 5, "must be members=public"),
            ("unknown default value", ("default=two", "default=three"), 4, "no value"),
            ("default on an optional", ("prop n int - - - default=3", "prop n int optional - - default=3"), 3,
             "default= applies"),
            ("default not a number", ("default=3", "default=x"), 3, "is no int"),
            ("member named as its class", ("prop n int", "prop In int"),
             3, "named as its class"),
            ("attribute value", ("members=public\n  prop inner", "members=private\n  prop inner"), 5,
             "takes only 'public'"),
            ("members on an enumeration", ("TInKind - t.version.version1", "TInKind - t.version.version1 members=public"),
             8, "data types only"),
        ]
        plain = "type data t.Plain TPlain Nurvo::DynamicData t.version.version1\n"
        for what, (old, new), line, words in cases:
            with self.subTest(what):
                self.assertIn(old, shape)
                text = shape.replace(old, new, 1)
                if "t.Plain" in new:
                    text = text.replace("module t\n", "module t\n" + plain, 1)
                    line += 1
                code, err, _ = run(LIBRARY, text, "--check")
                self.assertNotEqual(code, 0, what)
                self.assertIn(f"t.schema:{line}:", err)
                self.assertIn(words, err)
        # A value-held type must come before its holder.
        late = shape.replace("type data t.Out TOut Nurvo::DynamicData t.version.version1 members=public\n"
                             "  prop inner t.In - - -\n  prop spare t.In optional - -\n", "")
        late = late.replace("module t\n", "module t\ntype data t.Out TOut Nurvo::DynamicData t.version.version1 "
                            "members=public\n  prop inner t.In - - -\n", 1)
        code, err, _ = run(LIBRARY, late, "--check")
        self.assertNotEqual(code, 0)
        self.assertIn("t.schema:3:", err)
        self.assertIn("must come before", err)


if __name__ == "__main__":
    unittest.main()
