#!/usr/bin/env python3
"""Lists the types of the C++ code whose names start with a lower-case letter.

Types are UpperCamel without exception (DESIGN.md, "Names"): structs, classes, unions, enums,
`using X =` aliases and typedefs, file-local ones and those inside functions included. Only the
names in ALLOWED keep their lower-case start (names the language or a library looks up by name:
iterator traits, `is_transparent`), and aliases that bring in a library's type under the
library's own name (`using tcp = asio::ip::tcp;`).

    scripts/type_names.py [--all] [PATH...]

Without PATH: every tracked C++ file of product code (internal/ and cmd/, tests beside the code
included); --all adds tests/, bench/ and every other tracked C++ file. Prints "file:line: kind
name" for each such type and exits 1 when there is any. `scripts/format --check` runs it with
--all.

The reading is by tokens, not by a compiler: comments, string literals (raw ones included) and
#include lines are skipped, braces are followed to know the scope of each definition. A forward
declaration of a name the tree never defines is a library's (struct x509_store_st;) and is not
listed.
"""

import os
import re
import subprocess
import sys

# Names that keep their lower-case start, wherever they are defined.
ALLOWED = {
    # Looked up by the standard library and by range-for/iterator code.
    "value_type": "iterator and container traits",
    "difference_type": "iterator and container traits",
    "pointer": "iterator and container traits",
    "reference": "iterator and container traits",
    "iterator_category": "iterator and container traits",
    "iterator_concept": "iterator and container traits",
    "size_type": "iterator and container traits",
    "iterator": "container traits",
    "const_iterator": "container traits",
    "element_type": "pointer traits",
    "is_transparent": "heterogeneous lookup of ordered and unordered containers",
    "type": "type traits",
}

CXX_SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".cxx", ".hh", ".inl", ".ipp", ".cpp.in", ".h.in")
PRODUCT_DIRS = ("internal/", "cmd/")

CLASS_KEYS = {"struct", "class", "union"}
# Keywords after which an identifier names a type or starts a declaration, never a variable.
KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "co_await",
    "co_return", "co_yield", "compl", "concept", "const", "const_cast", "consteval",
    "constexpr", "constinit", "continue", "decltype", "default", "delete", "do", "double",
    "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "final", "float",
    "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new",
    "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq", "override", "private",
    "protected", "public", "register", "reinterpret_cast", "requires", "return", "short",
    "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid",
    "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t",
    "while", "xor", "xor_eq",
}

STRING_PREFIXES = {"u8", "u", "U", "L", "R", "u8R", "uR", "UR", "LR"}


class Token:
    __slots__ = ("kind", "text", "start", "end", "line", "pp")

    def __init__(self, kind, text, start, end, line, pp):
        self.kind = kind  # "id", "num", "str", "chr", "punct", "comment"
        self.text = text
        self.start = start
        self.end = end
        self.line = line
        self.pp = pp  # inside a preprocessor directive

    def __repr__(self):
        return f"{self.kind}:{self.text!r}@{self.line}"


_ID_START = re.compile(r"[A-Za-z_]")
_ID = re.compile(r"[A-Za-z_0-9]*")
_PUNCT3 = ("...", "<=>", "<<=", ">>=", "->*")
_PUNCT2 = ("::", "->", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "+=", "-=",
           "*=", "/=", "%=", "&=", "|=", "^=", ".*", "##")


class LexError(Exception):
    pass


