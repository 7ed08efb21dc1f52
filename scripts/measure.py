#!/usr/bin/env python3
"""Shape of the code under src/: function lengths, the largest class, and the
private copies of the tree-key helpers. A developer's tool; not shipped.

Function bodies are found by brace depth: a definition starts at a line at
depth 0 (outside namespaces) whose statement opens a brace, and ends at the
matching closing brace. Good enough to compare two trees with one rule."""
import re
import sys
from collections import defaultdict
from pathlib import Path

root = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
src = root / "src"


def strip(line, in_comment):
    out, i = [], 0
    while i < len(line):
        if in_comment:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i, in_comment = end + 2, False
            continue
        c = line[i]
        if line.startswith("//", i):
            break
        if line.startswith("/*", i):
            in_comment, i = True, i + 2
            continue
        if c in "\"'":
            j = i + 1
            while j < len(line) and line[j] != c:
                j += 2 if line[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out), in_comment


def functions(path):
    lines = path.read_text(errors="replace").splitlines()
    depth, in_comment, start, name, scopes = 0, False, None, None, []
    header_start = None
    for n, raw in enumerate(lines):
        code, in_comment = strip(raw, in_comment)
        for c in code:
            if c == "{":
                opener = code.strip()
                if start is None and depth == len(scopes):
                    if re.match(r"^(namespace|extern)\b", opener) or opener.startswith("namespace"):
                        scopes.append(depth)
                    elif "(" in " ".join(lines[header_start or n:n + 1]) and not re.match(
                            r"^(struct|class|enum|union)\b", lines[header_start or n].strip()):
                        start = header_start if header_start is not None else n
                        sig = " ".join(l.strip() for l in lines[start:n + 1])
                        m = re.search(r"([\w:~]+)\s*\(", sig)
                        name = m.group(1) if m else "?"
                depth += 1
            elif c == "}":
                depth -= 1
                if scopes and depth == scopes[-1]:
                    scopes.pop()
                elif start is not None and depth == len(scopes):
                    yield name, n - start + 1
                    start = None
        stripped = code.strip()
        if depth == len(scopes) and start is None:
            if not stripped or stripped.endswith(";") or stripped.endswith("}") or stripped.startswith("#"):
                header_start = None
            elif header_start is None:
                header_start = n


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


lengths, classes = [], defaultdict(lambda: [0, 0])
for path in sorted(src.rglob("*.cpp")):
    for name, length in functions(path):
        lengths.append(length)
        if "::" in name:
            owner = name.rsplit("::", 1)[0].split("::")[-1]
            classes[owner][0] += 1
            classes[owner][1] += length
print(f"functions: {len(lengths)}  length median {pct(lengths, 50)}  p90 {pct(lengths, 90)}  "
      f"p99 {pct(lengths, 99)}  max {max(lengths)}")
owner, (methods, size) = max(classes.items(), key=lambda item: item[1][1])
print(f"largest class by defined lines: {owner}: {methods} methods, {size} lines")

text = {p: p.read_text(errors="replace") for p in src.rglob("*.[ch]pp")}
patterns = {
    "parent of a key (rfind('/') outside tree_keys)": r"rfind\('/'\)",
    "at or below a folder (starts_with + '/' at size)": r"\[\s*\w+(\.size\(\)|\.length\(\))\s*\]\s*==\s*'/'",
    "ancestor in a set (loop over find('/', slash + 1))": r"find\('/',\s*\w+\s*\+\s*1\)",
}
for label, pattern in patterns.items():
    count = sum(len(re.findall(pattern, body)) for p, body in text.items() if "tree_keys" not in p.name)
    print(f"copies of {label}: {count}")
