#!/usr/bin/env python3
"""Lists a type library from its schema files alone, in the text that the
registry-dump tool (qortyperegdump, format in registryDump.h) prints for the
library once it is loaded. Comparing the two listings checks that the
generated library registers exactly what its schema says.

This reader is written apart from the generator and shares no code with it:
it knows the schema format (types/generator/SCHEMA.md) and the fixed rules
by which records follow from a schema, nothing of how the records are made.

    schemalist.py <library.schema>

Exit status: 0, or 1 with a message naming the file and line of bad input.
"""

import os
import sys

# The object model's builtin types, named in the schema and in the registry
# by the same lower-case names.
BUILTINS = {
    "string", "boolean", "byte", "short", "int", "long", "double", "dateTime",
    "binary", "any", "TypeName", "MethodName", "PropertyPath",
}

# The object model's own types: the class a schema names, the IDL name the
# registry knows them by.
OBJECT_MODEL = {
    "Nurvo::DynamicData": "yendl.DynamicData",
    "Nurvo::ManagedObject": "yendl.ManagedObject",
    "Nurvo::MethodFault": "yendl.MethodFault",
    "Nurvo::KeyAnyValue": "yendl.KeyAnyValue",
    "Nurvo::Fault::SecurityError": "yendl.fault.SecurityError",
    "Nurvo::Fault::SystemError": "yendl.fault.SystemError",
    "Nurvo::Fault::InvalidArgument": "yendl.fault.InvalidArgument",
}

VERSION0 = "yendl.version.version0"

PROPERTY_FLAGS = {
    "array": 1, "optional": 2, "readonly": 4, "link": 8, "linkable": 16,
    "stringlink": 32, "list": 64, "set": 128, "map": 256, "secret": 512,
    "silent": 1024,
}
PARAM_FLAGS = {"array": 1, "optional": 2}
METHOD_FLAGS = {"task": 1, "internal": 256}

KINDS = {"data": "DATA_OBJECT", "fault": "FAULT", "enum": "ENUM", "managed": "MOREF"}


class SchemaError(Exception):
    pass


class Token:
    """One column: its text, and whether it was written in quotes (a quoted
    "-" is the text itself, a bare - is none)."""

    def __init__(self, text, quoted):
        self.text = text
        self.quoted = quoted

    def value(self):
        """The column's string, or None for a bare -."""
        if not self.quoted and self.text == "-":
            return None
        return self.text


def tokenize(line, where):
    tokens = []
    i = 0
    n = len(line)
    while i < n:
        c = line[i]
        if c in " \t\r\n":
            i += 1
            continue
        if c == "#":
            break
        text = []
        quoted = False
        whole_quoted = c == '"'
        comment = False
        while i < n and line[i] not in " \t\r\n":
            c = line[i]
            if c == "#":
                comment = True
                break
            if c == '"':
                quoted = True
                i += 1
                closed = False
                while i < n:
                    c = line[i]
                    if c == "\\" and i + 1 < n and line[i + 1] in '"\\':
                        text.append(line[i + 1])
                        i += 2
                    elif c == '"':
                        i += 1
                        closed = True
                        break
                    else:
                        text.append(c)
                        i += 1
                if not closed:
                    raise SchemaError("%s: unterminated quote" % where)
            else:
                text.append(c)
                i += 1
        if text or quoted:
            tokens.append(Token("".join(text), whole_quoted))
        if comment:
            break
    return tokens


def split_attributes(tokens, columns, allowed, where, keyword):
    """The first `columns` tokens, and the trailing key=value attributes."""
    if len(tokens) < columns:
        raise SchemaError("%s: '%s' needs %d columns, has %d" % (where, keyword, columns, len(tokens)))
    attributes = {}
    for token in tokens[columns:]:
        if token.quoted or "=" not in token.text:
            raise SchemaError("%s: '%s' has too many columns" % (where, keyword))
        key, value = token.text.split("=", 1)
        if key not in allowed:
            raise SchemaError("%s: unknown attribute '%s'" % (where, key))
        attributes[key] = value
    return tokens[:columns], attributes