def lex(text):
    """The tokens of a C++ source text. Whitespace is dropped; comments are kept as tokens."""
    toks = []
    i, n, line = 0, len(text), 1
    line_start = True  # only whitespace since the last new line
    in_pp = False

    def add(kind, start, end):
        toks.append(Token(kind, text[start:end], start, end, line, in_pp))

    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            line_start = True
            in_pp = False
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "\\" and i + 1 < n and text[i + 1] == "\n":  # line splice
            i += 2
            line += 1
            continue
        if c == "\\" and text.startswith("\\\r\n", i):
            i += 3
            line += 1
            continue
        if c == "/" and text.startswith("//", i):
            j = i
            while j < n and text[j] != "\n":
                if text[j] == "\\" and j + 1 < n and text[j + 1] == "\n":
                    j += 2
                    continue
                j += 1
            add("comment", i, j)
            line += text.count("\n", i, j)
            i = j
            continue
        if c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            if j < 0:
                raise LexError(f"line {line}: unterminated comment")
            j += 2
            add("comment", i, j)
            line += text.count("\n", i, j)
            i = j
            continue
        if c == "#" and line_start:
            in_pp = True
            line_start = False
            m = re.compile(r"#[ \t]*(include|include_next|import)\b[^\n]*").match(text, i)
            if m:  # the header name is not code
                i = m.end()
                in_pp = False
                continue
            add("punct", i, i + 1)
            i += 1
            continue
        line_start = False
        if _ID_START.match(c):
            j = _ID.match(text, i + 1).end()
            word = text[i:j]
            if j < n and text[j] in "\"'" and word in STRING_PREFIXES:
                if text[j] == '"' and word.endswith("R"):
                    k = text.find("(", j + 1)
                    if k < 0:
                        raise LexError(f"line {line}: bad raw string")
                    delim = text[j + 1:k]
                    close = ")" + delim + '"'
                    e = text.find(close, k + 1)
                    if e < 0:
                        raise LexError(f"line {line}: unterminated raw string")
                    e += len(close)
                    add("str", i, e)
                    line += text.count("\n", i, e)
                    i = e
                    continue
                e = _quoted_end(text, j, line)
                add("str" if text[j] == '"' else "chr", i, e)
                i = e
                continue
            add("id", i, j)
            i = j
            continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            j = i + 1
            while j < n:
                d = text[j]
                if d in "eEpP" and j + 1 < n and text[j + 1] in "+-":
                    j += 2
                elif d.isalnum() or d in "_.":
                    j += 1
                elif d == "'" and j + 1 < n and (text[j + 1].isalnum() or text[j + 1] == "_"):
                    j += 2  # digit separator
                else:
                    break
            add("num", i, j)
            i = j
            continue
        if c == '"' or c == "'":
            e = _quoted_end(text, i, line)
            add("str" if c == '"' else "chr", i, e)
            i = e
            continue
        for p in _PUNCT3:
            if text.startswith(p, i):
                add("punct", i, i + 3)
                i += 3
                break
        else:
            for p in _PUNCT2:
                if text.startswith(p, i):
                    add("punct", i, i + 2)
                    i += 2
                    break
            else:
                add("punct", i, i + 1)
                i += 1
    return toks


def _quoted_end(text, i, line):
    q = text[i]
    j = i + 1
    n = len(text)
    while j < n:
        c = text[j]
        if c == "\\":
            j += 2
            continue
        if c == q:
            return j + 1
        if c == "\n":
            raise LexError(f"line {line}: unterminated literal")
        j += 1
    raise LexError(f"line {line}: unterminated literal")


class Scope:
    """A brace pair: a namespace, a class (struct, union), an enum, or a block (a function body,
    a lambda, a statement, an initializer)."""

    __slots__ = ("kind", "name", "open", "close", "parent", "qual")

    def __init__(self, kind, name, open_, parent):
        self.kind = kind  # "file", "namespace", "class", "enum", "block"
        self.name = name
        self.qual = []  # for "struct a::b {": ["a"]
        self.open = open_  # index into the code tokens of "{"
        self.close = None
        self.parent = parent

    def chain(self):
        s, out = self, []
        while s is not None:
            out.append(s)
            s = s.parent
        return out[::-1]

    def local(self):
        """Inside a function (or any block): the definition is seen only in that block."""
        return any(s.kind == "block" for s in self.chain())

    def innermost_block(self):
        s = self
        while s is not None and s.kind != "block":
            s = s.parent
        return s

    def path(self):
        parts = []
        for s in self.chain()[1:]:
            if s.kind == "block":
                parts.append("{}")
            elif s.name:
                parts.extend(s.qual)
                parts.append(s.name)
            else:
                parts.append("(anonymous)")
        return "::".join(parts)


