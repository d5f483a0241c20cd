"""Writes docs/api.md from the committed type stubs and docs/walkthrough.py.

The reference part is read from stubs/_cppext/cppext.pyi, which
stubs/generate_stubs.py generates from the built module (and `make test`
checks against it): classes in the order the module registers them, their
members as the stubs list them, with signatures and docstrings. The
walk-through is the runnable script docs/walkthrough.py, split at its `# %%`
markers into sections.

Usage: generate_api.py [--check]. With --check nothing is written and the
exit status is 1 when docs/api.md differs from what would be generated.
"""
import argparse
import ast
import difflib
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
API_PAGE = ROOT / "docs" / "api.md"
WALKTHROUGH = ROOT / "docs" / "walkthrough.py"
STUBS = ROOT / "stubs" / "_cppext"

# The prose above the reference, with {root_doc!r} and {sub_doc!r} filled in.
INTRO = (ROOT / "docs" / "api_intro.md").read_text()

WALKTHROUGH_HEADING = """\
## Walk-through

The script `docs/walkthrough.py` runs these steps in order over the sample data
(`python docs/walkthrough.py`, or give it the path of `examples/sample.bam`); the
comments show what it prints, and a test checks that it still does.
"""

REFERENCE_HEADING = """\
## Reference

Classes and functions of `_cppext.cppext`, classes in the order the module
registers them.
"""

# How the stubs spell types, and how the page shows them.
TYPE_REWRITES = (
    (re.compile(r"typing\.SupportsInt \| typing\.SupportsIndex"), "int"),
    (re.compile(r"typing\.SupportsFloat \| typing\.SupportsIndex"), "float"),
    (re.compile(r"\b(?:collections\.abc|typing)\."), ""),
)
HIDDEN_MEMBERS = {"_pybind11_conduit_v1_"}


def shown_type(node) -> str:
    if node is None:
        return "None"
    text = ast.unparse(node)
    for pattern, replacement in TYPE_REWRITES:
        text = pattern.sub(replacement, text)
    return text


def parameters(function: ast.FunctionDef, is_method: bool) -> list:
    args = function.args
    positional = args.posonlyargs + args.args
    if is_method and positional and positional[0].arg == "self":
        positional = positional[1:]
    shown = [f"{arg.arg}: {shown_type(arg.annotation)}" for arg in positional]
    if args.posonlyargs:
        shown.insert(len(args.posonlyargs) - (1 if is_method else 0), "/")
    if args.vararg is not None:
        shown.append(f"*{args.vararg.arg}")
    return shown


def docstring_parts(function: ast.FunctionDef) -> tuple:
    """(description lines, C++ declaration) of a member's docstring."""
    doc = ast.get_docstring(function, clean=True) or ""
    description, _, declaration = doc.rpartition("C++: ")
    if not _:
        description, declaration = doc, ""
    return [line.strip() for line in description.split("\n") if line.strip()], declaration.strip()


def is_static(function: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in function.decorator_list)


def is_property_part(function: ast.FunctionDef) -> bool:
    return any(
        (isinstance(d, ast.Name) and d.id == "property") or (isinstance(d, ast.Attribute) and d.attr == "setter")
        for d in function.decorator_list)


def render_function(path: str, function: ast.FunctionDef, heading: str, is_method: bool) -> list:
    static = is_method and is_static(function)
    signature = f"{path}({', '.join(parameters(function, is_method and not static))})"
    lines = [f"{heading} `{signature} -> {shown_type(function.returns)}`", ""]
    if static:
        lines += ["Static method.", ""]
    if function.name == "__str__":
        lines += ["Used by `str()`; gives the text of `to_string()`.", ""]
    description, declaration = docstring_parts(function)
    if description:
        lines += ["  \n".join(f"> {line}" for line in description), ""]
    if declaration:
        lines += [f"C++: `{declaration}`", ""]
    return lines


