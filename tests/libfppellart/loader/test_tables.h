// Pieces of the test chip descriptors and the test capture logic that the
// loader tests put in place of the chip list and the logic modules.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include "common/fp_context.h"

namespace loadertest {

// A chip context on the hub the loader hands over.
inline FingerPrintContext* NewChipContext(const FingerPrintCreateParam* p) {
    auto* c = static_cast<FingerPrintContext*>(calloc(1, sizeof(FingerPrintContext)));
    c->fingerPrint = p->fingerPrint;
    c->io.hub = p->hub;
    return c;
}

// The F-series chip that both tests find under chip ID 0x220C.
inline FingerPrintInfo ChipInfo(const char* name) {
    FingerPrintInfo info = {11, 1, 1, "", 0x220C, 108, 88, 108, 24, 24, 32};
    snprintf(info.name, sizeof(info.name), "%s", name);
    return info;
}

// A logic context: nothing in it is read.
inline LogicContext* NewLogicContext() { return static_cast<LogicContext*>(calloc(1, 64)); }

}  // namespace loadertest