class Definition:
    __slots__ = ("name", "kind", "file", "line", "index", "scope", "forward", "target", "qual")

    def __init__(self, name, kind, file, line, index, scope, forward=False, target=None, qual=()):
        self.name = name
        self.kind = kind  # "struct", "class", "union", "enum", "using", "typedef"
        self.file = file
        self.line = line
        self.index = index  # index into the code tokens of the name
        self.scope = scope  # the Scope the name is declared in
        self.forward = forward  # a declaration without a body (struct x;)
        self.target = target  # for "using": the text of what it names
        self.qual = list(qual)  # for "struct a::b {": ["a"]

    def __repr__(self):
        return f"{self.file}:{self.line}: {self.kind} {self.name}"


def code_tokens(toks):
    """The tokens that are code: not comments, not in preprocessor directives."""
    return [t for t in toks if t.kind != "comment" and not t.pp]


def _head_start(code, i):
    """Index of the first token of the declaration or statement that ends just before code[i]:
    after the nearest ";", "{", "}" or access label outside parentheses."""
    depth = 0
    j = i - 1
    while j >= 0:
        t = code[j].text
        if t in (")", "]"):
            depth += 1
        elif t in ("(", "["):
            if depth == 0:
                return j + 1
            depth -= 1
        elif depth == 0:
            if t in (";", "{", "}"):
                return j + 1
            if t == ":" and j > 0 and code[j - 1].text in ("public", "private", "protected"):
                return j + 1
        j -= 1
    return 0


def _skip_attributes(code, k, end):
    """Past attribute specifiers ([[...]], alignas(...)) starting at k."""
    while k < end:
        if code[k].text == "[" and k + 1 < end and code[k + 1].text == "[":
            depth = 0
            while k < end:
                if code[k].text == "[":
                    depth += 1
                elif code[k].text == "]":
                    depth -= 1
                    if depth == 0:
                        break
                k += 1
            k += 1
        elif code[k].text in ("alignas", "__declspec", "__attribute__") and k + 1 < end and \
                code[k + 1].text == "(":
            k = _match(code, k + 1) + 1
        else:
            break
    return k


def _match(code, k):
    """Index of the bracket closing the one at k."""
    opener = code[k].text
    closer = {"(": ")", "[": "]", "{": "}", "<": ">"}[opener]
    depth = 0
    while k < len(code):
        t = code[k].text
        if t == opener:
            depth += 1
        elif t == closer:
            depth -= 1
            if depth == 0:
                return k
        k += 1
    return len(code) - 1


