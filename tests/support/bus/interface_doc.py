"""The tables of docs/dbus-interface.md, read for the run command and the
test that keeps the document in step with the daemon.

The document is the one place where the meaning of every reply value and
signal code is written; the run command prints those meanings next to the
numbers it shows, so it cannot say something else than the document::

    doc = InterfaceDoc()
    doc.methods["Enroll"]                       # ("ss", "i")
    doc.reply_words("GetStatus", [0])           # "no enrolment or identification is running"
    doc.signal_words("EnrollStatus", [40, 3])   # "40 %: the sample was taken ..."
"""

import os
import re

DOC_PATH = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         "..", "..", "..", "docs", "dbus-interface.md"))


def _plain(cell):
    """A cell without its backticks and outer blanks."""
    return cell.replace("`", "").strip()


def read_tables(text):
    """{heading text: [row dict by column name]} for the first table below
    each heading ("## X" or "### X")."""
    tables = {}
    heading = None
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"#{2,4}\s+(.*\S)\s*$", line)
        if m:
            heading = m.group(1)
        elif line.startswith("|") and heading is not None and heading not in tables:
            header = [_plain(c) for c in line.strip().strip("|").split("|")]
            rows = []
            i += 2  # the header's separator line
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                if len(cells) != len(header):
                    raise ValueError("%s: row %r has %d cells, the header %d"
                                     % (heading, lines[i], len(cells), len(header)))
                rows.append(dict(zip(header, cells)))
                i += 1
            tables[heading] = rows
            continue
        i += 1
    return tables


def signature(cell):
    """The D-Bus signature of an arguments cell: "`s` filePath, `s` accountInfo"
    gives "ss", "-" gives ""."""
    return "".join(re.findall(r"`([a-z])`", cell))


def show(value):
    """A value as the document writes it: true/false, numbers, (a, b)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (list, tuple)):
        if len(value) == 1:
            return show(value[0])
        return "(" + ", ".join(show(v) for v in value) + ")"
    if isinstance(value, str):
        return '"%s"' % value
    return str(value)


def _matches(pattern, value):
    """pattern is a cell of a code column: an exact value, "negative" (any
    number below 0), "p" (any progress) or "other" (anything)."""
    if pattern in ("other", "p"):
        return True
    if pattern == "negative":
        return isinstance(value, int) and not isinstance(value, bool) and value < 0
    return pattern == show(value)


def _lookup(rows, keys):
    """The first row whose key cells match, exact values before the wider
    patterns (a value, then "negative", then "p" and "other")."""
    def rank(cell):
        return {"negative": 1, "p": 2, "other": 3}.get(cell, 0)
    candidates = [r for r in rows if all(_matches(_plain(r[k]), v) for k, v in keys)]
    if not candidates:
        return None
    return min(candidates, key=lambda r: sum(rank(_plain(r[k])) for k, _ in keys))


class InterfaceDoc:
    """The names, methods, signals, replies and codes of the document."""

    def __init__(self, path=DOC_PATH):
        self.path = path
        with open(path, encoding="utf-8") as f:
            self.text = f.read()
        tables = read_tables(self.text)
        self.names = {r["item"]: _plain(r["value"]) for r in tables["Names"]}
        # member: (argument signature, reply signature)
        self.methods = {_plain(r["method"]): (signature(r["arguments"]), signature(r["reply"]))
                        for r in tables["Methods"]}
        self.signals = {_plain(r["signal"]): signature(r["arguments"]) for r in tables["Signals"]}
        self.replies = tables["Replies"]
        self.enroll_codes = tables["EnrollStatus codes"]
        self.identify_codes = tables["Identification results"]
        self.device_codes = tables["DeviceStatus values"]

    def reply_row(self, method, values):
        rows = [r for r in self.replies if _plain(r["method"]) == method]
        return _lookup(rows, [("reply", values if len(values) != 1 else values[0])])

    def reply_words(self, method, values):
        row = self.reply_row(method, values)
        return row["meaning"].replace("`", "") if row else "(not in the document)"

    def signal_row(self, member, args):
        if member == "EnrollStatus" and len(args) == 2:
            return _lookup(self.enroll_codes, [("progress", args[0]), ("result", args[1])])
        if member in ("IdentifyStatus", "IdentifyNoAccount") and args:
            return _lookup(self.identify_codes, [("result", args[0])])
        if member == "DeviceStatus" and len(args) == 1:
            return _lookup(self.device_codes, [("present", args[0])])
        return None

    def signal_words(self, member, args):
        row = self.signal_row(member, args)
        if row is None:
            return "(not in the document)"
        words = row["meaning"].replace("`", "")
        if member == "EnrollStatus":
            words = "%d %%: %s" % (args[0], words)
        if member == "IdentifyNoAccount" and len(args) > 1 and args[1]:
            words += " (account %s)" % show(args[1])
        return words
