"""The daemon exports its process-wide globals so that the framework
library's references bind to the daemon's copies."""
import os

from bus import build_dir
from elf_symbols import defined_dynamic_symbols

EXPORTED = ["g_logLevel", "g_logStatus", "g_logSize", "g_logCache", "g_strBuff",
            "g_sessionInitSem", "g_flagPlugStatus", "g_sleepFlag", "g_userName",
            "g_enrollMsg", "g_messageIter"]


def test_daemon_exports_the_eleven_globals_as_data():
    symbols = defined_dynamic_symbols(os.path.join(build_dir(), "framework", "fingerprint_daemon"))
    missing = [name for name in EXPORTED if name not in symbols]
    assert missing == []
    # Data objects (initialised or zero-filled), not functions.
    assert all(symbols[name] in "BDbd" for name in EXPORTED), {n: symbols[n] for n in EXPORTED}


# Service functions the framework library also carries: in the daemon process
# its calls (the MCU reset closes the session) must reach the daemon's copies,
# which work on the daemon's session state.
SERVICE_FUNCTIONS = ["SessionInit", "SessionS3Init", "DaemonMessageReturn", "IdentifySignalSend",
                     "EnrollSignalSend", "DeviceHotPlugSignalSend", "SetFingerptintConn"]


def test_daemon_exports_its_service_functions():
    symbols = defined_dynamic_symbols(os.path.join(build_dir(), "framework", "fingerprint_daemon"))
    assert {name: symbols.get(name) for name in SERVICE_FUNCTIONS} == {name: "T" for name in SERVICE_FUNCTIONS}