def read_records(path):
    """(where, keyword, tokens) for every record of a file."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise SchemaError("%s: cannot read: %s" % (path, e.strerror))
    except UnicodeDecodeError:
        raise SchemaError("%s: not UTF-8 text" % path)
    for number, line in enumerate(lines, 1):
        where = "%s:%d" % (path, number)
        tokens = tokenize(line, where)
        if tokens:
            yield where, tokens[0].text, tokens[1:]


def parse_flags(token, table, where):
    text = token.value()
    if text is None:
        return 0
    value = 0
    for word in text.split(","):
        if word not in table:
            raise SchemaError("%s: unknown flag '%s'" % (where, word))
        value |= table[word]
    return value


def parse_bool(token, where):
    if token.text not in ("true", "false"):
        raise SchemaError("%s: '%s' is neither true nor false" % (where, token.text))
    return token.text == "true"


class Library:
    def __init__(self):
        self.name = None
        self.loader = None
        self.externs = {}  # class -> (idlName, version)
        self.parentns = []
        self.versions = []
        self.parents = []
        self.modules = []  # (idlNamespace, file, root)
        self.types = []  # in file order, module by module in the library file's order
        self.imported = []  # types of imported libraries


def read_library(path, seen):
    path = os.path.normpath(path)
    if path in seen:
        raise SchemaError("%s: imported in a cycle" % path)
    seen = seen | {path}
    lib = Library()
    directory = os.path.dirname(path)
    for where, keyword, tokens in read_records(path):
        if lib.name is None and keyword != "library":
            raise SchemaError("%s: the first record must be 'library'" % where)
        if keyword == "library":
            if lib.name is not None:
                raise SchemaError("%s: a second 'library' record" % where)
            cols, _ = split_attributes(tokens, 3, (), where, keyword)
            lib.name, lib.loader = cols[0].text, cols[1].text
        elif keyword == "import":
            cols, _ = split_attributes(tokens, 1, (), where, keyword)
            other = read_library(os.path.join(directory, cols[0].text), seen)
            lib.imported.extend(other.types)
            lib.imported.extend(other.imported)
            lib.externs.update(other.externs)
        elif keyword == "extern":
            cols, _ = split_attributes(tokens, 6, (), where, keyword)
            if cols[0].text not in KINDS:
                raise SchemaError("%s: unknown kind '%s'" % (where, cols[0].text))
            lib.externs[cols[1].text] = (cols[2].text, cols[4].text)
        elif keyword == "parentns":
            cols, _ = split_attributes(tokens, 1, (), where, keyword)
            lib.parentns.append(cols[0].value())
        elif keyword == "version":
            cols, _ = split_attributes(tokens, 7, (), where, keyword)
            lib.versions.append([c.value() for c in cols[:5]] +
                                [parse_bool(cols[5], where), parse_bool(cols[6], where)])
        elif keyword == "parent":
            cols, _ = split_attributes(tokens, 2, (), where, keyword)
            lib.parents.append((cols[0].value(), cols[1].value()))
        elif keyword == "module":
            if len(tokens) == 4 and tokens[3].text == "root" and not tokens[3].quoted:
                tokens = tokens[:3]
                root = True
            else:
                root = False
            cols, _ = split_attributes(tokens, 3, (), where, keyword)
            lib.modules.append((cols[0].text, os.path.join(directory, cols[2].text), root))
        else:
            raise SchemaError("%s: unknown record '%s'" % (where, keyword))
    if lib.name is None:
        raise SchemaError("%s: no 'library' record" % path)
    if sum(1 for m in lib.modules if m[2]) != 1:
        raise SchemaError("%s: exactly one module must be marked root" % path)
    for namespace, module_path, _ in lib.modules:
        lib.types.extend(read_module(module_path, namespace))
    return lib


class TypeDef:
    def __init__(self, kind, name, wire, base, since, module, where, attributes):
        self.kind = kind
        self.name = name
        self.wire = wire
        self.base = base
        self.since = since
        self.module = module
        self.where = where
        self.dynamic = attributes.get("dynprops") == "true"
        self.props = []  # (where, name, type, flags, since, privId, msgid)
        self.values = []
        self.methods = []


class MethodDef:
    def __init__(self, where, name, wire, result, result_flags, flags, since, priv, result_since):
        self.where = where
        self.name = name
        self.wire = wire
        self.result = result
        self.result_flags = result_flags
        self.flags = flags
        self.since = since
        self.priv = priv
        self.result_since = result_since
        self.params = []  # (where, name, type, flags, since, privId)
        self.faults = []  # (where, type)
        self.subclass_privs = []  # (typeName, privId)


def read_module(path, namespace):
    types = []
    module = None
    current = None
    method = None
    for where, keyword, tokens in read_records(path):
        if module is None:
            if keyword != "module":
                raise SchemaError("%s: the first record must be 'module'" % where)
            cols, _ = split_attributes(tokens, 1, (), where, keyword)
            module = cols[0].text
            if module != namespace:
                raise SchemaError("%s: module '%s' is listed as '%s' in the library" % (where, module, namespace))
            continue
        if keyword == "type":
            cols, attributes = split_attributes(tokens, 5, ("dynprops", "members"), where, keyword)
            kind = cols[0].text
            if kind not in KINDS:
                raise SchemaError("%s: unknown kind '%s'" % (where, kind))
            current = TypeDef(kind, cols[1].text, cols[2].value(), cols[3].value(), cols[4].value(), module,
                              where, attributes)
            types.append(current)
            method = None
        elif keyword == "prop":
            if current is None or current.kind == "enum":
                raise SchemaError("%s: 'prop' outside a data, fault or managed type" % where)
            cols, attributes = split_attributes(tokens, 5, ("msgid", "default"), where, keyword)
            current.props.append((where, cols[0].text, cols[1].text, parse_flags(cols[2], PROPERTY_FLAGS, where),
                                  cols[3].value(), cols[4].value(), attributes.get("msgid")))
        elif keyword == "value":
            if current is None or current.kind != "enum":
                raise SchemaError("%s: 'value' outside an enumeration" % where)
            cols, _ = split_attributes(tokens, 1, (), where, keyword)
            current.values.append(cols[0].text)
        elif keyword == "method":
            if current is None or current.kind != "managed":
                raise SchemaError("%s: 'method' outside a managed type" % where)
            cols, attributes = split_attributes(tokens, 7, ("resultsince",), where, keyword)
            method = MethodDef(where, cols[0].text, cols[1].value(), cols[2].text,
                               parse_flags(cols[3], PARAM_FLAGS, where), parse_flags(cols[4], METHOD_FLAGS, where),
                               cols[5].value(), cols[6].value(), attributes.get("resultsince"))
            current.methods.append(method)
        elif keyword in ("param", "throws", "subclasspriv"):
            if method is None:
                raise SchemaError("%s: '%s' outside a method" % (where, keyword))
            if keyword == "param":
                cols, attributes = split_attributes(tokens, 4, ("priv",), where, keyword)
                method.params.append((where, cols[0].text, cols[1].text, parse_flags(cols[2], PARAM_FLAGS, where),
                                      cols[3].value(), attributes.get("priv")))
            elif keyword == "throws":
                cols, _ = split_attributes(tokens, 1, (), where, keyword)
                method.faults.append((where, cols[0].text))
            else:
                cols, _ = split_attributes(tokens, 2, (), where, keyword)
                method.subclass_privs.append((cols[0].text, cols[1].value()))
        else:
            raise SchemaError("%s: unknown record '%s'" % (where, keyword))
    if module is None:
        raise SchemaError("%s: no 'module' record" % path)
    return types


def quote(text):
    if text is None:
        return "null"
    out = ['"']
    for byte in text.encode("utf-8"):
        c = chr(byte)
        if c in '"\\':
            out.append("\\" + c)
        elif byte < 0x20 or byte > 0x7E:
            out.append("\\x%02X" % byte)
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


class Lister:
    def __init__(self, lib):
        self.lib = lib
        self.by_name = {}
        for t in lib.imported + lib.types:
            self.by_name[t.name] = t

    def ref(self, name, where):
        """The IDL name of the registered type a column names."""
        if name in BUILTINS:
            return quote(name)
        if name in OBJECT_MODEL:
            return quote(OBJECT_MODEL[name])
        if name in self.lib.externs:
            return quote(self.lib.externs[name][0])
        if name in self.by_name:
            return quote(name)
        raise SchemaError("%s: the type '%s' is not declared" % (where, name))

    def result_version(self, method, where):
        if method.result_since is not None:
            return method.result_since
        name = method.result
        if name == "void" or name in BUILTINS or name in OBJECT_MODEL:
            return VERSION0
        if name in self.lib.externs:
            return self.lib.externs[name][1]
        if name in self.by_name:
            return self.by_name[name].since
        raise SchemaError("%s: the result type '%s' is not declared" % (where, name))

    def lines(self):
        lib = self.lib
        out = ["library " + quote(lib.loader)]
        # Start-up constructors make the loaders in the reverse of the
        # module list, and the type lists run in the order the loaders
        # registered: the root module's last.
        modules = list(reversed(lib.modules))
        for index, (_, _, root) in enumerate(modules):
            out.append("loader %d %s versions=%s" % (index, quote(lib.loader), "yes" if root else "no"))
        for index, ns in enumerate(lib.parentns):
            out.append("parentns %d %s" % (index, quote(ns)))
        for index, row in enumerate(lib.versions):
            out.append("version %d %s wsdlNamespace=%s versionId=%s taskTypeName=%s serviceNamespace=%s "
                       "isLegacy=%s hasTwoOperationsForTaskMethods=%s" %
                       (index, quote(row[0]), quote(row[1]), quote(row[2]), quote(row[3]), quote(row[4]),
                        "true" if row[5] else "false", "true" if row[6] else "false"))
        for index, (version, parent) in enumerate(lib.parents):
            out.append("parent %d %s %s" % (index, quote(version), quote(parent)))
        number = 0
        for namespace, _, _ in modules:
            for t in lib.types:
                if t.module == namespace:
                    out.extend(self.type_lines(number, t))
                    number += 1
        return out

    def type_lines(self, number, t):
        head = "type %d %s %s wsdlName=%s version=%s" % (number, KINDS[t.kind], quote(t.name), quote(t.wire),
                                                          quote(t.since))
        if t.kind == "enum":
            out = [head + " values=%d" % len(t.values)]
            out.extend("  value %d %s" % (i, quote(v)) for i, v in enumerate(t.values))
            return out
        base = "null" if t.base is None else self.ref(t.base, t.where)
        if t.kind in ("data", "fault"):
            out = [head + " base=%s dynamic=%s functions=ok" % (base, "true" if t.dynamic else "false")]
            out.extend(self.property_lines(t))
            return out
        out = [head + " base=%s lookup=%s dispatch=yes stubFactory=yes methodObjects=yes" %
               (base, "yes" if t.props else "no")]
        for slot, m in enumerate(t.methods):
            method_since = m.since if m.since is not None else t.since
            out.append("  method %d %s wsdlName=%s flags=%d version=%s privId=%s subclassPrivs=%s" %
                       (slot, quote(m.name), quote(m.wire), m.flags, quote(method_since), quote(m.priv),
                        str(len(m.subclass_privs)) if m.subclass_privs else "null"))
            result = "null" if m.result == "void" else self.ref(m.result, m.where)
            out.append("    result name=\"result\" type=%s flags=%d version=%s privId=null" %
                       (result, m.result_flags, quote(self.result_version(m, m.where))))
            for index, (where, name, type_name, flags, since, priv) in enumerate(m.params):
                out.append("    param %d %s type=%s flags=%d version=%s privId=%s" %
                           (index, quote(name), self.ref(type_name, where), flags,
                            quote(since if since is not None else method_since), quote(priv)))
            for index, (where, fault) in enumerate(m.faults):
                out.append("    fault %d %s" % (index, self.ref(fault, where)))
            for index, (type_name, priv) in enumerate(m.subclass_privs):
                out.append("    subclasspriv %d %s %s" % (index, quote(type_name), quote(priv)))
        out.extend(self.property_lines(t))
        for index, prop in enumerate(t.props):
            out.append("  getter %d %s" % (len(t.methods) + index, quote(prop[1])))
        return out

    def property_lines(self, t):
        out = []
        for index, (where, name, type_name, flags, since, priv, msgid) in enumerate(t.props):
            out.append("  property %d %s type=%s flags=%d version=%s privId=%s msgIdFormat=%s" %
                       (index, quote(name), self.ref(type_name, where), flags,
                        quote(since if since is not None else t.since), quote(priv), quote(msgid)))
        return out


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: schemalist.py <library.schema>\n")
        return 2
    try:
        lib = read_library(argv[1], frozenset())
        text = "\n".join(Lister(lib).lines()) + "\n"
    except SchemaError as e:
        sys.stderr.write("schemalist.py: %s\n" % e)
        return 1
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
