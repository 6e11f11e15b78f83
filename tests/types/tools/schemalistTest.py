#!/usr/bin/env python3
"""Checks of schemalist.py: the listing of a small library with every kind
of record (golden text), and the refusal of bad schema files with the file
and line of the fault.

    schemalistTest.py <path of schemalist.py>
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

LISTER = None

LIBRARY = textwrap.dedent("""\
    # A library of two modules; the second is the root and carries the table.
    library demo demo demo.version.legacy
    extern data Kox::TaskInfo kox.TaskInfo gKoxTaskInfoTypeInfo kox.version.version1 kox/task.h
    extern managed Kox::Task kox.Task gKoxTaskTypeInfo kox.version.version1 -
    parentns kox
    version demo.version.version1 demo "" kox.Task "" false false
    version demo.version.legacy demo "legacy" kox.Task "" false false
    parent demo.version.version1 kox.version.version1
    parent demo.version.legacy demo.version.version1
    module demo Demo demo.schema root
    module demo.extra Demo::Extra extra.schema
    """)

MODULE = textwrap.dedent("""\
    module demo
    type data demo.Spec DemoSpec Nurvo::DynamicData demo.version.version1 dynprops=true
      prop name string - - -            # a comment after a row
      prop "quote\\"d" string optional,secret demo.version.legacy "Global.KPServer" msgid="a#b"
      prop info Kox::TaskInfo array - -
    type fault demo.Failed DemoFailed Nurvo::Fault::SecurityError demo.version.version1
    type enum demo.Spec.Mode DemoSpecMode - demo.version.version1
      value "on"
      value "-"
      value ""
    type managed demo.Service DemoService Nurvo::ManagedObject demo.version.version1
      method run Run_Task demo.Spec array task - - resultsince=demo.version.legacy
        param spec demo.Spec optional - priv=Read
        param when dateTime - demo.version.legacy
        throws demo.Failed
        throws demo.Failed
      method ping Ping int - - demo.version.legacy "Global.KPServer"
      method owner Owner Kox::TaskInfo - - - -
        subclasspriv demo.Spec Read
      method stop Stop void - - - -
      prop task Kox::Task readonly - -
    """)

EXTRA = textwrap.dedent("""\
    module demo.extra
    type data demo.extra.Note DemoExtraNote demo.Spec demo.version.version1
    """)

GOLDEN = textwrap.dedent("""\
    library "demo"
    loader 0 "demo" versions=no
    loader 1 "demo" versions=yes
    parentns 0 "kox"
    version 0 "demo.version.version1" wsdlNamespace="demo" versionId="" taskTypeName="kox.Task" serviceNamespace="" isLegacy=false hasTwoOperationsForTaskMethods=false
    version 1 "demo.version.legacy" wsdlNamespace="demo" versionId="legacy" taskTypeName="kox.Task" serviceNamespace="" isLegacy=false hasTwoOperationsForTaskMethods=false
    parent 0 "demo.version.version1" "kox.version.version1"
    parent 1 "demo.version.legacy" "demo.version.version1"
    type 0 DATA_OBJECT "demo.extra.Note" wsdlName="DemoExtraNote" version="demo.version.version1" base="demo.Spec" dynamic=false functions=ok
    type 1 DATA_OBJECT "demo.Spec" wsdlName="DemoSpec" version="demo.version.version1" base="yendl.DynamicData" dynamic=true functions=ok
      property 0 "name" type="string" flags=0 version="demo.version.version1" privId=null msgIdFormat=null
      property 1 "quote\\"d" type="string" flags=514 version="demo.version.legacy" privId="Global.KPServer" msgIdFormat="a#b"
      property 2 "info" type="kox.TaskInfo" flags=1 version="demo.version.version1" privId=null msgIdFormat=null
    type 2 FAULT "demo.Failed" wsdlName="DemoFailed" version="demo.version.version1" base="yendl.fault.SecurityError" dynamic=false functions=ok
    type 3 ENUM "demo.Spec.Mode" wsdlName="DemoSpecMode" version="demo.version.version1" values=3
      value 0 "on"
      value 1 "-"
      value 2 ""
    type 4 MOREF "demo.Service" wsdlName="DemoService" version="demo.version.version1" base="yendl.ManagedObject" lookup=yes dispatch=yes stubFactory=yes methodObjects=yes
      method 0 "run" wsdlName="Run_Task" flags=1 version="demo.version.version1" privId=null subclassPrivs=null
        result name=\"result\" type="demo.Spec" flags=1 version="demo.version.legacy" privId=null
        param 0 "spec" type="demo.Spec" flags=2 version="demo.version.version1" privId="Read"
        param 1 "when" type="dateTime" flags=0 version="demo.version.legacy" privId=null
        fault 0 "demo.Failed"
        fault 1 "demo.Failed"
      method 1 "ping" wsdlName="Ping" flags=0 version="demo.version.legacy" privId="Global.KPServer" subclassPrivs=null
        result name=\"result\" type="int" flags=0 version="yendl.version.version0" privId=null
      method 2 "owner" wsdlName="Owner" flags=0 version="demo.version.version1" privId=null subclassPrivs=1
        result name=\"result\" type="kox.TaskInfo" flags=0 version="kox.version.version1" privId=null
        subclasspriv 0 "demo.Spec" "Read"
      method 3 "stop" wsdlName="Stop" flags=0 version="demo.version.version1" privId=null subclassPrivs=null
        result name=\"result\" type=null flags=0 version="yendl.version.version0" privId=null
      property 0 "task" type="kox.Task" flags=4 version="demo.version.version1" privId=null msgIdFormat=null
      getter 4 "task"
    """)


def run(files, library="library.schema"):
    with tempfile.TemporaryDirectory() as directory:
        for name, text in files.items():
            with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, LISTER, os.path.join(directory, library)], capture_output=True,
                              text=True)
        return done.returncode, done.stdout, done.stderr.replace(directory + os.sep, "")


class SchemaListTest(unittest.TestCase):
    def test_listing_of_every_record_kind(self):
        status, out, err = run({"library.schema": LIBRARY, "demo.schema": MODULE, "extra.schema": EXTRA})
        self.assertEqual(err, "")
        self.assertEqual(status, 0)
        self.maxDiff = None
        self.assertEqual(out, GOLDEN)

    def test_bad_schemas_are_refused_with_file_and_line(self):
        cases = [
            ("unknown flag", "prop name string optinal - -", "demo.schema:3: unknown flag 'optinal'"),
            ("unterminated quote", 'prop name "string - - -', "demo.schema:3: unterminated quote"),
            ("undeclared type", "prop name Kox::Nothing - - -", "demo.schema:3: the type 'Kox::Nothing' is not"),
            ("missing column", "prop name string -", "demo.schema:3: 'prop' needs 5 columns, has 3"),
            ("extra column", "prop name string - - - extra", "demo.schema:3: 'prop' has too many columns"),
            ("unknown attribute", "prop name string - - - colour=red", "demo.schema:3: unknown attribute 'colour'"),
            ("unknown record", "propp name string - - -", "demo.schema:3: unknown record 'propp'"),
            ("value outside an enum", "value on", "demo.schema:3: 'value' outside an enumeration"),
            ("param outside a method", "param x int - -", "demo.schema:3: 'param' outside a method"),
        ]
        for title, row, message in cases:
            with self.subTest(title):
                module = "module demo\ntype data demo.Spec DemoSpec Nurvo::DynamicData demo.version.version1\n" + row + "\n"
                library = "library demo demo -\nmodule demo Demo demo.schema root\n"
                status, out, err = run({"library.schema": library, "demo.schema": module})
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertIn(message, err)

    def test_bad_library_files_are_refused(self):
        cases = [
            ("no root", "library demo demo -\nmodule demo Demo demo.schema\n", "exactly one module must be marked root"),
            ("record before library", "module demo Demo demo.schema root\n", "library.schema:1: the first record"),
            ("missing module file", "library demo demo -\nmodule demo Demo none.schema root\n", "none.schema: cannot read"),
            ("bad boolean", "library demo demo -\nversion v demo 1 t s maybe false\n", "library.schema:2: 'maybe' is"),
        ]
        for title, library, message in cases:
            with self.subTest(title):
                status, _, err = run({"library.schema": library, "demo.schema": "module demo\n"})
                self.assertEqual(status, 1)
                self.assertIn(message, err)


if __name__ == "__main__":
    LISTER = sys.argv.pop(1)
    unittest.main()