def render_exception(cls: ast.ClassDef) -> list:
    bases = ", ".join(ast.unparse(base) for base in cls.bases)
    doc = " ".join((ast.get_docstring(cls) or "").split())
    return [f"### `{cls.name}({bases})`", "", "Exception.", "", *([doc, ""] if doc else [])]


def is_exception(cls: ast.ClassDef) -> bool:
    return any(ast.unparse(base).endswith(("Error", "Exception")) for base in cls.bases)


def render_class(path: str, cls: ast.ClassDef) -> list:
    if is_exception(cls):
        return render_exception(cls)
    lines = [f"### `{path}`", ""]
    body = [node for node in cls.body if not isinstance(node, ast.Expr)]

    constructors = [node for node in body if isinstance(node, ast.FunctionDef) and node.name == "__init__"]
    lines += ["Constructors, tried in this order:", ""]
    lines += [f"- `{path}({', '.join(parameters(init, True))})`" for init in constructors]
    lines.append("")

    attributes = [(node.target.id, node.annotation) for node in body if isinstance(node, ast.AnnAssign)]
    attributes += [(node.name, node.returns) for node in body
                   if isinstance(node, ast.FunctionDef) and is_property_part(node) and node.returns is not None
                   and not node.args.args[1:]]
    if attributes:
        lines += ["| attribute (read-write) | type |", "|---|---|"]
        # A bare "|" would end the table cell, even inside code.
        lines += [f"| `{name}` | `{shown_type(annotation).replace('|', chr(92) + '|')}` |"
                  for name, annotation in attributes]
        lines.append("")

    for node in body:
        if not isinstance(node, ast.FunctionDef) or node.name in HIDDEN_MEMBERS or is_property_part(node):
            continue
        if node.name == "__init__" or (node.name.startswith("__") and node.name != "__str__"):
            continue
        lines += render_function(f"{path}.{node.name}", node, "####", is_method=True)

    for node in body:
        if isinstance(node, ast.ClassDef):
            lines += render_class(f"{path}.{node.name}", node)
    return lines


def render_walkthrough() -> list:
    source = WALKTHROUGH.read_text()
    # The script's own docstring is for readers of the file; the page has its heading text.
    source = re.sub(r'^""".*?"""\n', "", source, count=1, flags=re.DOTALL)
    cells = re.split(r"(?m)^# %% ", source)
    lines = [WALKTHROUGH_HEADING, "### Set-up", "", "```python", cells[0].strip(), "```", ""]
    for cell in cells[1:]:
        title, _, body = cell.partition("\n")
        body_lines = body.split("\n")
        prose = []
        while body_lines and body_lines[0].startswith("# "):
            prose.append(body_lines.pop(0)[2:])
        lines += [f"### {title.strip()}", ""]
        if prose:
            lines += [" ".join(prose), ""]
        lines += ["```python", "\n".join(body_lines).strip(), "```", ""]
    return lines


def render_page() -> str:
    root = ast.parse((STUBS / "__init__.pyi").read_text())
    module = ast.parse((STUBS / "cppext.pyi").read_text())
    lines = [INTRO.format(root_doc=ast.get_docstring(root), sub_doc=ast.get_docstring(module))]
    lines += render_walkthrough()
    lines.append(REFERENCE_HEADING)
    for node in module.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            lines += render_class(node.name, node)
        elif isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            lines += render_function(node.name, node, "###", is_method=False)
    return "\n".join(lines).rstrip("\n") + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true", help="compare with docs/api.md, write nothing")
    args = parser.parse_args()

    page = render_page()
    if args.check:
        committed = API_PAGE.read_text() if API_PAGE.exists() else ""
        if committed != page:
            sys.stdout.writelines(difflib.unified_diff(
                committed.splitlines(True), page.splitlines(True), str(API_PAGE), "generated"))
            print("docs/api.md is out of date: run `make docs` and commit the result.")
            return 1
        return 0
    API_PAGE.write_text(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
