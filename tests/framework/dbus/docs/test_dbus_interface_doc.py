"""docs/dbus-interface.md cannot drift from the daemon.

From the sources: the document lists exactly the members the daemon serves
(its dispatch table and the members its signal step serves) and exactly the
signals its builders send, with their signatures, and the names on the bus.
From a running daemon (private bus, simulated sensor, no sensor library
installed): every documented method answers with the documented reply
signature and a value the document explains, and every signal seen has the
documented signature and a code the document explains."""
import os
import re

import dbus
import dbus.lowlevel
import pytest

from bus import Client, Daemon, LogindMock, PrivateSystemBus, build_dir, pump, wait_until, write_log_config
from bus.interface_doc import InterfaceDoc

SOURCE_DIR = os.environ.get("FP_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
DBUS_SRC = os.path.join(SOURCE_DIR, "framework", "src", "dbus")
FRAMEWORK_SRC = os.path.join(SOURCE_DIR, "framework", "src")

TYPE_CODES = {"INT32": "i", "UINT32": "u", "BOOLEAN": "b", "STRING": "s", "INT64": "x", "UINT64": "t",
              "DOUBLE": "d", "BYTE": "y", "INT16": "n", "UINT16": "q", "OBJECT_PATH": "o", "UNIX_FD": "h"}


@pytest.fixture(scope="module")
def doc():
    return InterfaceDoc()


def _code(text):
    """C++ source without its comments (string literals kept)."""
    return re.sub(r'"(?:\\.|[^"\\])*"|//[^\n]*|/\*.*?\*/',
                  lambda m: m.group(0) if m.group(0).startswith('"') else " ", text, flags=re.S)


def _sources(root):
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    found[os.path.relpath(path, SOURCE_DIR)] = _code(f.read())
    return found


def _calls(sources, function):
    """(file, argument text) of every call of function."""
    calls = []
    for path, text in sources.items():
        for m in re.finditer(r"\b%s\s*\(" % function, text):
            depth, i = 1, m.end()
            while depth and i < len(text):
                depth += {"(": 1, ")": -1}.get(text[i], 0)
                i += 1
            calls.append((path, text[m.end():i - 1]))
    return calls


def served_methods():
    """Members of the daemon's interface that it serves: the rows of its
    dispatch table and the members tested by name elsewhere."""
    sources = _sources(FRAMEWORK_SRC)
    main = sources[os.path.join("framework", "src", "dbus", "main.cpp")]
    table = re.search(r"kMethods\[\]\s*=\s*\{(.*?)\n\};", main, re.S)
    assert table, "the dispatch table kMethods was not found in main.cpp"
    members = set(re.findall(r'\{\s*"(\w+)"\s*,', table.group(1)))
    assert members, "no rows read from kMethods"
    for path, args in _calls(sources, "dbus_message_is_method_call"):
        parts = [a.strip() for a in args.split(",")]
        assert len(parts) == 3 and parts[1] == "CVN_DBUS_INTERFACE", \
            "%s: a method test this check cannot read: (%s)" % (path, args)
        literal = re.fullmatch(r'"(\w+)"', parts[2])
        assert literal or parts[2] == "row.member", \
            "%s: a method test this check cannot read: (%s)" % (path, args)
        if literal:
            members.add(literal.group(1))
    for function in ("dbus_message_has_member", "dbus_message_get_member"):
        assert not _calls(sources, function), \
            "members are also tested with %s: extend this check to read them" % function
    return members


def sent_signals():
    """{signal: signature} of every signal the daemon builds."""
    sources = _sources(FRAMEWORK_SRC)
    builders = _calls(sources, "dbus_message_new_signal")
    assert len(builders) == 1 and builders[0][1].replace(" ", "") == "CVN_DBUS_PATH,CVN_DBUS_INTERFACE,member", \
        "signals are built outside NewSignal: %r" % builders
    signals = {}
    uses = 0
    for path, args in _calls(sources, "SendBuilt"):
        m = re.match(r'\s*\w+(?:\(\))?\s*,\s*NewSignal\s*\(\s*"(\w+)"\s*\)\s*,\s*\w+\s*,(.*)$', args, re.S)
        if not m:
            continue
        uses += 1
        types = re.findall(r"DBUS_TYPE_(\w+)", m.group(2))
        assert types and types[-1] == "INVALID", "%s: %s: argument list not read" % (path, m.group(1))
        sig = "".join(TYPE_CODES[t] for t in types[:-1])
        assert signals.setdefault(m.group(1), sig) == sig, "%s sent with two signatures" % m.group(1)
    all_uses = sum(len(re.findall(r'\bNewSignal\s*\(\s*"', t)) for t in sources.values())
    assert uses == all_uses, "a signal is sent other than through SendBuilt(conn, NewSignal(...), ...)"
    return signals


def test_names_are_the_daemons(doc):
    with open(os.path.join(DBUS_SRC, "daemon_dbus.h")) as f:
        header = f.read()
    defined = dict(re.findall(r'#define (CVN_DBUS_\w+) "([^"]+)"', header))
    assert doc.names == {"service name": defined["CVN_DBUS_NAME"], "object path": defined["CVN_DBUS_PATH"],
                         "interface": defined["CVN_DBUS_INTERFACE"]}


def test_methods_are_exactly_those_the_daemon_serves(doc):
    served = served_methods()
    assert sorted(served - set(doc.methods)) == [], "served by the daemon, missing in the document"
    assert sorted(set(doc.methods) - served) == [], "in the document, not served by the daemon"


def test_signals_are_exactly_those_the_daemon_sends(doc):
    assert doc.signals == sent_signals()


def test_every_method_has_its_replies_and_every_signal_its_codes(doc):
    replied = {r["method"].strip("` ") for r in doc.replies}
    assert replied == set(doc.methods)
    assert {"EnrollStatus", "IdentifyStatus", "IdentifyNoAccount", "DeviceStatus"} == set(doc.signals)
    for codes in (doc.enroll_codes, doc.identify_codes, doc.device_codes):
        assert codes and all(r["meaning"].strip() for r in codes)


def test_access_policy_is_the_documented_one(doc):
    """Only root may own the name and send to it; everyone else is denied."""
    policy_file = os.path.join(SOURCE_DIR, "packaging", "dbus", "com.corvane.Fingerprint.conf")
    assert "`packaging/dbus/com.corvane.Fingerprint.conf`" in doc.text
    with open(policy_file) as f:
        text = re.sub(r"<!--.*?-->", "", f.read(), flags=re.S)
    policies = re.findall(r"<policy\s+([^>]*)>(.*?)</policy>", text, re.S)
    rules = {attrs.strip(): sorted(re.findall(r"<(allow|deny)\s+([^/]*?)\s*/>", body)) for attrs, body in policies}
    name = doc.names["service name"]
    assert rules == {
        'user="root"': [("allow", 'own="%s"' % name), ("allow", 'send_destination="%s"' % name)],
        'context="default"': [("deny", 'own="%s"' % name), ("deny", 'send_destination="%s"' % name)],
    }


def test_repository_paths_in_the_document_exist(doc):
    paths = re.findall(r"`((?:docs|framework|libfppellart|packaging|scripts|tests)/[^`\s]*)`", doc.text)
    assert paths
    assert [p for p in paths if not os.path.exists(os.path.join(SOURCE_DIR, p))] == []


# ---- against a running daemon ----

USBSIM = os.path.join(build_dir(), "tests", "support", "usbsim", "usbsim")
DUMMY = {"i": dbus.Int32(0), "s": dbus.String("demo"), "b": dbus.Boolean(True)}


@pytest.fixture(scope="module")
def live(doc):
    if os.environ.get("FP_ISOLATED") != "1":
        pytest.skip("the daemon writes fixed paths; run inside isolate.sh")
    if not os.path.exists(USBSIM):
        pytest.skip("no simulated sensor bridge (umockdev missing)")
    write_log_config(3)
    with PrivateSystemBus() as sysbus, LogindMock(sysbus) as logind:
        client = Client(sysbus)
        seen = []

        def record(conn, message):
            if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_SIGNAL and \
                    message.get_interface() == doc.names["interface"]:
                seen.append((str(message.get_member()), str(message.get_signature() or ""),
                             [a for a in message.get_args_list()]))
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

        client.conn.add_message_filter(record)
        with Daemon(sysbus, wrapper=[USBSIM, "--"]):
            assert wait_until(lambda: len(seen) >= 2, 15), "no start-up DeviceStatus"
            replies = {}
            for member, (arguments, _) in doc.methods.items():
                replies[member] = client.call(member, *[DUMMY[c] for c in arguments], timeout=60)
            logind.emit_prepare_for_sleep(True)
            pump(1)
            logind.emit_prepare_for_sleep(False)
            assert wait_until(lambda: any(m == "IdentifyStatus" and a == [110] for m, _, a in seen), 15)
            pump(0.5)
        client.close()
    yield replies, seen


def test_each_method_answers_with_the_documented_signature_and_a_documented_value(doc, live):
    replies, _ = live
    for member, (_, reply_sig) in doc.methods.items():
        reply = replies[member]
        assert reply.signature == reply_sig, member
        assert doc.reply_row(member, reply.args) is not None, "%s answered %r" % (member, reply.args)


def test_each_signal_seen_has_the_documented_signature_and_a_documented_code(doc, live):
    _, seen = live
    members = {m for m, _, _ in seen}
    # Without the sensor library: the start-up presence, the enrolment and
    # identifications that cannot open the session, and the resume.
    assert {"DeviceStatus", "EnrollStatus", "IdentifyStatus"} <= members
    for member, sig, args in seen:
        assert doc.signals.get(member) == sig, (member, sig)
        plain = [bool(a) if isinstance(a, dbus.Boolean) else int(a) if isinstance(a, dbus.Int32) else str(a)
                 for a in args]
        row = doc.signal_row(member, plain)
        assert row is not None and "other" not in (row.get("result", ""), row.get("present", "")), \
            "%s%r has no meaning in the document" % (member, tuple(plain))
