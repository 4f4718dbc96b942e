"""The sensor library's dynamic symbol table: exactly the 18 entry points
the framework binds by name and the nine secondary exports, with C names,
and nothing else defined (no C++ or runtime symbol leaks out)."""
import os

from elf_symbols import defined_dynamic_symbols

ENTRY_POINTS = {
    "FpInit", "FpExit", "FpStartSession", "FpS3StartSession", "FpStopSession", "FpS3StopSession",
    "FpScanCancel", "FpAsyncEnrollFinger", "FpAsyncIdentifyFingerWithoutTmpls",
    "FpAsyncIdentifyFingerWithoutAccountinfo", "FpClearPovImage", "FpStoreTemplate", "FpRefreshTemplates",
    "FpDelTemplates", "FpGetVersion", "FpEnterStopS3", "FpUsbSuspend", "FpUsbResume",
}
SECONDARY = {
    "libwqfp_enroll_finger", "libwqfp_identify_finger", "libwqfp_async_identify_finger", "libwqfp_get_template",
    "libwqfp_get_templates_list", "libwqfp_reinit_state", "libwqfp_async_wait_fingerup", "libwqfp_change_mode",
    "libwqfp_discover_device",
}


def test_exactly_the_entry_points_are_exported():
    library = os.environ["FP_LIBRARY"]
    symbols = defined_dynamic_symbols(library)
    assert set(symbols) == ENTRY_POINTS | SECONDARY
    assert all(kind == "T" for kind in symbols.values()), symbols
