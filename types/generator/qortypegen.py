#!/usr/bin/env python3
"""Generator of the type libraries.

Reads a library's schema files (types/generator/SCHEMA.md describes the
format), validates them, and writes the C++ of one interface module (its
header and its typeinfo, impl and stub units) or the library's
initialisation unit, or all of them at once. The generated functions are
thin: they forward to the per-kind templates of types/support/typeSupport.h.

Usage:
  qortypegen.py --library L.schema --list-modules
  qortypegen.py --library L.schema --check
  qortypegen.py --library L.schema --out-dir DIR --module IDL
  qortypegen.py --library L.schema --out-dir DIR --init
  qortypegen.py --library L.schema --out-dir DIR --all
"""

import argparse
import os
import re
import sys

# ---------------------------------------------------------------------------
# Errors


class SchemaError(Exception):
    """A fault in a schema file, reported as file:line: message."""

    def __init__(self, where, message):
        super().__init__(f"{where}: {message}")


class Where:
    def __init__(self, path, line):
        self.path = path
        self.line = line

    def __str__(self):
        return f"{self.path}:{self.line}"


# ---------------------------------------------------------------------------
# Fixed facts of the object model

PROPERTY_FLAGS = {
    "array": 1, "optional": 2, "readonly": 4, "link": 8, "linkable": 16, "stringlink": 32,
    "list": 64, "set": 128, "map": 256, "secret": 512, "silent": 1024,
}
METHOD_FLAGS = {"task": 1, "internal": 256}
F_ARRAY = 1
F_OPTIONAL = 2

V0 = "yendl.version.version0"

# word: (record, box class, member class, array element class)
BUILTINS = {
    "string": ("Nurvo::gStringTypeInfo", "std::string", "Nurvo::String", "std::string"),
    "boolean": ("Nurvo::gBoolTypeInfo", "bool", "bool", None),
    "byte": ("Nurvo::gByteTypeInfo", "int8_t", "int8_t", "int8_t"),
    "short": ("Nurvo::gShortTypeInfo", "int16_t", "int16_t", "int16_t"),
    "int": ("Nurvo::gIntTypeInfo", "int32_t", "int32_t", "int32_t"),
    "long": ("Nurvo::gLongTypeInfo", "int64_t", "int64_t", "int64_t"),
    "double": ("Nurvo::gDoubleTypeInfo", "double", "double", "double"),
    "dateTime": ("Nurvo::gDateTimeTypeInfo", "Nurvo::DateTime", "Nurvo::DateTime", "Nurvo::DateTime"),
    "binary": ("Nurvo::gBinaryTypeInfo", "Nurvo::Binary", "Nurvo::Binary", None),
    "TypeName": ("Nurvo::gTypeNameTypeInfo", "Nurvo::TypeName", "Nurvo::TypeName", "Nurvo::TypeName"),
    "MethodName": ("Nurvo::gMethodNameTypeInfo", "Nurvo::MethodName", "Nurvo::MethodName", "Nurvo::MethodName"),
    "PropertyPath": ("Nurvo::gPropertyPathTypeInfo", "Nurvo::PropertyPath", "Nurvo::PropertyPath",
                     "Nurvo::PropertyPath"),
}
# Scalars passed by constant reference rather than by value.
BY_REFERENCE = {"string", "dateTime", "binary", "TypeName", "MethodName", "PropertyPath"}

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char16_t char32_t class
compl const constexpr const_cast continue decltype default delete do double dynamic_cast else enum
explicit export extern false float for friend goto if inline int long mutable namespace new noexcept
not not_eq nullptr operator or or_eq private protected public register reinterpret_cast return short
signed sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class External:
    """A type that no schema of this build declares: the object model's own
    types and the `extern` lines of a library file."""

    def __init__(self, kind, cls, idl, record, version, header, where=None):
        self.kind = kind  # data, fault, enum, managed
        self.cls = cls
        self.idl = idl
        self.record = record
        self.version = version
        self.header = header
        self.where = where
        self.external = True
        self.nurvo = cls.startswith("Nurvo::")
        self.props = []
        self.library = None
        self.module = None

    def all_managed_props(self):
        return []


NURVO_TYPES = {
    "Nurvo::DynamicData": External("data", "Nurvo::DynamicData", "yendl.DynamicData",
                                   "Nurvo::gYendlDynamicDataTypeInfo", V0, "nurvo/dataObject.h"),
    "Nurvo::ManagedObject": External("managed", "Nurvo::ManagedObject", "yendl.ManagedObject",
                                     "Nurvo::gYendlManagedObjectTypeInfo", V0, "nurvo/managedObject.h"),
    "Nurvo::MethodFault": External("fault", "Nurvo::MethodFault", "yendl.MethodFault",
                                   "Nurvo::gYendlMethodFaultTypeInfo", V0, "nurvo/dataObject.h"),
    "Nurvo::KeyAnyValue": External("data", "Nurvo::KeyAnyValue", "yendl.KeyAnyValue",
                                   "Nurvo::gYendlKeyAnyValueTypeInfo", V0, "nurvo/keyAnyValue.h"),
    "Nurvo::Fault::SecurityError": External("fault", "Nurvo::Fault::SecurityError", "yendl.fault.SecurityError",
                                            "Nurvo::gYendlFaultSecurityErrorTypeInfo", V0, "nurvo/faults.h"),
    "Nurvo::Fault::SystemError": External("fault", "Nurvo::Fault::SystemError", "yendl.fault.SystemError",
                                          "Nurvo::gYendlFaultSystemErrorTypeInfo", V0, "nurvo/faults.h"),
    "Nurvo::Fault::InvalidArgument": External("fault", "Nurvo::Fault::InvalidArgument",
                                              "yendl.fault.InvalidArgument",
                                              "Nurvo::gYendlFaultInvalidArgumentTypeInfo", V0, "nurvo/faults.h"),
}

# ---------------------------------------------------------------------------
# Tokens


def tokenize(text, where):
    """Splits one line into tokens; quoted tokens come back as Quoted."""
    tokens = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c in " \t\r":
            i += 1
            continue
        if c == "#":
            break
        if c == '"':
            i += 1
            buf = []
            while True:
                if i >= n:
                    raise SchemaError(where, "unterminated quoted string")
                c = text[i]
                if c == "\\":
                    if i + 1 >= n or text[i + 1] not in '"\\':
                        raise SchemaError(where, "only \\\" and \\\\ may follow a backslash")
                    buf.append(text[i + 1])
                    i += 2
                    continue
                if c == '"':
                    i += 1
                    break
                buf.append(c)
                i += 1
            if i < n and text[i] not in " \t\r#":
                raise SchemaError(where, "a quoted string must be followed by a blank")
            tokens.append(Quoted("".join(buf)))
            continue
        j = i
        while j < n and text[j] not in " \t\r":
            if text[j] == '"':
                if j == i or text[j - 1] != "=":
                    raise SchemaError(where, "a quote inside a bare token")
                # key="value": an attribute with a quoted value.
                rest = tokenize(text[j:], where)
                if not rest or not isinstance(rest[0], Quoted):
                    raise SchemaError(where, "unterminated quoted string")
                value = rest[0]
                end = text.index('"', j + 1)
                while text[end - 1] == "\\":
                    end = text.index('"', end + 1)
                tokens.append(text[i:j] + str(value))
                i = end + 1
                break
            j += 1
        else:
            tokens.append(text[i:j])
            i = j
            continue
        if i < n and text[i] not in " \t\r#":
            raise SchemaError(where, "a quoted string must be followed by a blank")
    return tokens


class Quoted(str):
    """A token that was written in quotes: never `-` for none."""


def is_none(token):
    return token == "-" and not isinstance(token, Quoted)


def opt(token):
    return None if is_none(token) else str(token)


def split_attrs(tokens, allowed, where):
    """Separates trailing key=value attributes from the columns."""
    attrs = {}
    while tokens and not isinstance(tokens[-1], Quoted) and "=" in tokens[-1]:
        key, _, value = tokens[-1].partition("=")
        if key not in allowed:
            raise SchemaError(where, f"unknown attribute '{key}'")
        if key in attrs:
            raise SchemaError(where, f"attribute '{key}' repeated")
        attrs[key] = value
        tokens = tokens[:-1]
    # A quoted attribute value: key= followed by a quoted token.
    return tokens, attrs


def parse_flags(token, table, where, what):
    if is_none(token):
        return 0
    value = 0
    for word in str(token).split(","):
        if word not in table:
            raise SchemaError(where, f"unknown {what} flag '{word}'")
        if value & table[word]:
            raise SchemaError(where, f"{what} flag '{word}' repeated")
        value |= table[word]
    return value


def parse_bool(token, where):
    if token == "true":
        return True
    if token == "false":
        return False
    raise SchemaError(where, f"'{token}' is not true or false")


def cap(name):
    return name[:1].upper() + name[1:]


def symbol_of(idl):
    return "".join(cap(part) for part in idl.split("."))


# ---------------------------------------------------------------------------
# Schema model


class Prop:
    def __init__(self, owner, name, type_ref, flags, since, priv, msgid, where, default=None):
        self.owner = owner
        self.name = name
        self.default = default
        self.type_ref = type_ref
        self.flags = flags
        self.since_raw = since
        self.priv = priv
        self.msgid = msgid
        self.where = where
        self.type = None  # resolved TypeUse

    @property
    def since(self):
        return self.since_raw or self.owner.since

    @property
    def optional(self):
        return bool(self.flags & F_OPTIONAL)

    @property
    def array(self):
        return bool(self.flags & F_ARRAY)

    @property
    def member(self):
        """The C++ member that holds the property."""
        return self.name if self.owner.public_members else "_" + self.name


# Names the generated stubs use for their own parameters and locals.
STUB_LOCALS = ("result", "completion", "item", "args", "reply")


class Param:
    def __init__(self, method, name, type_ref, flags, since, priv, where):
        self.method = method
        self.name = name
        self.type_ref = type_ref
        self.flags = flags
        self.since_raw = since
        self.priv = priv
        self.where = where
        self.type = None

    @property
    def since(self):
        return self.since_raw or self.method.since

    @property
    def cname(self):
        """The C++ name: a trailing underscore when the name is a local of the generated stubs."""
        return self.name + "_" if self.name in STUB_LOCALS else self.name

    @property
    def optional(self):
        return bool(self.flags & F_OPTIONAL)

    @property
    def array(self):
        return bool(self.flags & F_ARRAY)


