"""synthfinger_gen writes a set of touches as PGM files with their ground truth as JSON."""
import json
import math
import os
import subprocess
import tempfile

import pytest

TOOL = os.environ.get("SYNTHFINGER_GEN") or os.path.join(
    os.environ.get("FP_BINARY_DIR", "."), "tests", "support", "synthfinger", "synthfinger_gen")


@pytest.fixture
def out():
    with tempfile.TemporaryDirectory(prefix="synthfinger-") as d:
        yield d


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, timeout=120)


def read_pgm(path):
    """(cols, rows, maxval, pixels) of a binary PGM, 16-bit samples big-endian."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1  # the single white-space character after maxval
    assert fields[0] == b"P5"
    cols, rows, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    body = data[pos:]
    if maxval < 256:
        assert len(body) == cols * rows
        return cols, rows, maxval, list(body)
    assert len(body) == 2 * cols * rows
    return cols, rows, maxval, [body[2 * i] << 8 | body[2 * i + 1] for i in range(cols * rows)]


def compose_q8(to_master_a, to_master_b):
    """Q8 transform from touch a to touch b: inverse(b) after a."""
    a, b = to_master_a, to_master_b
    det = b[0] * b[4] - b[1] * b[3]
    ia, ib, id_, ie = b[4] / det, -b[1] / det, -b[3] / det, b[0] / det
    ic, if_ = -(ia * b[2] + ib * b[5]), -(id_ * b[2] + ie * b[5])
    m = [ia * a[0] + ib * a[3], ia * a[1] + ib * a[4], ia * a[2] + ib * a[5] + ic,
         id_ * a[0] + ie * a[3], id_ * a[1] + ie * a[4], id_ * a[2] + ie * a[5] + if_]
    return [v * 256 for v in m]


def test_eight_bit_set_files_and_truth(out):
    done = run("--out", out, "--fingers", "2", "--touches", "3", "--type", "10", "--seed", "5")
    assert done.returncode == 0, done.stderr
    names = sorted(os.listdir(out))
    assert names == ["f000_t00.pgm", "f000_t01.pgm", "f000_t02.pgm",
                     "f001_t00.pgm", "f001_t01.pgm", "f001_t02.pgm", "truth.json"]
    for name in names[:-1]:
        cols, rows, maxval, px = read_pgm(os.path.join(out, name))
        assert (cols, rows, maxval) == (80, 64, 255)
        assert min(px) < 64 and max(px) == 255, "dark ridges, white where there is no contact"
    with open(os.path.join(out, "truth.json")) as f:
        truth = json.load(f)
    assert (truth["rows"], truth["cols"], truth["type"], truth["raw"], truth["seed"]) == (64, 80, 10, False, 5)
    assert [t["file"] for t in truth["touches"]] == names[:-1]
    assert all(f["kind"] in ("loop", "whorl", "arch") for f in truth["fingers"])
    assert all(0 < t["contact_area"] <= 64 * 80 for t in truth["touches"])
    # Every pair of touches of a finger, a before b, and its transform agrees
    # with the touches' own maps onto the finger.
    assert len(truth["pairs"]) == 2 * 3
    by_touch = {(t["finger"], t["touch"]): t["to_master"] for t in truth["touches"]}
    for p in truth["pairs"]:
        assert p["from"] < p["to"]
        want = compose_q8(by_touch[(p["finger"], p["from"])], by_touch[(p["finger"], p["to"])])
        for got, exp in zip(p["q8"], want):
            assert abs(got - exp) <= 1.0, (p, want)
        # Rigid: the linear part is a rotation.
        m11, m12, _, m21, m22, _ = p["q8"]
        assert abs(math.hypot(m11, m21) - 256) <= 1.5 and m11 == m22 and m12 == -m21


def test_raw_set_has_a_base_frame_and_twelve_bit_samples(out):
    done = run("--out", out, "--fingers", "1", "--touches", "2", "--raw", "--dead", "3", "--weak-patch",
               "--size", "40x60")
    assert done.returncode == 0, done.stderr
    with open(os.path.join(out, "truth.json")) as f:
        truth = json.load(f)
    assert truth["raw"] is True and truth["type"] is None
    cols, rows, maxval, base = read_pgm(os.path.join(out, "base.pgm"))
    assert (cols, rows, maxval) == (60, 40, 4095)
    assert 2400 < sorted(base)[len(base) // 2] < 2800
    dead = truth["sensor"]["dead"]
    assert len(dead) == 3 and truth["sensor"]["weak_patch"] is not None
    for t in truth["touches"]:
        _, _, maxval, frame = read_pgm(os.path.join(out, t["file"]))
        assert maxval == 4095 and max(frame) <= 4095
        # The finger lowers the frame below the base.
        assert sum(frame) / len(frame) < sum(base) / len(base) - 100
        for index, value in dead:
            assert frame[index] == value and base[index] == value


def test_same_seed_same_files(out):
    a, b = os.path.join(out, "a"), os.path.join(out, "b")
    for d in (a, b):
        assert run("--out", d, "--fingers", "1", "--touches", "2", "--raw", "--seed", "77").returncode == 0
    for name in sorted(os.listdir(a)):
        with open(os.path.join(a, name), "rb") as fa, open(os.path.join(b, name), "rb") as fb:
            assert fa.read() == fb.read(), name


@pytest.mark.parametrize("args", [
    [],                                   # no output folder
    ["--fingers", "0"],
    ["--touches", "101"],
    ["--type", "3"],                      # no such sensor type
    ["--size", "0x10"],
    ["--size", "141x141"],
    ["--size", "20x30x"],
    ["--seed", "-1"],
    ["--contact-share", "1.5"],
    ["--bogus"],
    ["--fingers"],                        # value missing
])
def test_bad_arguments_are_refused(out, args):
    full = args if args == [] else ["--out", out, *args]
    done = run(*full)
    assert done.returncode == 2
    assert b"usage" in done.stderr
    assert os.listdir(out) == []
