// The engine adapter's call-throughs to the algorithm adapter: one wrapper
// per operation of AlgOps and AlgInterf (algorithm/alg_adapter.h), with the
// same arguments and results, each logging "enter" and "exit" and calling
// through the global algorithm pointer (ALG_RC_NOT_READY when it or the slot
// is missing).
#pragma once

#include "algorithm/alg_adapter.h"

#ifdef __cplusplus
extern "C" {
#endif

u32 AlgCreateContextInterface(const AlgConfig* config, u32 size, u64 opaque);
u32 AlgFreeContextInterface(void);
u32 AlgEnrollstartInterface(void);
u32 AlgEnrollFinishInterface(void);
u32 AlgDiscardEnrollInterface(void);
u32 AlgMergeFeatureInterface(u8* progress, u8* needed, u32* tip);
u32 AlgFormatImageInterface(const AlgSampleRecord* sample);
u32 AlgUpdateEnrollstatusInterface(void);
u32 AlgCheckForDuplicateInterface(const u8* node, u32 length);
u32 AlgCommitTemplateInterface(u8* out, u32 size, u8 kind, const u8* record, u64 recordLength, u32* statistics);
u32 AlgIdentifyFeatureSetInterface(const u8* node, u32 length, u32* matched, u32 index, u32 count,
                                   u32* matchedIndex, u32* statistics);
u32 AlgClearContextInterface(void);
u32 AlgGetTemplateSizeInterface(u8 kind, u8* needsUpdate);
u32 AlgQueryProgressInterface(u8* progress, u8* needed);
// Builds the node and copies it into out when outSize is the node's size:
// 1 then; 0 when the build failed or the size differs (nothing copied).
u32 AlgConvert2TemplateNodeInterface(const u8* payload, u32 size, const u8* oldNode, u32 flag, u8* out,
                                     u32 outSize);
u32 AlgSelfInspectionInterface(const AlgSampleRecord* sample);

#ifdef __cplusplus
}
#endif