class Method:
    def __init__(self, owner, name, wire, result_ref, result_flags, flags, since, priv, resultsince, where):
        self.owner = owner
        self.name = name
        self.wire = wire
        self.result_ref = result_ref
        self.result_flags = result_flags
        self.flags = flags
        self.since_raw = since
        self.priv = priv
        self.resultsince = resultsince
        self.where = where
        self.params = []
        self.throws = []  # (ref, where)
        self.fault_types = []
        self.subclass_privs = []
        self.result = None  # TypeUse or None for void

    @property
    def since(self):
        return self.since_raw or self.owner.since

    @property
    def is_task(self):
        return bool(self.flags & 1)

    @property
    def is_internal(self):
        return bool(self.flags & 256)


class TypeDef:
    def __init__(self, module, kind, idl, wire, base_ref, since, attrs, where):
        self.module = module
        self.library = module.library
        self.kind = kind
        self.idl = idl
        self.wire = wire
        self.base_ref = base_ref
        self.since = since
        self.dynprops = attrs.get("dynprops") == "true"
        # members=public: the members are the class's interface (named as the
        # properties, without accessors; nested required data objects held by
        # value; public copy and assignment).
        self.public_members = attrs.get("members") == "public"
        self.where = where
        self.props = []
        self.values = []
        self.methods = []
        self.external = False
        self.nurvo = False
        self.base = None
        self.enclosing = None
        self.nested = []
        self.symbol = symbol_of(idl)
        rel = idl[len(module.idl) + 1:]
        self.rel_parts = rel.split(".")
        self.local = self.rel_parts[-1]

    @property
    def rel(self):
        return "::".join(self.rel_parts)

    @property
    def cls(self):
        return f"{self.module.class_ns}::{self.rel}"

    @property
    def record(self):
        return f"g{self.symbol}TypeInfo"

    @property
    def stub_rel(self):
        return "::".join(self.rel_parts[:-1] + [self.local + "Stub"])

    @property
    def stub_cls(self):
        return f"{self.module.class_ns}::{self.stub_rel}"

    @property
    def header(self):
        return self.module.header_path

    def all_managed_props(self):
        """Every property from the top-most managed ancestor down."""
        chain = []
        t = self
        while t is not None and not t.external:
            chain.append(t)
            t = t.base
        out = []
        for t in reversed(chain):
            out.extend(t.props)
        return out

    def base_chain_props(self):
        out = []
        t = self.base
        while t is not None and not t.external:
            out.extend(t.props)
            t = t.base
        return out


class Module:
    def __init__(self, library, idl, class_ns, path, root, where):
        self.library = library
        self.idl = idl
        self.class_ns = class_ns
        self.path = path
        self.root = root
        self.where = where
        self.types = []
        self.symbol = symbol_of(idl)

    @property
    def header_path(self):
        return f"{self.library.name}/{self.idl}/types.h"

    @property
    def out_dir(self):
        return f"{self.library.name}/{self.idl}"


class Library:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.dir = os.path.dirname(self.path)
        self.name = None
        self.loader = None
        self.legacy = None
        self.imports = []
        self.externs = {}
        self.parentns = []
        self.versions = []  # (name, wsdl, id, task, service, legacy, twoOps, where)
        self.parents = []  # (version, parent, where)
        self.modules = []
        self.types = {}  # idl -> TypeDef
        self.files = [self.path]


# ---------------------------------------------------------------------------
# Parsing


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise SchemaError(Where(path, 0), f"cannot read: {e.strerror}")
    for number, line in enumerate(text.split("\n"), 1):
        where = Where(path, number)
        tokens = tokenize(line, where)
        if tokens:
            yield where, tokens


def need(tokens, count, where, form):
    if len(tokens) != count:
        raise SchemaError(where, f"expected '{form}' ({count - 1} columns), found {len(tokens) - 1}")


def parse_library(path, seen=None):
    seen = seen if seen is not None else {}
    key = os.path.abspath(path)
    if key in seen:
        if seen[key] is None:
            raise SchemaError(Where(path, 0), "libraries import each other")
        return seen[key]
    seen[key] = None
    lib = Library(path)
    first = True
    for where, tokens in read_lines(lib.path):
        word = tokens[0]
        if first and word != "library":
            raise SchemaError(where, "a library file begins with 'library'")
        if word == "library":
            if not first:
                raise SchemaError(where, "'library' repeated")
            need(tokens, 4, where, "library <name> <loaderName> <legacyVersion>")
            lib.name, lib.loader, lib.legacy = str(tokens[1]), str(tokens[2]), opt(tokens[3])
            if not IDENT.match(lib.name):
                raise SchemaError(where, f"library name '{lib.name}' is not an identifier")
        elif word == "import":
            need(tokens, 2, where, "import <library file>")
            other = parse_library(os.path.join(lib.dir, str(tokens[1])), seen)
            lib.imports.append(other)
            lib.files.extend(f for f in other.files if f not in lib.files)
        elif word == "extern":
            need(tokens, 7, where, "extern <kind> <class> <idlName> <record> <version> <header>")
            kind = str(tokens[1])
            if kind not in ("data", "fault", "enum", "managed"):
                raise SchemaError(where, f"unknown extern kind '{kind}'")
            cls = str(tokens[2])
            if cls in lib.externs or cls in NURVO_TYPES:
                raise SchemaError(where, f"extern '{cls}' declared twice")
            lib.externs[cls] = External(kind, cls, str(tokens[3]), str(tokens[4]), str(tokens[5]),
                                        opt(tokens[6]), where)
        elif word == "parentns":
            need(tokens, 2, where, "parentns <namespace>")
            if str(tokens[1]) in lib.parentns:
                raise SchemaError(where, f"parent namespace '{tokens[1]}' repeated")
            lib.parentns.append(str(tokens[1]))
        elif word == "version":
            need(tokens, 8, where, "version <name> <wsdlNamespace> <versionId> <taskTypeName> "
                                   "<serviceNamespace> <isLegacy> <hasTwoOps>")
            row = [None if is_none(t) else str(t) for t in tokens[1:6]]
            if row[0] is None:
                raise SchemaError(where, "a version needs a name")
            if any(v[0] == row[0] for v in lib.versions):
                raise SchemaError(where, f"version '{row[0]}' repeated")
            lib.versions.append(tuple(row) + (parse_bool(tokens[6], where), parse_bool(tokens[7], where), where))
        elif word == "parent":
            need(tokens, 3, where, "parent <versionName> <parentVersionName>")
            lib.parents.append((str(tokens[1]), str(tokens[2]), where))
        elif word == "module":
            if len(tokens) not in (4, 5) or (len(tokens) == 5 and tokens[4] != "root"):
                raise SchemaError(where, "expected 'module <idlNamespace> <classNamespace> <file> [root]'")
            idl = str(tokens[1])
            if any(m.idl == idl for m in lib.modules):
                raise SchemaError(where, f"module '{idl}' repeated")
            class_ns = str(tokens[2])
            for part in class_ns.split("::"):
                if not IDENT.match(part) or part in CPP_KEYWORDS:
                    raise SchemaError(where, f"class namespace '{class_ns}' is not a C++ name")
            lib.modules.append(Module(lib, idl, class_ns, os.path.join(lib.dir, str(tokens[3])),
                                      len(tokens) == 5, where))
        else:
            raise SchemaError(where, f"unknown record '{word}' in a library file")
        first = False
    if lib.name is None:
        raise SchemaError(Where(lib.path, 1), "empty library file")
    if not lib.modules:
        raise SchemaError(Where(lib.path, 1), "a library needs at least one module")
    roots = [m for m in lib.modules if m.root]
    if len(roots) != 1:
        raise SchemaError(Where(lib.path, 1), f"exactly one module must be marked root ({len(roots)} are)")
    for module in lib.modules:
        parse_module(module)
        lib.files.append(module.path)
    seen[key] = lib
    return lib


def parse_module(module):
    lib = module.library
    first = True
    current = None
    method = None
    for where, tokens in read_lines(module.path):
        word = tokens[0]
        if first:
            if word != "module":
                raise SchemaError(where, "a module file begins with 'module'")
            need(tokens, 2, where, "module <idlNamespace>")
            if str(tokens[1]) != module.idl:
                raise SchemaError(where, f"module '{tokens[1]}' does not match the library's '{module.idl}'")
            first = False
            continue
        if word == "type":
            tokens, attrs = split_attrs(tokens, {"dynprops", "members"}, where)
            need(tokens, 6, where, "type <kind> <idlName> <wireName> <base> <since>")
            kind = str(tokens[1])
            if kind not in ("data", "fault", "enum", "managed"):
                raise SchemaError(where, f"unknown type kind '{kind}'")
            idl = str(tokens[2])
            if not idl.startswith(module.idl + ".") or len(idl) == len(module.idl) + 1:
                raise SchemaError(where, f"type '{idl}' is not inside module '{module.idl}'")
            since = opt(tokens[5])
            if since is None:
                raise SchemaError(where, "a type needs its version")
            base = opt(tokens[4])
            if kind == "enum" and base is not None:
                raise SchemaError(where, "an enumeration has no base ('-')")
            if kind != "enum" and base is None:
                raise SchemaError(where, "a type needs a base")
            if attrs and kind != "data" and kind != "fault":
                raise SchemaError(where, "dynprops= and members= apply to data types only")
            if attrs.get("members", "public") != "public":
                raise SchemaError(where, "members= takes only 'public'")
            current = TypeDef(module, kind, idl, str(tokens[3]), base, since, attrs, where)
            if idl in lib.types:
                raise SchemaError(where, f"type '{idl}' repeated (first at {lib.types[idl].where})")
            lib.types[idl] = current
            module.types.append(current)
            method = None
        elif word == "prop":
            if current is None or current.kind == "enum":
                raise SchemaError(where, "'prop' belongs under a data, fault or managed type")
            tokens, attrs = split_attrs(tokens, {"msgid", "default"}, where)
            need(tokens, 6, where, "prop <name> <type> <flags> <since> <privId>")
            current.props.append(Prop(current, str(tokens[1]), str(tokens[2]),
                                      parse_flags(tokens[3], PROPERTY_FLAGS, where, "property"),
                                      opt(tokens[4]), opt(tokens[5]), attrs.get("msgid"), where,
                                      attrs.get("default")))
        elif word == "value":
            if current is None or current.kind != "enum":
                raise SchemaError(where, "'value' belongs under an enumeration")
            need(tokens, 2, where, "value <string>")
            current.values.append((str(tokens[1]), where))
        elif word == "method":
            if current is None or current.kind != "managed":
                raise SchemaError(where, "'method' belongs under a managed type")
            tokens, attrs = split_attrs(tokens, {"resultsince"}, where)
            need(tokens, 8, where, "method <name> <wireName> <resultType> <resultFlags> <flags> <since> <privId>")
            method = Method(current, str(tokens[1]), str(tokens[2]), str(tokens[3]),
                            parse_flags(tokens[4], PROPERTY_FLAGS, where, "result"),
                            parse_flags(tokens[5], METHOD_FLAGS, where, "method"),
                            opt(tokens[6]), opt(tokens[7]), attrs.get("resultsince"), where)
            current.methods.append(method)
        elif word in ("param", "throws", "subclasspriv"):
            if method is None:
                raise SchemaError(where, f"'{word}' belongs under a method")
            if word == "param":
                tokens, attrs = split_attrs(tokens, {"priv"}, where)
                need(tokens, 5, where, "param <name> <type> <flags> <since>")
                method.params.append(Param(method, str(tokens[1]), str(tokens[2]),
                                           parse_flags(tokens[3], PROPERTY_FLAGS, where, "parameter"),
                                           opt(tokens[4]), attrs.get("priv"), where))
            elif word == "throws":
                need(tokens, 2, where, "throws <type>")
                method.throws.append((str(tokens[1]), where))
            else:
                need(tokens, 3, where, "subclasspriv <typeName> <privId>")
                method.subclass_privs.append((str(tokens[1]), opt(tokens[2])))
        elif word == "module":
            raise SchemaError(where, "'module' repeated")
        else:
            raise SchemaError(where, f"unknown record '{word}' in a module file")
    if first:
        raise SchemaError(Where(module.path, 1), "empty module file")