def _class_head(code, start, brace):
    """For the tokens code[start:brace] before a "{": ("class", name, name index) when they are a
    class head (struct x : base {, class x final {), ("enum", name, index) for an enum,
    ("namespace", name, index) for a namespace, else None."""
    k = start
    # template <...> prefixes
    while k < brace and code[k].text == "template":
        if k + 1 < brace and code[k + 1].text == "<":
            k = _angle_end(code, k + 1, brace) + 1
        else:
            k += 1
    k = _skip_attributes(code, k, brace)
    while k < brace and code[k].text in ("typedef", "inline", "export", "static", "constexpr",
                                          "const", "volatile", "extern", "friend"):
        k += 1
    if k >= brace:
        return None
    t = code[k].text
    if t == "namespace":
        names = [x.text for x in code[k + 1:brace] if x.kind == "id"]
        return ("namespace", "::".join(names) if names else "", None)
    if t == "enum":
        k += 1
        if k < brace and code[k].text in ("class", "struct"):
            k += 1
        k = _skip_attributes(code, k, brace)
        if k < brace and code[k].kind == "id":
            return ("enum", code[k].text, k)
        return ("enum", "", None)
    if t in CLASS_KEYS:
        key = t
        k = _skip_attributes(code, k + 1, brace)
        if k >= brace:
            return ("class", "", None, key, [])
        # No parenthesis or "=" at top level: that would be a function or a variable.
        depth = 0
        for x in code[k:brace]:
            if x.text == "<":
                depth += 1
            elif x.text == ">":
                depth -= 1
            elif x.text == ">>":
                depth -= 2
            elif depth <= 0 and x.text in ("(", "=", ";"):
                return None
        if code[k].kind != "id":
            return None
        # A qualified name (struct a::b {) defines the last part; a specialization (x<...>)
        # defines no new name.
        j = k
        while j + 2 < brace and code[j + 1].text == "::" and code[j + 2].kind == "id":
            j += 2
        if j + 1 < brace and code[j + 1].text == "<":
            return ("class", "", None, key, [])
        nxt = code[j + 1].text if j + 1 < brace else "{"
        if nxt in ("{", ":", "final"):
            qual = [code[q].text for q in range(k, j, 2)]
            return ("class", code[j].text, j, key, qual)
        return None  # e.g. "struct stat st {"
    return None


def _angle_end(code, k, limit):
    depth = 0
    while k < limit:
        t = code[k].text
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
            if depth == 0:
                return k
        elif t == ">>":
            depth -= 2
            if depth <= 0:
                return k
        elif t in ("(", "["):
            k = _match(code, k)
        k += 1
    return limit


def parse(path, text):
    """(code tokens, scope of each code token, definitions) of one file."""
    return parse_tokens(path, lex(text))


def parse_tokens(path, toks):
    code = code_tokens(toks)
    root = Scope("file", "", -1, None)
    cur = root
    scope_at = [None] * len(code)
    opened = {}
    closed = {}
    typedef_braces = set()
    defs = []
    for i, t in enumerate(code):
        scope_at[i] = cur
        if t.text == "{":
            head = _class_head(code, _head_start(code, i), i)
            if head is None:
                s = Scope("block", "", i, cur)
            elif head[0] == "namespace":
                s = Scope("namespace", head[1], i, cur)
            elif head[0] == "enum":
                s = Scope("enum", head[1], i, cur)
                if head[2] is not None:
                    defs.append(Definition(head[1], "enum", path, code[head[2]].line, head[2], cur))
            else:
                s = Scope("class", head[1], i, cur)
                s.qual = head[4]
                if head[2] is not None:
                    defs.append(Definition(head[1], head[3], path, code[head[2]].line, head[2], cur,
                                           qual=head[4]))
            if head is not None and code[_head_start(code, i)].text == "typedef":
                typedef_braces.add(i)
            opened[i] = s
            cur = s
        elif t.text == "}":
            cur.close = i
            closed[i] = cur
            if cur.parent is not None:
                cur = cur.parent
            scope_at[i] = cur
        elif t.text == ";":
            start = _head_start(code, i)
            b = closed.get(start - 1)
            if b is not None and b.open in typedef_braces:
                # "typedef struct tag { ... } name, *pname;"
                _typedef_names(code, start, i, cur, path, defs)
            else:
                _statement_defs(code, start, i, cur, path, defs)
    return code, scope_at, defs


