"""The package's structure, read from its source: which modules import which,
and how long its functions are."""
import ast
import pathlib

import pytest

import tessavo
import velmora

PACKAGES = {name: pathlib.Path(package.__file__).parent for name, package in
            (("velmora", velmora), ("tessavo", tessavo))}
MOST_LINES = 120


def _modules():
    """Every module of both packages: name -> parsed source."""
    modules = {}
    for package, folder in PACKAGES.items():
        for path in sorted(folder.rglob("*.py")):
            parts = (package,) + path.relative_to(folder).with_suffix("").parts
            if parts[-1] == "__init__":
                parts = parts[:-1]
            modules[".".join(parts)] = (path, ast.parse(path.read_text(encoding="utf-8")))
    return modules


MODULES = _modules()


def _imported(name):
    """The modules of the packages that module ``name`` imports, at import or at call time."""
    path, tree = MODULES[name]
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parent = package.split(".")[:len(package.split(".")) - node.level + 1]
                base = ".".join(parent + ([base] if base else []))
            # a submodule taken from a package, else the package's own names
            targets = [base + "." + alias.name if base + "." + alias.name in MODULES else base
                       for alias in node.names]
        else:
            continue
        for target in targets:
            while target and target not in MODULES:
                target = target.rpartition(".")[0]
            if target and target != name:
                found.add(target)
    return found


def _circles(graph):
    """The strongly connected sets of more than one module (Tarjan's algorithm)."""
    index, low, stack, on_stack, circles = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            members = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                members.append(w)
                if w == v:
                    break
            if len(members) > 1:
                circles.append(sorted(members))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return circles


@pytest.mark.parametrize("graph, circles", [
    ({"a": {"b"}, "b": {"c"}, "c": set()}, []),
    ({"a": {"b"}, "b": {"a"}, "c": {"a"}}, [["a", "b"]]),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"d"}}, [["a", "b", "c"]]),
])
def test_circles_are_found(graph, circles):
    assert _circles(graph) == circles


def test_no_module_imports_the_modules_that_import_it():
    graph = {name: _imported(name) for name in MODULES}
    assert _circles(graph) == []


def test_velmora_uses_only_the_public_modules_of_tessavo():
    private = []
    for name, (path, tree) in MODULES.items():
        if not name.startswith("velmora"):
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                private += [(name, a.name) for a in node.names if a.name.startswith("tessavo._")]
            elif isinstance(node, ast.ImportFrom) and (node.module or "").split(".")[0] == "tessavo":
                if node.module.startswith("tessavo._"):
                    private.append((name, node.module))
                private += [(name, "tessavo." + a.name) for a in node.names
                            if node.module == "tessavo" and a.name.startswith("_")]
            elif (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "tessavo"
                  and node.attr.startswith("_")):
                private.append((name, "tessavo." + node.attr))
    assert private == []


def _lines_of_code(node, lines):
    """The lines of a function that hold code: not blank, not a comment, not its docstring."""
    body = node.body
    docstring = set()
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) \
            and isinstance(body[0].value.value, str):
        docstring = set(range(body[0].lineno, body[0].end_lineno + 1))
    return sum(1 for n in range(node.lineno, node.end_lineno + 1)
               if n not in docstring and lines[n - 1].strip() and not lines[n - 1].strip().startswith("#"))


def test_no_function_is_longer_than_a_reader_takes_in():
    longer = {}
    for name, (path, tree) in MODULES.items():
        lines = path.read_text(encoding="utf-8").split("\n")
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                count = _lines_of_code(node, lines)
                if count > MOST_LINES:
                    longer[name + "." + node.name] = count
    assert longer == {}