# ---------------------------------------------------------------------------
# Resolution and validation


class TypeUse:
    """A resolved property, parameter or result type."""

    def __init__(self, word=None, target=None):
        self.word = word  # builtin word, or None
        self.target = target  # TypeDef or External, or None

    @property
    def category(self):
        if self.word == "any":
            return "any"
        if self.word is not None:
            return "scalar"
        return self.target.kind  # data, fault, enum, managed

    @property
    def record(self):
        if self.word == "any":
            return "Nurvo::gAnyTypeInfo"
        if self.word is not None:
            return BUILTINS[self.word][0]
        return self.target.record

    @property
    def is_value(self):
        return self.category in ("scalar", "enum")

    def value_class(self):
        """The C++ class of a plain value (member and box)."""
        if self.word is not None:
            return BUILTINS[self.word][2]
        return self.target.cls  # enumeration

    def box_class(self):
        if self.word is not None:
            return BUILTINS[self.word][1]
        return self.target.cls

    def ref_class(self):
        """The class held by reference."""
        cat = self.category
        if cat == "any":
            return "Nurvo::Any"
        if cat == "managed":
            return "Nurvo::MoRef"
        return self.target.cls

    def array_class(self):
        cat = self.category
        if cat in ("any", "managed", "data", "fault"):
            return f"Nurvo::DataArray<{self.ref_class()}>"
        if cat == "enum":
            return f"Nurvo::Array<{self.target.cls}>"
        return f"Nurvo::Array<{BUILTINS[self.word][3]}>"

    def version(self):
        if self.word is not None or self.target.external and self.target.nurvo:
            return V0
        if self.target.external:
            return self.target.version
        return self.target.since


def resolve_name(lib, name):
    """A type by IDL name or class name, seen from `lib`."""
    if name in NURVO_TYPES:
        return NURVO_TYPES[name]
    if name in lib.types:
        return lib.types[name]
    if name in lib.externs:
        return lib.externs[name]
    for other in all_imports(lib):
        if name in other.types:
            return other.types[name]
        if name in other.externs:
            return other.externs[name]
    return None


def all_imports(lib):
    out = []
    stack = list(lib.imports)
    while stack:
        other = stack.pop(0)
        if other not in out:
            out.append(other)
            stack.extend(other.imports)
    return out


def resolve_use(lib, name, where, what):
    if name in BUILTINS or name == "any":
        return TypeUse(word=name)
    target = resolve_name(lib, name)
    if target is None:
        raise SchemaError(where, f"{what} type '{name}' does not resolve")
    return TypeUse(target=target)


def known_version(lib, name):
    if any(v[0] == name for v in lib.versions):
        return True
    for other in all_imports(lib):
        if any(v[0] == name for v in other.versions):
            return True
    spaces = list(lib.parentns) + ["yendl"]
    return any(name.startswith(ns + ".version.") for ns in spaces)


def check_version(lib, name, where):
    if name is not None and not known_version(lib, name):
        raise SchemaError(where, f"version '{name}' is neither in the library's table nor in a parent namespace")


def check_ident(name, where, what):
    if not IDENT.match(name) or name in CPP_KEYWORDS:
        raise SchemaError(where, f"{what} '{name}' is not usable as a C++ name")


def validate(lib):
    """Resolves every reference and refuses what cannot be generated."""
    # Versions.
    for (name, _wsdl, _vid, _task, _svc, _legacy, _two, where) in lib.versions:
        check_version(lib, name, where)
    for (version, parent, where) in lib.parents:
        if not any(v[0] == version for v in lib.versions):
            raise SchemaError(where, f"parent row names '{version}', which is not a version of the library")
        check_version(lib, parent, where)
    if lib.legacy is not None and not any(v[0] == lib.legacy for v in lib.versions):
        raise SchemaError(Where(lib.path, 1), f"legacy version '{lib.legacy}' is not in the version table")
    for ext in lib.externs.values():
        for part in ext.cls.split("::"):
            check_ident(part, ext.where, "extern class")
        for part in ext.record.split("::"):
            check_ident(part, ext.where, "extern record")
        if ext.header is not None and ('"' in ext.header or "\\" in ext.header):
            raise SchemaError(ext.where, f"header '{ext.header}' cannot be included")
        check_version(lib, ext.version, ext.where)
    # Wire names are unique within a library.
    wires = {}
    for t in lib.types.values():
        if t.wire in wires:
            raise SchemaError(t.where, f"wire name '{t.wire}' repeated (first at {wires[t.wire].where})")
        wires[t.wire] = t
    for m_index, module in enumerate(lib.modules):
        order = {"data": 0, "fault": 0, "enum": 1, "managed": 2}
        seen_rank = 0
        position = {}
        for i, t in enumerate(module.types):
            position[t.idl] = i
            rank = order[t.kind]
            if rank < seen_rank:
                raise SchemaError(t.where, f"{t.kind} type '{t.idl}' after a later kind: data objects and faults "
                                           "come first, then enumerations, then managed objects")
            seen_rank = rank
            for part in t.rel_parts:
                check_ident(part, t.where, "type name part")
            check_version(lib, t.since, t.where)
            # Nesting.
            if len(t.rel_parts) > 1:
                outer_idl = t.idl.rsplit(".", 1)[0]
                outer = lib.types.get(outer_idl)
                if outer is None or outer.module is not module:
                    raise SchemaError(t.where, f"'{t.idl}' is nested in '{outer_idl}', which is no type of "
                                               "this module")
                if outer.kind == "enum":
                    raise SchemaError(t.where, f"'{t.idl}' is nested in an enumeration")
                if outer.idl not in position and outer.kind != "managed":
                    raise SchemaError(t.where, f"enclosing type '{outer_idl}' must come before '{t.idl}'")
                if t.kind == "managed":
                    raise SchemaError(t.where, "a managed type cannot be nested in another type")
                t.enclosing = outer
                outer.nested.append(t)
            # Base.
            if t.kind != "enum":
                base = resolve_name(lib, t.base_ref)
                if base is None:
                    raise SchemaError(t.where, f"base '{t.base_ref}' does not resolve")
                want = {"data": ("data",), "fault": ("fault",), "managed": ("managed",)}[t.kind]
                if base.kind not in want:
                    raise SchemaError(t.where, f"base '{t.base_ref}' of {t.kind} type '{t.idl}' is a {base.kind}")
                if not base.external:
                    if base.module is module and base.idl not in position:
                        raise SchemaError(t.where, f"base '{base.idl}' must come before '{t.idl}'")
                    if base.library is lib and base.module is not module and \
                            lib.modules.index(base.module) > m_index:
                        raise SchemaError(t.where, f"base '{base.idl}' lies in module '{base.module.idl}', which "
                                                   "comes after this one in the loader list")
                    if base is t:
                        raise SchemaError(t.where, "a type cannot be its own base")
                elif base.header is None and t.kind != "managed":
                    raise SchemaError(t.where, f"extern base '{base.cls}' needs a header")
                if t.public_members and not base.external and not base.public_members:
                    raise SchemaError(t.where, f"base '{base.idl}' of a members=public type must be members=public "
                                               "too (its assignment is called)")
                t.base = base
            if t.kind == "enum":
                if not t.values:
                    raise SchemaError(t.where, f"enumeration '{t.idl}' has no values")
                names = set()
                for value, where in t.values:
                    check_ident(value, where, "enumeration value")
                    if value in names:
                        raise SchemaError(where, f"value '{value}' repeated")
                    names.add(value)
            # Properties.
            names = {}
            for p in t.props:
                check_ident(p.name, p.where, "property name")
                if p.name in names:
                    raise SchemaError(p.where, f"property '{p.name}' repeated (first at {names[p.name].where})")
                names[p.name] = p
                check_version(lib, p.since_raw, p.where)
                p.type = resolve_use(lib, p.type_ref, p.where, "property")
                check_use(p.type, p.flags, p.where, t.kind == "managed")
                check_public_member(t, p)
            if t.kind == "managed":
                inherited = {p.name: p for p in t.base_chain_props()} if not t.base.external else {}
                for p in t.props:
                    if p.name in inherited:
                        raise SchemaError(p.where, f"property '{p.name}' repeats an inherited one "
                                                   f"({inherited[p.name].where})")
            mnames = {}
            for m in t.methods:
                check_ident(m.name, m.where, "method name")
                if m.name in mnames:
                    raise SchemaError(m.where, f"method '{m.name}' repeated (first at {mnames[m.name].where})")
                mnames[m.name] = m
                check_version(lib, m.since_raw, m.where)
                check_version(lib, m.resultsince, m.where)
                if m.wire.endswith("_Task") != m.is_task:
                    raise SchemaError(m.where, "the wire name ends in '_Task' exactly when the method has the "
                                               "task flag")
                if m.result_ref == "void":
                    if m.result_flags:
                        raise SchemaError(m.where, "a void result has no flags")
                    m.result = None
                else:
                    m.result = resolve_use(lib, m.result_ref, m.where, "result")
                    check_use(m.result, m.result_flags, m.where, True, param=True)
                pnames = set()
                for prm in m.params:
                    check_ident(prm.name, prm.where, "parameter name")
                    if prm.name in pnames or prm.cname in pnames:
                        raise SchemaError(prm.where, f"parameter name '{prm.name}' repeated")
                    pnames.update((prm.name, prm.cname))
                    check_version(lib, prm.since_raw, prm.where)
                    prm.type = resolve_use(lib, prm.type_ref, prm.where, "parameter")
                    check_use(prm.type, prm.flags, prm.where, True, param=True)
                for ref, where in m.throws:
                    target = resolve_name(lib, ref)
                    if target is None:
                        raise SchemaError(where, f"fault '{ref}' does not resolve")
                    if target.kind != "fault":
                        raise SchemaError(where, f"'{ref}' is a {target.kind}, not a fault")
                    m.fault_types.append(target)
        # Nested types are known once the whole module is read.
        for t in module.types:
            check_generated_names(t)


