"""What a process and a folder hold, to compare before and after a fault:
a running daemon's threads and open descriptors, and the files below a
folder by digest."""
import collections
import hashlib
import os
import re

from bus import LOG_FILE


def templates(root):
    """Digest of every file below root, by path."""
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[path] = hashlib.sha256(f.read()).hexdigest()
    return found


def threads(pid):
    """The names of the process's threads, with how many of each."""
    names = collections.Counter()
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names[f.read().strip()] += 1
        except FileNotFoundError:
            pass
    return names


def descriptors(pid):
    """What the open descriptors refer to, by kind ("pipe:[]", a path), with
    how many of each."""
    kinds = collections.Counter()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            kinds[re.sub(r"\[\d+\]", "[]", os.readlink("/proc/%d/fd/%s" % (pid, fd)))] += 1
        except FileNotFoundError:
            pass
    # The service log is open only while a line is written.
    if kinds[LOG_FILE] <= 1:
        del kinds[LOG_FILE]
    return kinds
