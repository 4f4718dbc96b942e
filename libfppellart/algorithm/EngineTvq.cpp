/*
 * Forwards engine calls to the algorithm adapter through the global table pointer, so the engine
 * needs no direct link to the adapter's functions. The macro fetches the table, tests it and the
 * slot, calls the slot and returns from the wrapper itself, which is why the wrappers have no
 * return statement. Template node conversion is written out by hand because it also has to copy
 * and free the node that the adapter allocates.
 */
#include "algorithm/EngineTvq.h"

#include <string.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"

namespace {

// Folds a missing global table into a null result, so the macro's single null test covers both
// levels.
const AlgInterf* Interf() { return g_algorithm != nullptr ? g_algorithm->Interf : nullptr; }

}  // namespace

// Calls one slot of a table between "enter" and "exit".
#define ALG_CALL_THROUGH(table, slot, ...)                                              \
    do {                                                                                \
        WQ_ENTER();                                                                     \
        const auto* t_ = (table);                                                       \
        const u32 r_ = (t_ != nullptr && t_->slot != nullptr) ? t_->slot(__VA_ARGS__)   \
                                                              : ALG_RC_NOT_READY;       \
        WQ_EXIT();                                                                      \
        return r_;                                                                      \
    } while (0)

extern "C" {

// Creating and freeing the context are slots of the outer table; the wrappers for the other
// operations go through Interf().
u32 AlgCreateContextInterface(const AlgConfig* config, u32 size, u64 opaque) {
    ALG_CALL_THROUGH(g_algorithm, CreateContext, config, size, opaque);
}

u32 AlgFreeContextInterface(void) { ALG_CALL_THROUGH(g_algorithm, FreeContext); }

u32 AlgEnrollstartInterface(void) { ALG_CALL_THROUGH(Interf(), Enrollstart); }

u32 AlgEnrollFinishInterface(void) { ALG_CALL_THROUGH(Interf(), EnrollFinish); }

u32 AlgDiscardEnrollInterface(void) { ALG_CALL_THROUGH(Interf(), DiscardEnroll); }

u32 AlgMergeFeatureInterface(u8* progress, u8* needed, u32* tip) {
    ALG_CALL_THROUGH(Interf(), MergeFeature, progress, needed, tip);
}

u32 AlgFormatImageInterface(const AlgSampleRecord* sample) { ALG_CALL_THROUGH(Interf(), FormatImage, sample); }

u32 AlgUpdateEnrollstatusInterface(void) { ALG_CALL_THROUGH(Interf(), updateEnrollstatus); }

u32 AlgCheckForDuplicateInterface(const u8* node, u32 length) {
    ALG_CALL_THROUGH(Interf(), CheckForDuplicate, node, length);
}

u32 AlgCommitTemplateInterface(u8* out, u32 size, u8 kind, const u8* record, u64 recordLength, u32* statistics) {
    ALG_CALL_THROUGH(Interf(), CommitTemplate, out, size, kind, record, recordLength, statistics);
}

u32 AlgIdentifyFeatureSetInterface(const u8* node, u32 length, u32* matched, u32 index, u32 count,
                                   u32* matchedIndex, u32* statistics) {
    ALG_CALL_THROUGH(Interf(), IdentifyFeatureSet, node, length, matched, index, count, matchedIndex, statistics);
}

u32 AlgClearContextInterface(void) { ALG_CALL_THROUGH(Interf(), ClearContext); }

u32 AlgGetTemplateSizeInterface(u8 kind, u8* needsUpdate) {
    ALG_CALL_THROUGH(Interf(), GetTemplateSize, kind, needsUpdate);
}

u32 AlgQueryProgressInterface(u8* progress, u8* needed) {
    ALG_CALL_THROUGH(Interf(), QueryProgress, progress, needed);
}

u32 AlgSelfInspectionInterface(const AlgSampleRecord* sample) {
    ALG_CALL_THROUGH(Interf(), SelfInspection, sample);
}

u32 AlgConvert2TemplateNodeInterface(const u8* payload, u32 size, const u8* oldNode, u32 flag, u8* out,
                                     u32 outSize) {
    WQ_ENTER();
    const AlgInterf* i = Interf();
    u8* node = nullptr;
    u32 nodeSize = 0;
    u32 copied = 0;
    // The result is a flag and not an ALG_RC_ code, so a missing slot and a failed build both read
    // as 0.
    if (i != nullptr && i->Convert2TemplateNode != nullptr &&
        i->Convert2TemplateNode(payload, size, oldNode, flag, &node, &nodeSize) == ALG_RC_OK) {
        // The size must match exactly, not just fit: a node of 500 bytes is refused for a buffer
        // of 600 as well as for one of 400.
        if (out != nullptr && outSize == nodeSize) {
            memcpy(out, node, nodeSize);
            copied = 1;
        } else {
            WQ_LOGE("node of %u bytes does not fit %u bytes", nodeSize, outSize);
        }
        // A successful build makes this function the owner of the node, so it is freed whether or
        // not it was copied.
        gfree(node);
    }
    WQ_EXIT();
    return copied;
}

}  // extern "C"