def check_use(use, flags, where, in_managed, param=False):
    if param and flags & ~(F_ARRAY | F_OPTIONAL):
        raise SchemaError(where, "parameters and results take only the array and optional flags")
    cat = use.category
    if flags & F_ARRAY:
        if use.word in ("boolean", "binary"):
            raise SchemaError(where, f"arrays of {use.word} are not supported by the object model")
    if use.target is not None and use.target.external and use.target.kind in ("data", "fault", "enum") \
            and use.target.header is None and not use.target.nurvo:
        raise SchemaError(where, f"extern '{use.target.cls}' is used as a value type and needs a header")
    del cat, in_managed


def check_public_member(t, p):
    """A default value names a value of a required number, boolean or
    enumeration; a nested value of a members=public type is such a type of
    the same module, declared before it."""
    if p.default is not None:
        if prop_kind(p) != "value" or p.type.word in BY_REFERENCE:
            raise SchemaError(p.where, "default= applies to required numbers, booleans and enumerations only")
        if p.type.category == "enum":
            if p.type.target.external or p.default not in [v for v, _ in p.type.target.values]:
                raise SchemaError(p.where, f"default '{p.default}' is no value of '{p.type_ref}'")
        elif p.type.word == "boolean":
            parse_bool(p.default, p.where)
        elif not re.match(r"^-?[0-9]+(\.[0-9]+)?$", p.default) or \
                ("." in p.default and p.type.word != "double"):
            raise SchemaError(p.where, f"default '{p.default}' is no {p.type.word}")
    if prop_kind(p) == "inline":
        target = p.type.target
        if target.external or target.module is not t.module or not target.public_members:
            raise SchemaError(p.where, f"'{p.type_ref}' is held by value, so it must be a members=public type of "
                                       "this module")
        if t.module.types.index(target) > t.module.types.index(t):
            raise SchemaError(p.where, f"'{p.type_ref}' is held by value and must come before '{t.idl}'")
    if t.public_members and p.name == t.local:
        raise SchemaError(p.where, f"member '{p.name}' would be named as its class")


def default_init(p):
    """The initialiser of a member: zero, or the schema's default."""
    if p.default is None:
        return "{}"
    if p.type.category == "enum":
        return f"{{{p.type.target.cls}::{p.default}}}"
    return f"{{{p.default}}}"


def check_generated_names(t):
    """C++ names that the generator makes inside one class must not collide."""
    seen = {}

    def add(name, where, what):
        if name in seen:
            raise SchemaError(where, f"generated name '{name}' ({what}) collides with {seen[name]}")
        seen[name] = f"{what} at {where}"

    for n in t.nested:
        add(n.local, n.where, "nested type")
        if n.kind == "enum":
            for value, where in n.values:
                add(value, where, f"enumerator of {n.local}")
                add(f"{n.local.upper()}_{value.upper()}", where, "enumeration constant")
    if t.kind in ("data", "fault"):
        for p in t.props:
            add(p.member, p.where, "member")
            for acc in ([] if t.public_members else accessor_names(p)):
                if acc in seen and seen[acc].startswith("accessor of"):
                    # Overloads of one property's accessors are fine; another property's are not.
                    if not seen[acc].endswith(f"'{p.name}' at {p.where}"):
                        raise SchemaError(p.where, f"accessor '{acc}' collides with {seen[acc]}")
                    continue
                if acc in seen:
                    raise SchemaError(p.where, f"accessor '{acc}' collides with {seen[acc]}")
                seen[acc] = f"accessor of '{p.name}' at {p.where}"
    if t.kind == "managed":
        for p in t.props:
            add(getter_name(p), p.where, "property getter")
        for m in t.methods:
            add(cap(m.name), m.where, "operation")
            add("METHOD_" + m.name.upper(), m.where, "method constant")


def accessor_names(p):
    c = cap(p.name)
    getter = "Is" + c if p.type.word == "boolean" and not p.array else "Get" + c
    names = [getter, "Peek" + c, "Set" + c, "Swap" + c]
    if p.type.is_value and p.optional and not p.array:
        names.append("Unset" + c)
    return names


def getter_name(p):
    c = cap(p.name)
    return ("Is" if p.type.word == "boolean" and not p.array else "Get") + c


# ---------------------------------------------------------------------------
# Storage kinds of properties


def prop_kind(p):
    """value, optbool, optional, ref, inline or array."""
    if p.array:
        return "array"
    if p.owner.public_members and p.type.category in ("data", "fault") and not p.optional:
        # A required data object of a members=public type is held by value.
        return "inline"
    if p.type.is_value:
        if not p.optional:
            return "value"
        return "optbool" if p.type.word == "boolean" else "optional"
    return "ref"


def member_type(p):
    kind = prop_kind(p)
    if kind == "array":
        return f"Nurvo::ArrayField<{p.type.array_class()}>"
    if kind == "ref":
        return f"Brakvel::Ref<{p.type.ref_class()}>"
    if kind == "inline":
        return p.type.target.cls
    if kind == "optbool":
        return "Brakvel::Optional<bool>"
    if kind == "optional":
        return f"Brakvel::Optional<{p.type.box_class()}>"
    return p.type.value_class()


def member_bits(p):
    return p.flags & (F_ARRAY | F_OPTIONAL)


# ---------------------------------------------------------------------------
# Signatures of interface operations


def param_decl(prm):
    """The C++ parameter type of an operation parameter."""
    use = prm.type
    if prm.array:
        return f"{use.array_class()}*"
    if not use.is_value:
        return f"{use.ref_class()}*"
    if prm.optional:
        return f"const Brakvel::Optional<{use.box_class()}>&"
    cls = use.value_class()
    if use.word in BY_REFERENCE:
        return f"const {cls}&"
    return cls


def result_form(use, flags, is_task):
    """(return type, out-parameter type or None, how): how is one of
    void, task, ref, array, scalar."""
    if is_task:
        return "void", "Brakvel::Ref<Nurvo::MoRef>&", "task"
    if use is None:
        return "void", None, "void"
    if flags & F_ARRAY:
        return "void", f"Brakvel::Ref<{use.array_class()}>&", "array"
    if not use.is_value:
        return "void", f"Brakvel::Ref<{use.ref_class()}>&", "ref"
    return use.value_class(), None, "scalar"


class Member:
    """One dispatchable member of a managed type: a method or a getter."""

    def __init__(self, owner, slot, method=None, prop=None):
        self.owner = owner
        self.slot = slot
        self.method = method
        self.prop = prop
        lib = owner.library
        if method is not None:
            self.name = cap(method.name)
            self.params = method.params
            self.ret, self.out, self.how = result_form(method.result, method.result_flags, method.is_task)
            self.legacy = lib.legacy is not None and method.since == lib.legacy
        else:
            self.name = getter_name(prop)
            self.params = []
            flags = prop.flags & (F_ARRAY | F_OPTIONAL)
            self.ret, self.out, self.how = result_form(prop.type, flags, False)
            self.legacy = lib.legacy is not None and prop.since == lib.legacy
        self.use = method.result if method is not None else prop.type

    def decl_params(self, with_names=True, out=True):
        parts = [f"{param_decl(p)}{' ' + p.cname if with_names else ''}" for p in self.params]
        if out and self.out is not None:
            parts.append(f"{self.out}{' result' if with_names else ''}")
        return ", ".join(parts)

    def async_params(self, with_names=True):
        parts = [f"{param_decl(p)}{' ' + p.cname if with_names else ''}" for p in self.params]
        parts.append("const Nurvo::Stub::CompletionFunctor&" + (" completion" if with_names else ""))
        parts.append("Brakvel::Ref<Brakvel::System::ScheduledItem>&" + (" item" if with_names else ""))
        return ", ".join(parts)


def members_of(t):
    out = []
    for i, m in enumerate(t.methods):
        out.append(Member(t, i, method=m))
    for j, p in enumerate(t.props):
        out.append(Member(t, len(t.methods) + j, prop=p))
    return out


# ---------------------------------------------------------------------------
# Emission helpers


