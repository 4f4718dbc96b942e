"""The dynamic symbol table of a built program or library."""
import subprocess


def defined_dynamic_symbols(path):
    """Every symbol `path` defines in its dynamic table, with nm's type
    letter ("T" code, "D"/"B" data)."""
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = parts[1]
    return symbols
