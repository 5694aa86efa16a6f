#!/usr/bin/env python3
"""Writes the manual page focus_stacker.1 from the README's opening paragraph and the opening
section of docs/host-protocol.md (the command line, the lines on standard output and standard
error, the exit status and the refusals), so that they never say different things.

Usage: make_manual_page.py README.md docs/host-protocol.md VERSION OUTPUT
"""

import re
import sys

def inline(text):
    """Markdown's inline marks as roff's: `code` and **bold** in bold; roff's own characters
    escaped."""
    text = re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", text)  # a link: its text
    text = text.replace("\\|", "|").replace("\\", "\\e")
    text = re.sub(r"`([^`]*)`", lambda m: "\\fB" + m.group(1) + "\\fR", text)
    text = re.sub(r"\*\*([^*]*)\*\*", lambda m: "\\fB" + m.group(1) + "\\fR", text)
    return text


def roff_lines(text):
    """A paragraph's text as roff input lines: none may begin with a control character."""
    return ["\\&" + line if line.startswith((".", "'")) else line for line in text.split("\n")]


def cells(row):
    """A table row's cells, split at the bars that are not escaped."""
    return [cell.strip() for cell in re.split(r"(?<!\\)\|", row.strip())[1:-1]]


def convert(lines):
    out = []
    paragraph = []
    depth = 0  # the list's nesting, 0 outside a list

    def flush():
        if paragraph:
            out.extend(roff_lines(inline(" ".join(paragraph))))
            paragraph.clear()

    index = 0
    while index < len(lines):
        line = lines[index]
        stripped = line.strip()
        indent = len(line) - len(line.lstrip(" "))
        if not stripped:
            flush()
            index += 1
            continue
        if stripped.startswith("|"):
            flush()
            header = cells(stripped)
            index += 2  # the header and the line under it
            while index < len(lines) and lines[index].strip().startswith("|"):
                row = cells(lines[index])
                out.append(".TP")
                out.extend(roff_lines(inline(row[0])))
                out.extend(roff_lines(inline("; ".join(
                    f"{name}: {value}" for name, value in zip(header[1:], row[1:])))))
                index += 1
            out.append(".PP")
            continue
        if stripped.startswith("### "):
            flush()
            while depth:
                out.append(".RE")
                depth -= 1
            out.append(".SS " + inline(stripped[4:]))
            index += 1
            continue
        if indent >= 4 + 2 * depth and not paragraph and stripped.startswith("focus_stacker"):
            # A command, as printed.
            out.extend([".PP", ".RS 4", ".nf"])
            out.extend(roff_lines(inline(stripped)))
            out.extend([".fi", ".RE"])
            index += 1
            continue
        if stripped.startswith("- "):
            flush()
            level = indent // 2 + 1
            while depth > level:
                out.append(".RE")
                depth -= 1
            while depth < level:
                if depth:
                    out.append(".RS 2")
                depth += 1
            out.append(".IP \\(bu 2")
            paragraph.append(stripped[2:])
            index += 1
            continue
        if indent == 0 and depth:
            flush()
            while depth > 1:
                out.append(".RE")
                depth -= 1
            depth = 0
            out.append(".PP")
        elif not paragraph and depth:
            # A paragraph more within a list item, of the level its indent says.
            while depth > max(indent // 2, 1):
                out.append(".RE")
                depth -= 1
            out.append(".IP \"\" 2")
        elif not paragraph:
            out.append(".PP")
        paragraph.append(stripped)
        index += 1
    flush()
    return out


def main():
    readme, protocol, version, output = sys.argv[1:5]
    lines = open(readme, encoding="utf-8").read().split("\n")
    # The opening paragraph: what the program is.
    start = next(i for i, line in enumerate(lines) if line.startswith("# ")) + 2
    end = lines.index("", start)
    description = " ".join(lines[start:end])
    # The protocol's opening section, up to its first subsection.
    lines = open(protocol, encoding="utf-8").read().split("\n")
    first = next(i for i, line in enumerate(lines) if line.startswith("# ")) + 1
    last = next((i for i in range(first, len(lines)) if lines[i].startswith("## ")), len(lines))
    page = [
        f'.TH FOCUS_STACKER 1 "" "focus_stacker {version}" "User Commands"',
        ".SH NAME",
        "focus_stacker \\- focus stacking from the command line with align_image_stack and enfuse",
        ".SH SYNOPSIS",
        "\\fBfocus_stacker\\fR \\fIINPUT\\fR... \\fIOUTPUT\\fR \\fIGPU\\fR",
        ".SH DESCRIPTION",
        *roff_lines(inline(description)),
        ".SH HOST PROTOCOL",
        *convert(lines[first:last]),
        ".SH SEE ALSO",
        "\\fBalign_image_stack\\fR(1), \\fBenfuse\\fR(1); the README and the documents beside",
        "it in /usr/share/doc/focus\\-stacker/, for files, memory, progress and many stacks.",
    ]
    with open(output, "w", encoding="utf-8") as page_file:
        page_file.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