def _statement_defs(code, start, end, scope, path, defs):
    """Definitions in a statement without braces of its own: aliases, typedefs, forward
    declarations (struct x;) and opaque enums (enum class e : int;)."""
    k = start
    while k < end and code[k].text == "template":
        if k + 1 < end and code[k + 1].text == "<":
            k = _angle_end(code, k + 1, end) + 1
        else:
            k += 1
    k = _skip_attributes(code, k, end)
    if k >= end:
        return
    t = code[k].text
    if t == "using" and k + 2 < end and code[k + 1].kind == "id" and code[k + 1].text != "namespace":
        j = _skip_attributes(code, k + 2, end)
        if j < end and code[j].text == "=":
            target = " ".join(x.text for x in code[j + 1:end])
            defs.append(Definition(code[k + 1].text, "using", path, code[k + 1].line, k + 1, scope,
                                   target=target))
        return
    if t == "typedef":
        # The declarators: the identifier before each top-level "," or the end, or inside
        # "(*name)" for a function pointer.
        _typedef_names(code, k + 1, end, scope, path, defs)
        return
    while k < end and code[k].text in ("friend", "extern", "export"):
        k += 1
    if k < end and code[k].text in CLASS_KEYS:
        key = code[k].text
        k = _skip_attributes(code, k + 1, end)
        if k + 1 == end and code[k].kind == "id":
            defs.append(Definition(code[k].text, key, path, code[k].line, k, scope, forward=True))
        return
    if k < end and code[k].text == "enum":
        k += 1
        if k < end and code[k].text in ("class", "struct"):
            k += 1
        if k < end and code[k].kind == "id" and (k + 1 == end or code[k + 1].text == ":"):
            defs.append(Definition(code[k].text, "enum", path, code[k].line, k, scope, forward=True))


def _typedef_names(code, k, end, scope, path, defs):
    depth = 0
    last_id = None
    j = k
    while j <= end:
        t = code[j].text if j < end else ","
        if t in ("(", "[", "<"):
            if t == "(" and j + 2 < end and code[j + 1].text in ("*", "&") and code[j + 2].kind == "id":
                defs.append(Definition(code[j + 2].text, "typedef", path, code[j + 2].line, j + 2, scope))
                j = _match(code, j) + 1
                # skip the parameter list
                if j < end and code[j].text == "(":
                    j = _match(code, j) + 1
                last_id = None
                continue
            depth += 1
        elif t in (")", "]", ">"):
            depth -= 1
        elif depth == 0 and t == ",":
            if last_id is not None:
                defs.append(Definition(code[last_id].text, "typedef", path, code[last_id].line, last_id,
                                       scope))
            last_id = None
        elif depth == 0 and j < end and code[j].kind == "id" and code[j].text not in KEYWORDS:
            last_id = j
        j += 1


def definitions(path, text):
    return parse(path, text)[2]


def library_reexport(d):
    """`using tcp = asio::ip::tcp;`: a library's type under its own name."""
    if d.kind != "using" or not d.target:
        return False
    parts = d.target.replace(" ", "").split("::")
    return len(parts) > 1 and parts[-1] == d.name


def allowed(d):
    return d.name in ALLOWED or library_reexport(d)


def lower_start(name):
    return name[:1].islower()


def tracked_files(root, everything):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True).stdout
    files = [f for f in out.decode().split("\0") if f.endswith(CXX_SUFFIXES)]
    if not everything:
        files = [f for f in files if f.startswith(PRODUCT_DIRS)]
    return files


def main(argv):
    everything = "--all" in argv
    paths = [a for a in argv if a != "--all"]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    files = paths or tracked_files(root, everything)
    found = 0
    defined = {}
    per_file = []
    for f in files:
        full = f if os.path.isabs(f) or paths else os.path.join(root, f)
        with open(full, encoding="utf-8") as fh:
            text = fh.read()
        try:
            defs = definitions(f, text)
        except LexError as e:
            print(f"{f}: cannot read: {e}", file=sys.stderr)
            return 2
        per_file.append(defs)
        for d in defs:
            if not d.forward:
                defined.setdefault(d.name, True)
    for defs in per_file:
        for d in defs:
            if not lower_start(d.name) or allowed(d):
                continue
            # A forward declaration of a name the tree never defines is a library's (x509_store_st).
            if d.forward and d.name not in defined:
                continue
            print(f"{d.file}:{d.line}: {d.kind} {d.name}")
            found += 1
    if found:
        print(f"type names: {found} types start with a lower-case letter (types are UpperCamel)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