def c_str(value):
    if value is None:
        return "nullptr"
    out = ['"']
    for ch in value:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 32 or ord(ch) > 126:
            out.append("\\x%02x\"\"" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def record_ref(target):
    return f"&{target.record}"


BANNER = "// Generated by types/generator/qortypegen.py from {src}. Do not edit.\n"


def rel_src(lib, path):
    return os.path.relpath(path, lib.dir)


class Writer:
    def __init__(self):
        self.lines = []

    def __call__(self, text=""):
        self.lines.append(text)

    def text(self):
        return "\n".join(self.lines) + "\n"


def used_externs(module):
    """Headers of extern and imported types the module names."""
    headers = []

    def note(target):
        if target is None:
            return
        if target.external:
            if target.header and target.header not in headers:
                headers.append(target.header)
        elif target.module is not module:
            h = target.module.header_path
            if h not in headers:
                headers.append(h)

    for t in module.types:
        if t.kind != "enum":
            note(t.base)
        for p in t.props:
            note(p.type.target)
        for m in t.methods:
            if m.result is not None:
                note(m.result.target)
            for prm in m.params:
                note(prm.type.target)
            # Declared faults of other modules and libraries: their records.
            for f in m.fault_types:
                note(f)
    return headers


def extern_records(module):
    """Records of extern types the module's records point at."""
    out = []

    def note(target):
        if target is not None and target.external and not target.nurvo and target.record not in out:
            out.append(target.record)

    for t in module.types:
        if t.kind != "enum":
            note(t.base)
        for p in t.props:
            note(p.type.target)
        for m in t.methods:
            if m.result is not None:
                note(m.result.target)
            for prm in m.params:
                note(prm.type.target)
            for f in m.fault_types:
                note(f)
    return out


def declare_record(w, record):
    if "::" in record:
        ns, _, name = record.rpartition("::")
        w(f"namespace {ns} {{ extern const Nurvo::TypeInfo {name}; }}")
    else:
        w(f"extern const Nurvo::TypeInfo {record};")


def open_ns(w, ns):
    for part in ns.split("::"):
        w(f"namespace {part} {{")


def close_ns(w, ns):
    for part in reversed(ns.split("::")):
        w(f"}} // namespace {part}")


def class_order(module):
    """Data, fault and managed classes in an order in which each class's
    base, enclosing class and the owners of the enumerations it uses by
    value come first."""
    nodes = [t for t in module.types if t.kind != "enum"]
    deps = {t.idl: set() for t in nodes}

    def owner_class(target):
        # The class that must be complete to name `target`: the enclosing
        # class of a nested type (or enumeration) of this module.
        if target is None or target.external or target.module is not module:
            return None
        return target.enclosing

    for t in nodes:
        d = deps[t.idl]
        if t.base is not None and not t.base.external and t.base.module is module:
            d.add(t.base.idl)
        if t.enclosing is not None:
            d.add(t.enclosing.idl)
        uses = [p.type for p in t.props]
        for p in t.props:
            if prop_kind(p) == "inline":
                d.add(p.type.target.idl)
        for m in t.methods:
            uses.extend(prm.type for prm in m.params)
            if m.result is not None:
                uses.append(m.result)
        for use in uses:
            o = owner_class(use.target)
            if o is not None and o is not t:
                d.add(o.idl)
    ordered = []
    done = set()
    visiting = set()
    by_idl = {t.idl: t for t in nodes}

    def visit(t, chain):
        if t.idl in done:
            return
        if t.idl in visiting:
            raise SchemaError(t.where, "classes need each other to be defined first: " + " -> ".join(chain))
        visiting.add(t.idl)
        for d in sorted(deps[t.idl], key=lambda i: module.types.index(by_idl[i])):
            visit(by_idl[d], chain + [d])
        visiting.discard(t.idl)
        done.add(t.idl)
        ordered.append(t)

    for t in nodes:
        visit(t, [t.idl])
    return ordered


def enum_block(w, e, indent):
    values = ", ".join(f"{v} = {i}" for i, (v, _) in enumerate(e.values))
    w(f"{indent}enum {e.local} : int32_t {{ {values} }};")
    for v, _ in e.values:
        const = f"{e.local.upper()}_{v.upper()}"
        if e.enclosing is None:
            w(f"{indent}inline constexpr const char* {const} = {c_str(v)};")
        else:
            w(f"{indent}static constexpr const char* {const} = {c_str(v)};")


# ---------------------------------------------------------------------------
# Header


def accessor_decls(p):
    c = cap(p.name)
    kind = prop_kind(p)
    mt = member_type(p)
    out = []
    if kind == "value":
        cls = p.type.value_class()
        if p.type.word == "boolean":
            out += [f"bool Is{c}() const;", f"const bool* Peek{c}() const;", f"void Set{c}(bool value);",
                    f"void Swap{c}(bool& value);"]
        elif p.type.word in BY_REFERENCE:
            out += [f"const {cls}& Get{c}() const;", f"const {cls}* Peek{c}() const;",
                    f"void Set{c}(const {cls}& value);"]
            if p.type.word == "string":
                out.append(f"void Set{c}(const char* value);")
            out.append(f"void Swap{c}({cls}& value);")
        else:
            out += [f"{cls} Get{c}() const;", f"const {cls}* Peek{c}() const;", f"void Set{c}({cls} value);",
                    f"void Swap{c}({cls}& value);"]
    elif kind == "optbool":
        out += [f"{mt} Is{c}() const;", f"bool Is{c}(bool& value) const;", f"const {mt}* Peek{c}() const;",
                f"void Set{c}(const {mt}& value);", f"void Swap{c}({mt}& value);", f"void Unset{c}();"]
    elif kind == "optional":
        box = p.type.box_class()
        out += [f"const {mt}& Get{c}() const;", f"bool Get{c}({box}& value) const;",
                f"const {box}* Peek{c}() const;", f"void Set{c}(const {mt}& value);", f"void Swap{c}({mt}& value);",
                f"void Unset{c}();"]
    elif kind == "ref":
        rc = p.type.ref_class()
        if p.type.category == "managed":
            out += [f"{rc}* Get{c}() const;"]
        else:
            out += [f"{rc}* Get{c}();", f"const {rc}* Get{c}() const;"]
        out += [f"{rc}* Peek{c}() const;", f"void Set{c}({rc}* value);", f"void Swap{c}(Brakvel::Ref<{rc}>& value);"]
    else:
        ac = p.type.array_class()
        out += [f"{ac}* Get{c}();", f"const {ac}* Get{c}() const;", f"{ac}* Peek{c}() const;",
                f"void Set{c}({ac}* value);", f"void Swap{c}(Brakvel::Ref<{ac}>& value);"]
    return out


def emit_header(module):
    lib = module.library
    w = Writer()
    w(BANNER.format(src=rel_src(lib, module.path)).rstrip())
    w(f"// Module {module.idl} of the type library {lib.name}: classes, interfaces, stubs and type lookups.")
    w("#pragma once")
    w()
    headers = ["brakvel/optional.h", "nurvo/array.h", "nurvo/dataObject.h", "nurvo/moRef.h", "nurvo/typeInfo.h"]
    if any(t.kind == "managed" for t in module.types):
        # Only modules with managed types pay for the stub machinery.
        headers += ["nurvo/managedObject.h", "nurvo/stub.h"]
    for h in headers:
        w(f'#include "{h}"')
    for h in used_externs(module):
        w(f'#include "{h}"')
    w()
    w("#include <cstdint>")
    w()
    # Records and method objects.
    for t in module.types:
        w(f"extern const Nurvo::TypeInfo {t.record};")
    for t in module.types:
        if t.kind == "managed":
            w(f"extern Nurvo::ManagedMethod* g{t.symbol}MethodObjects[{len(t.methods) + len(t.props) + 1}];")
    w()
    # Forward declarations of top-level classes and top-level enumerations.
    open_ns(w, module.class_ns)
    for t in module.types:
        if t.enclosing is None and t.kind != "enum":
            w(f"class {t.local};")
            if t.kind == "managed":
                w(f"class {t.local}Stub;")
    for t in module.types:
        if t.enclosing is None and t.kind == "enum":
            enum_block(w, t, "")
    close_ns(w, module.class_ns)
    w()
    for t in class_order(module):
        emit_class(w, t)
    # Stubs after all interfaces.
    for t in class_order(module):
        if t.kind == "managed":
            emit_stub_class(w, t)
    # Lookups.
    w("namespace Nurvo {")
    for t in module.types:
        if t.kind in ("data", "fault"):
            w(f"template <> DataObjectType* GetDoType<{t.cls}>();")
        elif t.kind == "enum":
            w(f"template <> EnumType* GetEnumType<{t.cls}>();")
        else:
            w(f"template <> ManagedObjectType* GetMoType<{t.cls}>();")
    arrays = member_table_types(module)
    if arrays:
        # The arrays of the module's data types are instantiated once, in its
        # impl unit, not in every unit that names them.
        w()
        for t in arrays:
            w(f"extern template class DataArray<{t.cls}>;")
    w("} // namespace Nurvo")
    # The named accessors are one statement each: defined here, inline, they
    # cost nothing where no code calls them, instead of a compiled function
    # per accessor in the library.
    with_accessors = [t for t in module.types if t.kind in ("data", "fault") and t.props and not t.public_members]
    if with_accessors:
        w()
        w("// Named accessors.")
        w()
        for t in with_accessors:
            for p in t.props:
                emit_accessors(w, t, p)
    return w.text()


def nested_decls(w, t, indent):
    for n in t.nested:
        if n.kind == "enum":
            enum_block(w, n, indent)
        else:
            w(f"{indent}class {n.local};")


def emit_class(w, t):
    module = t.module
    open_ns(w, module.class_ns)
    head = t.rel
    if t.kind in ("data", "fault"):
        base = t.base.cls
        w(f"class {head} : public {base} {{")
        w("public:")
        nested_decls(w, t, "   ")
        w(f"   {t.local}();")
        w(f"   ~{t.local}() override;")
        w()
        w("   Nurvo::DataObjectType* _GetDataType() const override;")
        w("   size_t _GetSize(Nurvo::SizeFn func) const override;")
        w(f"   {t.local}* _Clone() const override;")
        w("   bool _IsEqual(const Nurvo::Any* obj, bool looseMatch) const override;")
        if t.kind == "data" or t.props:
            w("   void _DiffProperties(const Nurvo::Any* obj, const Nurvo::String& ppath, "
              "Nurvo::PropertyDiffSet& diffSet) const override;")
        if t.kind == "fault":
            w(f"   NURVO_FAULT_EXCEPTION({t.local}, {base})")
            w("public:")
        if t.props and not t.public_members:
            w()
            for p in t.props:
                for d in accessor_decls(p):
                    w(f"   {d}")
        if t.props:
            w()
            w("   // One member per property, in table order.")
            for p in t.props:
                init = default_init(p) if prop_kind(p) == "value" else ""
                w(f"   {member_type(p)} {p.member}{init};")
        w()
        if t.public_members:
            # Copies are deep, as _Clone's.
            w(f"   {t.local}(const {t.local}& other);")
            w(f"   {t.local}& operator=(const {t.local}& other);")
        else:
            w("protected:")
            w(f"   {t.local}(const {t.local}& other);")
        w("};")
    else:
        base = t.base.cls
        w(f"class {head} : public virtual {base} {{")
        w("public:")
        nested_decls(w, t, "   ")
        w("   Nurvo::ManagedObjectType* _GetType() const override;")
        for mem in members_of(t):
            w(f"   virtual {mem.ret} {mem.name}({mem.decl_params()}) = 0;")
        for m in t.methods:
            w(f"   static constexpr const char* METHOD_{m.name.upper()} = {c_str(t.idl + '.' + m.name)};")
        w("};")
    close_ns(w, module.class_ns)
    w()


def parent_stub(t):
    if t.base.external:
        return "Nurvo::StubImpl"
    return t.base.stub_cls


def emit_stub_class(w, t):
    module = t.module
    open_ns(w, module.class_ns)
    w(f"class {t.stub_rel} : public virtual {t.local}, public {parent_stub(t)} {{")
    w("public:")
    w(f"   {t.local}Stub(Nurvo::MoRef* ref, Nurvo::StubAdapter* adapter, Nurvo::RequestContext* context);")
    for mem in members_of(t):
        w(f"   {mem.ret} {mem.name}({mem.decl_params()}) override;")
        w(f"   void {mem.name}({mem.async_params()});")
    w("};")
    close_ns(w, module.class_ns)
    w()


# ---------------------------------------------------------------------------
# typeinfo unit: records, accessors, factories, lookup, dispatch, type list


def emit_typeinfo(module):
    lib = module.library
    w = Writer()
    w(BANNER.format(src=rel_src(lib, module.path)).rstrip())
    w(f"// Module {module.idl}: records, reflection accessors, factories, property lookup, dispatch and type list.")
    w()
    w(f'#include "{module.header_path}"')
    w()
    w('#include "nurvo/enumFuncs.h"')
    w('#include "nurvo/typeRegistry.h"')
    w('#include "typeSupport.h"')
    w()
    for record in extern_records(module):
        declare_record(w, record)
    w()
    w("namespace QS = QorTypeSupport;")
    w()
    declare_member_tables(w, module)
    # Exported records.
    kinds = {"data": "DATA_OBJECT", "fault": "FAULT", "enum": "ENUM", "managed": "MOREF"}
    for t in module.types:
        w(f"const Nurvo::TypeInfo {t.record} = {{Nurvo::Type::{kinds[t.kind]}, {c_str(t.idl)}, "
          f"{c_str(t.wire)}, {c_str(t.since)}}};")
    for t in module.types:
        if t.kind == "managed":
            w(f"Nurvo::ManagedMethod* g{t.symbol}MethodObjects[{len(t.methods) + len(t.props) + 1}];")
    w()
    w("namespace {")
    w()
    for t in module.types:
        if t.kind in ("data", "fault", "managed"):
            emit_property_table(w, t)
        if t.kind in ("data", "fault"):
            emit_data_record(w, t)
        elif t.kind == "enum":
            values = ", ".join(c_str(v) for v, _ in t.values)
            w(f"const char* const s{t.symbol}EnumValues[] = {{{values}, nullptr}};")
            w(f"const Nurvo::EnumTypeInfo s{t.symbol}EnumInfo = {{&{t.record}, s{t.symbol}EnumValues}};")
            w()
        else:
            emit_managed_record(w, t)
    # Type list.
    # In a namespace of the module's own: several modules may be compiled as
    # one unit, and each has its own type array.
    w(f"namespace {module_ns(module)} {{")
    w(f"Nurvo::Type* sTypes[{len(module.types)}];")
    w("}")
    w()
    w("} // namespace")
    w()
    types = f"{module_ns(module)}::sTypes"
    w(f"Nurvo::Type* const* QorGetTypes_{module.symbol}(int& count)")
    w("{")
    for i, t in enumerate(module.types):
        if t.kind in ("data", "fault"):
            w(f"   {types}[{i}] = Nurvo::CreateDataObjectType(&s{t.symbol}DataInfo);")
        elif t.kind == "enum":
            w(f"   {types}[{i}] = Nurvo::CreateEnumTypeImpl(&s{t.symbol}EnumInfo, Nurvo::MakeEnumFuncs<{t.cls}>());")
        else:
            w(f"   {types}[{i}] = Nurvo::CreateManagedObjectType(&s{t.symbol}ManagedInfo);")
    w(f"   count = {len(module.types)};")
    w(f"   return {types};")
    w("}")
    w()
    w("namespace Nurvo {")
    for i, t in enumerate(module.types):
        if t.kind in ("data", "fault"):
            w(f"template <> DataObjectType* GetDoType<{t.cls}>() {{ return static_cast<DataObjectType*>({types}[{i}]); }}")
        elif t.kind == "enum":
            w(f"template <> EnumType* GetEnumType<{t.cls}>() {{ return static_cast<EnumType*>({types}[{i}]); }}")
        else:
            w(f"template <> ManagedObjectType* GetMoType<{t.cls}>() "
              f"{{ return static_cast<ManagedObjectType*>({types}[{i}]); }}")
    w("} // namespace Nurvo")
    return w.text()


def module_ns(module):
    """The namespace that keeps a module's own globals apart from another
    module's in a shared unit."""
    return f"{module.symbol}Module"


def member_table_types(module):
    return [t for t in module.types if t.kind in ("data", "fault")]


def declare_member_tables(w, module):
    """The impl unit's member tables and array factories, which the records
    and the class operations share; hidden, so they stay inside the library."""
    types = member_table_types(module)
    if not types:
        return
    for t in types:
        if t.props:
            w(f"extern const QS::MemberEntry s{t.symbol}Members[{len(t.props)}] QS_HIDDEN;")
        w(f"Nurvo::DataArrayBase* s{t.symbol}ArrayFactory() QS_HIDDEN;")
    w()


def emit_property_table(w, t):
    w(f"const Nurvo::PropertyTypeInfo s{t.symbol}Properties[] = {{")
    for p in t.props:
        w(f"   {{{c_str(p.name)}, {c_str(p.priv)}, {c_str(p.msgid)}, &{p.type.record}, {p.flags}, "
          f"{c_str(p.since)}}},")
    w("   QS::kEndProperty,")
    w("};")


def emit_data_record(w, t):
    s = t.symbol
    c = t.cls
    if t.props:
        # The accessors walk the impl unit's member table.
        table = f"QS::TableAccessors<{c}, s{s}Members, {len(t.props)}>"
        funcs = [f"&{table}::{n}" for n in ("Get", "Peek", "Set", "Swap", "IsSet", "Unset")]
    else:
        funcs = [f"&QS::NoProperties::{n}" for n in ("Get", "Peek", "Set", "Swap", "IsSet", "Unset")]
    w(f"const Nurvo::DataTypeInfo s{s}DataInfo = {{&{t.record}, {record_ref(t.base)}, s{s}Properties,")
    w(f"   {', '.join(funcs[:3])},")
    w(f"   {', '.join(funcs[3:])},")
    w(f"   &QS::Factory<{c}>, &s{s}ArrayFactory, {'true' if t.dynprops else 'false'}}};")
    w()


def arg_expr(prm, i):
    use = prm.type
    if prm.array:
        return f"QS::ArgPtr<{use.array_class()}>(args, {i})"
    if not use.is_value:
        return f"QS::ArgPtr<{use.ref_class()}>(args, {i})"
    if prm.optional:
        return f"QS::ArgOptional<{use.box_class()}>(args, {i})"
    return f"QS::ArgValue<{use.box_class()}>(args, {i})"


def emit_managed_record(w, t):
    s = t.symbol
    for m in t.methods:
        mc = cap(m.name)
        w(f"const Nurvo::ParamTypeInfo s{s}{mc}Params[] = {{")
        for prm in m.params:
            w(f"   {{{c_str(prm.name)}, {c_str(prm.priv)}, &{prm.type.record}, {prm.flags}, {c_str(prm.since)}}},")
        w("   QS::kEndParam,")
        w("};")
        faults = "".join(f"&{f.record}, " for f in m.fault_types)
        w(f"const Nurvo::TypeInfo* const s{s}{mc}Faults[] = {{{faults}nullptr}};")
        if m.subclass_privs:
            rows = "".join(f"{{{c_str(a)}, {c_str(b)}}}, " for a, b in m.subclass_privs)
            w(f"const Nurvo::SubclassPrivilegeTypeInfo s{s}{mc}SubclassPrivs[] = {{{rows}{{nullptr, nullptr}}}};")
    w(f"const Nurvo::MethodTypeInfo s{s}Methods[] = {{")
    for m in t.methods:
        mc = cap(m.name)
        if m.result is None:
            rtype, rver = "nullptr", V0
        else:
            rtype, rver = f"&{m.result.record}", m.result.version()
        if m.resultsince:
            rver = m.resultsince
        sub = f"s{s}{mc}SubclassPrivs" if m.subclass_privs else "nullptr"
        w(f"   {{{c_str(m.name)}, {c_str(m.wire)}, {c_str(m.priv)}, {sub}, "
          f"{{\"result\", nullptr, {rtype}, {m.result_flags}, {c_str(rver)}}}, s{s}{mc}Params, s{s}{mc}Faults, "
          f"{'true' if m.is_task else 'false'}, {'true' if m.is_internal else 'false'}, {c_str(m.since)}}},")
    w("   {},")
    w("};")
    # Property lookup over all properties, the top-most ancestor's first.
    lookup = "nullptr"
    if t.props:
        allp = t.all_managed_props()
        entries = ", ".join(f"{{{c_str(p.name)}, {len(p.name)}}}" for p in allp)
        w(f"constexpr QS::NameEntry s{s}PropertyNames[] = {{{entries}}};")
        w(f"int s{s}PropertyIndexLookup(const char* name, int length)")
        w("{")
        w(f"   return QS::LookupIndex(s{s}PropertyNames, {len(allp)}, name, length);")
        w("}")
        lookup = f"&s{s}PropertyIndexLookup"
    emit_dispatch(w, t)
    w(f"Nurvo::Stub* s{s}StubFactory(Nurvo::MoRef* ref, Nurvo::StubAdapter* adapter, Nurvo::RequestContext* context)")
    w("{")
    w(f"   return new {t.stub_cls}(ref, adapter, context);")
    w("}")
    w(f"const Nurvo::ManagedTypeInfo s{s}ManagedInfo = {{&{t.record}, {record_ref(t.base)}, s{s}Properties, "
      f"s{s}Methods,")
    w(f"   {lookup}, &s{s}Dispatch, &s{s}StubFactory, g{s}MethodObjects}};")
    w()


def emit_dispatch(w, t):
    s = t.symbol
    members = members_of(t)
    live = [m for m in members if not (m.method is not None and m.legacy)]
    w(f"void s{s}Dispatch(Nurvo::ManagedObject* obj, int index, Brakvel::RefVector& args, "
      "Brakvel::Ref<Nurvo::Any>& result)")
    w("{")
    w("   result = nullptr;")
    if not live:
        w("   // No member of this type is served here.")
        w("   (void)obj;")
        w("   (void)index;")
        w("   (void)args;")
        w("}")
        return
    w(f"   {t.cls}* self = QS::Target<{t.cls}>(obj);")
    w("   switch (index) {")
    for mem in members:
        w(f"   case {mem.slot}: {{")
        if mem.method is not None and mem.legacy:
            w("      // A member of the legacy version: nothing is called.")
            w("      break;")
            w("   }")
            continue
        w(f"      QS::CheckArgCount(args, {len(mem.params)});")
        call_args = [arg_expr(prm, i) for i, prm in enumerate(mem.params)]
        if mem.how in ("task", "ref", "array"):
            out_type = mem.out[:-1]  # drop the reference
            w(f"      {out_type} out;")
            w(f"      self->{mem.name}({', '.join(call_args + ['out'])});")
            w("      result = std::move(out);")
        elif mem.how == "void":
            w(f"      self->{mem.name}({', '.join(call_args)});")
        else:
            w(f"      result = QS::BoxResult(self->{mem.name}({', '.join(call_args)}));")
        w("      break;")
        w("   }")
    w("   default:")
    w("      break;")
    w("   }")
    w("}")


# ---------------------------------------------------------------------------
# impl unit: class bodies


def emit_impl(module):
    lib = module.library
    w = Writer()
    w(BANNER.format(src=rel_src(lib, module.path)).rstrip())
    w(f"// Module {module.idl}: data-object and fault classes, and the interfaces' type lookups.")
    w()
    w(f'#include "{module.header_path}"')
    w()
    w('#include "typeSupport.h"')
    w()
    w("// The member tables take offsets of the classes' own members (QS_MEMBER_OFFSET).")
    w('#pragma GCC diagnostic ignored "-Winvalid-offsetof"')
    w()
    w("namespace QS = QorTypeSupport;")
    w()
    declare_member_tables(w, module)
    for t in module.types:
        if t.kind in ("data", "fault"):
            emit_member_table(w, t)
            emit_data_impl(w, t)
        elif t.kind == "managed":
            w(f"Nurvo::ManagedObjectType* {t.cls}::_GetType() const")
            w("{")
            w(f"   return Nurvo::GetMoType<{t.cls}>();")
            w("}")
            w()
    for t in member_table_types(module):
        w(f"template class Nurvo::DataArray<{t.cls}>;")
    return w.text()


def emit_member_table(w, t):
    """The member table of a data type and its array factory. The offsets are
    those of the class's own members, which no virtual base lies before."""
    s = t.symbol
    c = t.cls
    if t.props:
        w(f"const QS::MemberEntry s{s}Members[{len(t.props)}] = {{")
        for p in t.props:
            w(f"   {{QS_MEMBER_OFFSET({c}, {p.member}), &QS::KindOpsOf<{member_type(p)}>::kOps, {member_bits(p)}, "
              f"{c_str('.' + p.name)}}},")
        w("};")
    w(f"Nurvo::DataArrayBase* s{s}ArrayFactory()")
    w("{")
    w(f"   return QS::ArrayFactory<{c}>();")
    w("}")
    w()


def emit_data_impl(w, t):
    c = t.cls
    local = t.local
    base = t.base.cls
    generated_base = base not in ("Nurvo::DynamicData",)
    w(f"{c}::{local}() = default;")
    w(f"{c}::~{local}() = default;")
    w()
    inits = [f"{base}(other)"]
    arrays = []
    for p in t.props:
        if prop_kind(p) == "array":
            arrays.append(p)
        else:
            inits.append(f"{p.member}(QS::CopyMember(other.{p.member}))")
    w(f"{c}::{local}(const {local}& other)")
    w("   : " + ",\n     ".join(inits))
    w("{")
    for p in arrays:
        w(f"   QS::CopyArray({p.member}, other.{p.member});")
    w("}")
    w()
    if t.public_members:
        w(f"{c}& {c}::operator=(const {local}& other)")
        w("{")
        w("   if (this != &other) {")
        w(f"      {base}::operator=(other);")
        for p in t.props:
            if prop_kind(p) == "array":
                w(f"      QS::CopyArray({p.member}, other.{p.member});")
            else:
                w(f"      {p.member} = QS::CopyMember(other.{p.member});")
        w("   }")
        w("   return *this;")
        w("}")
        w()
    w(f"Nurvo::DataObjectType* {c}::_GetDataType() const")
    w("{")
    w(f"   return Nurvo::GetDoType<{local}>();")
    w("}")
    w()
    w(f"size_t {c}::_GetSize(Nurvo::SizeFn func) const")
    w("{")
    w(f"   size_t size = func(sizeof({local})) + {base}::_GetSize(func) - func(sizeof({base}));")
    if t.props:
        w(f"   size += QS::MembersSize(this, s{t.symbol}Members, {len(t.props)}, func);")
    w("   return size;")
    w("}")
    w()
    w(f"{c}* {c}::_Clone() const")
    w("{")
    w(f"   return new {local}(*this);")
    w("}")
    w()
    w(f"bool {c}::_IsEqual(const Nurvo::Any* obj, bool looseMatch) const")
    w("{")
    w("   const auto* other = QS::SameClass(this, obj);")
    w("   if (other == nullptr) {")
    w("      return false;")
    w("   }")
    if generated_base:
        w(f"   if (!{base}::_IsEqual(obj, looseMatch)) {{")
        w("      return false;")
        w("   }")
    if t.props:
        w(f"   return QS::EqualMembers(this, other, s{t.symbol}Members, {len(t.props)}, looseMatch);")
    else:
        if not generated_base:
            w("   (void)looseMatch;")
        w("   return true;")
    w("}")
    w()
    if t.kind == "data" or t.props:
        w(f"void {c}::_DiffProperties(const Nurvo::Any* obj, const Nurvo::String& ppath, "
          "Nurvo::PropertyDiffSet& diffSet) const")
        w("{")
        w("   const auto* other = QS::SameClass(this, obj);")
        w("   if (other == nullptr) {")
        w("      // Another class altogether: the whole value changed.")
        w("      Nurvo::AddModifiedPpath(diffSet, ppath);")
        w("      return;")
        w("   }")
        if generated_base:
            w(f"   {base}::_DiffProperties(obj, ppath, diffSet);")
        if t.props:
            w(f"   QS::DiffMembers(this, other, s{t.symbol}Members, {len(t.props)}, ppath, diffSet);")
        w("}")
        w()


def emit_accessors(w, t, p):
    c = t.cls
    n = cap(p.name)
    m = f"_{p.name}"
    kind = prop_kind(p)
    mt = member_type(p)

    def fn(sig, body):
        w(f"inline {sig}")
        w("{")
        w(f"   {body}")
        w("}")

    if kind == "value":
        cls = p.type.value_class()
        if p.type.word == "boolean":
            fn(f"bool {c}::Is{n}() const", f"return {m};")
            fn(f"const bool* {c}::Peek{n}() const", f"return &{m};")
            fn(f"void {c}::Set{n}(bool value)", f"{m} = value;")
            fn(f"void {c}::Swap{n}(bool& value)", f"std::swap({m}, value);")
        elif p.type.word in BY_REFERENCE:
            fn(f"const {cls}& {c}::Get{n}() const", f"return {m};")
            fn(f"const {cls}* {c}::Peek{n}() const", f"return &{m};")
            fn(f"void {c}::Set{n}(const {cls}& value)", f"{m} = value;")
            if p.type.word == "string":
                fn(f"void {c}::Set{n}(const char* value)", f"{m} = value;")
            fn(f"void {c}::Swap{n}({cls}& value)", f"std::swap({m}, value);")
        else:
            fn(f"{cls} {c}::Get{n}() const", f"return {m};")
            fn(f"const {cls}* {c}::Peek{n}() const", f"return &{m};")
            fn(f"void {c}::Set{n}({cls} value)", f"{m} = value;")
            fn(f"void {c}::Swap{n}({cls}& value)", f"std::swap({m}, value);")
    elif kind == "optbool":
        fn(f"{mt} {c}::Is{n}() const", f"return {m};")
        fn(f"bool {c}::Is{n}(bool& value) const", f"value = {m}.GetValue();\n   return {m}.IsSet();")
        fn(f"const {mt}* {c}::Peek{n}() const", f"return {m}.IsSet() ? &{m} : nullptr;")
        fn(f"void {c}::Set{n}(const {mt}& value)", f"{m} = value;")
        fn(f"void {c}::Swap{n}({mt}& value)", f"{m}.Swap(value);")
        fn(f"void {c}::Unset{n}()", f"{m}.Unset();")
    elif kind == "optional":
        box = p.type.box_class()
        fn(f"const {mt}& {c}::Get{n}() const", f"return {m};")
        fn(f"bool {c}::Get{n}({box}& value) const", f"value = {m}.GetValue();\n   return {m}.IsSet();")
        fn(f"const {box}* {c}::Peek{n}() const", f"return {m}.IsSet() ? &{m}.GetValue() : nullptr;")
        fn(f"void {c}::Set{n}(const {mt}& value)", f"{m} = value;")
        fn(f"void {c}::Swap{n}({mt}& value)", f"{m}.Swap(value);")
        clear = f"\n   {m}.GetValue().clear();" if p.type.word == "string" else ""
        fn(f"void {c}::Unset{n}()", f"{m}.Unset();{clear}")
    elif kind == "ref":
        rc = p.type.ref_class()
        if p.type.category == "managed":
            fn(f"{rc}* {c}::Get{n}() const", f"return {m}.GetPtr();")
        else:
            fn(f"{rc}* {c}::Get{n}()", f"return {m}.GetPtr();")
            fn(f"const {rc}* {c}::Get{n}() const", f"return {m}.GetPtr();")
        fn(f"{rc}* {c}::Peek{n}() const", f"return {m}.GetPtr();")
        fn(f"void {c}::Set{n}({rc}* value)", f"{m} = Brakvel::Ref<{rc}>(value);")
        fn(f"void {c}::Swap{n}(Brakvel::Ref<{rc}>& value)", f"{m}.Swap(value);")
    else:
        ac = p.type.array_class()
        fn(f"{ac}* {c}::Get{n}()", f"return {m}.GetOrCreate();")
        fn(f"const {ac}* {c}::Get{n}() const", f"return {m}.Load();")
        fn(f"{ac}* {c}::Peek{n}() const", f"return {m}.Peek();")
        fn(f"void {c}::Set{n}({ac}* value)", f"{m}.Exchange(Brakvel::Ref<{ac}>(value));")
        fn(f"void {c}::Swap{n}(Brakvel::Ref<{ac}>& value)", f"{m}.Swap(value);")
    w()


# ---------------------------------------------------------------------------
# stub unit


def emit_stub(module):
    lib = module.library
    w = Writer()
    w(BANNER.format(src=rel_src(lib, module.path)).rstrip())
    w(f"// Module {module.idl}: client stubs. Members of the legacy version stop the process.")
    w()
    w(f'#include "{module.header_path}"')
    w()
    w('#include "brakvel/exception.h"')
    w('#include "typeSupport.h"')
    w()
    w("namespace QS = QorTypeSupport;")
    w()
    for t in module.types:
        if t.kind != "managed":
            continue
        sc = t.stub_cls
        w(f"{sc}::{t.local}Stub(Nurvo::MoRef* ref, Nurvo::StubAdapter* adapter, Nurvo::RequestContext* context)")
        w(f"   : {parent_stub(t)}(ref, adapter, context)")
        w("{")
        w("}")
        w()
        for mem in members_of(t):
            slot = f"g{t.symbol}MethodObjects[{mem.slot}]"
            names = ", ".join(p.cname for p in mem.params)
            if mem.legacy:
                w(f"{mem.ret} {sc}::{mem.name}({mem.decl_params(with_names=False)})")
                w("{")
                w("   NOT_REACHED();")
                w("}")
                w()
                w(f"void {sc}::{mem.name}({mem.async_params(with_names=False)})")
                w("{")
                w("   NOT_REACHED();")
                w("}")
                w()
                continue
            w(f"{mem.ret} {sc}::{mem.name}({mem.decl_params()})")
            w("{")
            w(f"   Brakvel::RefVector args = QS::MakeArgs({names});")
            if mem.how == "void":
                w(f"   _Invoke_Task({slot}, args);")
            else:
                w("   Brakvel::Ref<Nurvo::Any> reply;")
                w(f"   _Invoke_Task({slot}, args, reply);")
                if mem.how in ("task", "ref"):
                    w("   QS::NarrowResult(reply, result);")
                elif mem.how == "array":
                    w("   QS::NarrowArrayResult(reply, result);")
                else:
                    w(f"   return QS::UnboxResult<{mem.use.box_class()}>(reply);")
            w("}")
            w()
            w(f"void {sc}::{mem.name}({mem.async_params()})")
            w("{")
            w(f"   Brakvel::RefVector args = QS::MakeArgs({names});")
            w(f"   _StartInvoke_Task({slot}, args, completion, item);")
            w("}")
            w()
    return w.text()


# ---------------------------------------------------------------------------
# Library initialisation unit


def emit_init(lib):
    w = Writer()
    w(BANNER.format(src=os.path.basename(lib.path)).rstrip())
    w(f"// The type library {lib.name}: its version table and the start-up construction of its module loaders,")
    w("// in the reverse of the module order, so that the root module's loader (the one with the table) is last.")
    w()
    w('#include "nurvo/typeRegistry.h"')
    w()
    for m in lib.modules:
        w(f"Nurvo::Type* const* QorGetTypes_{m.symbol}(int& count);")
    w()
    w("namespace {")
    w()
    if lib.parentns:
        w("const char* const sParentNamespaces[] = {" + ", ".join(c_str(n) for n in lib.parentns) + "};")
    if lib.versions:
        w("const Nurvo::VersionInfo sVersions[] = {")
        for (name, wsdl, vid, task, svc, legacy, two, _where) in lib.versions:
            w(f"   {{{c_str(name)}, {c_str(wsdl)}, {c_str(vid)}, {c_str(task)}, {c_str(svc)}, "
              f"{'true' if legacy else 'false'}, {'true' if two else 'false'}}},")
        w("};")
    if lib.parents:
        w("const Nurvo::VersionParent sParents[] = {")
        for (version, parent, _where) in lib.parents:
            w(f"   {{{c_str(version)}, {c_str(parent)}}},")
        w("};")
    w("const Nurvo::YendlVersions sYendlVersions = {")
    w(f"   {'sParentNamespaces' if lib.parentns else 'nullptr'}, {len(lib.parentns)},")
    w(f"   {'sVersions' if lib.versions else 'nullptr'}, {len(lib.versions)},")
    w(f"   {'sParents' if lib.parents else 'nullptr'}, {len(lib.parents)}}};")
    w()
    for m in reversed(lib.modules):
        versions = "&sYendlVersions" if m.root else "nullptr"
        w(f"Nurvo::TypeInfoLoader sTypeInfoLoader{m.symbol}({c_str(lib.loader)}, {versions}, "
          f"&QorGetTypes_{m.symbol});")
    w()
    w("} // namespace")
    return w.text()


# ---------------------------------------------------------------------------
# Driver


# About the generated source of a mid-sized module: small modules are compiled
# together up to this size, each large one alone.
UNIT_GROUP_BUDGET = 100000


def unit_groups(lib):
    """The compiled unit of each module, in module order: consecutive modules
    share one while their generated sources together stay within the budget.
    A unit's fixed costs (the precompiled header, the support templates'
    instantiations) are then paid once for several small modules."""
    groups = []
    group = None
    size = 0
    for module in lib.modules:
        own = len(emit_typeinfo(module)) + len(emit_impl(module)) + len(emit_stub(module))
        if group is None or size + own > UNIT_GROUP_BUDGET:
            group = f"{lib.name}.{module.idl}"
            size = 0
        size += own
        groups.append(group)
    return groups


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                # Touch so that the build sees the output as newer than its inputs.
                os.utime(path, None)
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def load(path):
    lib = parse_library(path)
    for other in all_imports(lib):
        validate(other)
    validate(lib)
    for module in lib.modules:
        class_order(module)
    return lib


def main(argv):
    ap = argparse.ArgumentParser(description="Generates a type library from its schema files.")
    ap.add_argument("--library", required=True, help="the library file")
    ap.add_argument("--out-dir", help="the root of the generated files")
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--module", help="generate this module (IDL namespace)")
    group.add_argument("--init", action="store_true", help="generate the library initialisation unit")
    group.add_argument("--all", action="store_true",
                       help="generate every module and the initialisation unit (one reading of the schema)")
    group.add_argument("--list-modules", action="store_true", help="print the modules, one per line")
    group.add_argument("--list-files", action="store_true", help="print every schema file the library reads")
    group.add_argument("--list-groups", action="store_true",
                       help="print, for each module of --list-modules, the unit it is compiled in")
    group.add_argument("--list-build", action="store_true",
                       help="what the build needs in one reading: a line 'module <module> <unit>' for each "
                            "module (as --list-modules and --list-groups), then 'file <file>' for each file "
                            "of --list-files")
    group.add_argument("--check", action="store_true", help="only validate the schema")
    args = ap.parse_args(argv)
    try:
        lib = load(args.library)
    except SchemaError as e:
        print(f"qortypegen: error: {e}", file=sys.stderr)
        return 1
    if args.list_modules:
        for m in lib.modules:
            print(m.idl)
        return 0
    if args.list_groups:
        try:
            for group in unit_groups(lib):
                print(group)
        except SchemaError as e:
            print(f"qortypegen: error: {e}", file=sys.stderr)
            return 1
        return 0
    if args.list_files:
        for f in lib.files:
            print(f)
        return 0
    if args.list_build:
        try:
            groups = list(unit_groups(lib))
        except SchemaError as e:
            print(f"qortypegen: error: {e}", file=sys.stderr)
            return 1
        for m, group in zip(lib.modules, groups):
            print(f"module {m.idl} {group}")
        for f in lib.files:
            print(f"file {f}")
        return 0
    if args.check:
        return 0
    if not args.out_dir:
        print("qortypegen: error: --out-dir is needed to generate", file=sys.stderr)
        return 1
    if args.init:
        write_if_changed(os.path.join(args.out_dir, lib.name, "libraryInit.cpp"), emit_init(lib))
        return 0
    if args.all:
        modules = lib.modules
    else:
        modules = [m for m in lib.modules if m.idl == args.module]
        if not modules:
            print(f"qortypegen: error: the library has no module '{args.module}'", file=sys.stderr)
            return 1
    # Everything is generated before anything is written, so that a refused
    # schema leaves the files of an earlier run as they were.
    outputs = {}
    try:
        for module in modules:
            outputs[os.path.join(module.out_dir, "types.h")] = emit_header(module)
            outputs[os.path.join(module.out_dir, "typeinfo.cpp")] = emit_typeinfo(module)
            outputs[os.path.join(module.out_dir, "impl.cpp")] = emit_impl(module)
            outputs[os.path.join(module.out_dir, "stub.cpp")] = emit_stub(module)
    except SchemaError as e:
        print(f"qortypegen: error: {e}", file=sys.stderr)
        return 1
    if args.all:
        outputs[os.path.join(lib.name, "libraryInit.cpp")] = emit_init(lib)
    for name, text in outputs.items():
        write_if_changed(os.path.join(args.out_dir, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
