// The algorithm adapter: turns the matching and preprocessing APIs into the
// operations the engine adapter needs. It keeps one algorithm context per
// process, holds the algorithm configuration chosen for the sensor, formats
// captured samples, merges enrolment samples and decides when the user is to
// move the finger (a tip), decides when an enrolment is complete, wraps
// serialised templates into TemplateNodes and checks stored nodes before
// matching them.
//
// Reaching it: the operations sit in two tables, AlgOps and AlgInterf, behind
// the global pointer g_algorithm; the engine adapter calls them through the
// Alg*Interface wrappers (algorithm/EngineTvq.h). The configuration sits in
// the AlgoConfig instance.
//
// Sensor types: the chip's type (AlgStartParams.sensortype) is the
// preprocessing's model index; the model's sensor type code (0, 2, 7, 10 or
// 24 for the chips of this system) picks the configuration row. A chip whose
// sensor type has no row is refused: CreateAlgConfig returns 0 and
// CreateContext ALG_RC_NOT_READY, each with a log line naming the type.
//
// Threads: every operation takes the adapter's one lock, so a cancel on an
// API thread (DiscardEnroll) never frees what a capture completion on an MCU
// pool thread is merging.
#pragma once

#include "algorithm/alg_sample.h"
#include "common/fp_context.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- results ----------------------------------------------------------------
// 0 is success. 0xFF6Fxxxx: the adapter's state; 0xFF7Fxxxx: template and
// match outcomes.
#define ALG_RC_OK 0u
#define ALG_RC_MORE_SAMPLES 0x800001u        // updateEnrollstatus: the enrolment needs more samples
#define ALG_RC_NOT_READY 0xFF6FFFFEu         // no context, wrong state, bad argument, no memory
#define ALG_RC_NO_MEMORY 0xFF6FFFFDu         // a work buffer could not be had (tvq adapters)
#define ALG_RC_BAD_CHECKSUM 0xFF6FFFFBu      // CheckForDuplicate: the node's payload CRC is wrong
#define ALG_RC_MERGE_FAILED 0xFF6FFFFAu      // MergeFeature: the merge failed, the enrolment context is gone
#define ALG_RC_ALGORITHM_ERROR 0xFF6FFFF9u   // the algorithm failed (merge, preprocessing); no enrolment context
#define ALG_RC_TIP 0xFF6FFFECu               // MergeFeature: merged, and a tip is to be shown
#define ALG_RC_NOT_DUPLICATE 0xFF7FFFF6u
#define ALG_RC_DUPLICATE 0xFF7FFFF8u
#define ALG_RC_BAD_NODE 0xFF7FFFF9u          // not a well-formed node (magic or sizes)
#define ALG_RC_BAD_CRC 0xFF7FFFFAu           // the node's payload CRC is wrong
#define ALG_RC_NO_MATCH 0xFF7FFFFBu          // no match (also: no memory for the templates)
#define ALG_RC_NO_MATCH_QUALITY 0xFF7FFFFCu  // no match, and the probe's quality is below the minimum
#define ALG_RC_NO_MATCH_COVERAGE 0xFF7FFFFDu // no match, and the probe's coverage is below the minimum
#define ALG_RC_OTHER_ALGORITHM 0xFF7FFFFEu   // the node was made for another algorithm identity or version

// CommitTemplate and GetTemplateSize kinds.
#define ALG_KIND_ENROL 0xF0u
#define ALG_KIND_STUDY 0xF1u

// The commit record of an enrolment: 168 bytes, the UUID at bytes 2..33.
#define ALG_COMMIT_RECORD_SIZE 168u
#define ALG_COMMIT_UUID_OFFSET 2u

// CommitTemplate statistics (u32[ALG_COMMIT_STATS]).
enum AlgCommitStat {
    ALG_COMMIT_STAT_RESULT = 0,
    ALG_COMMIT_STAT_COVERAGE = 1,  // averages over the merged samples
    ALG_COMMIT_STAT_QUALITY = 2,
    ALG_COMMIT_STAT_PREOVERLAY = 3,
    ALG_COMMIT_STAT_OVERLAY = 4,
    ALG_COMMIT_STAT_SIZE = 5,      // node size
    ALG_COMMIT_STAT_SAMPLES = 6,   // samples merged
    ALG_COMMIT_STATS = 7,
};

// IdentifyFeatureSet statistics (u32[ALG_IDENTIFY_STATS]), written at the
// last index.
enum AlgIdentifyStat {
    ALG_IDENTIFY_STAT_RESULT = 0,    // matched index, -1 no match, or the algorithm's code as a negative i32
    ALG_IDENTIFY_STAT_SCORE = 1,
    ALG_IDENTIFY_STAT_QUALITY = 2,
    ALG_IDENTIFY_STAT_COVERAGE = 3,
    ALG_IDENTIFY_STAT_STUDY = 4,     // template study status (above 0: the template was updated)
    ALG_IDENTIFY_STATS = 5,
};

// ---- configuration ------------------------------------------------------------

// The start parameters (24 bytes): the algorithm start record the API builds
// from the chip (zero but for bytes 4..6).
typedef struct AlgStartParams {
    u8 reserved0[4];
    u8 sensortype;  // the chip's type: the preprocessing model index
    u8 sensorrow;   // image rows
    u8 sensorcol;   // image columns
    u8 identity[16];  // the algorithm identity written into every node (bytes 7..22)
    u8 reserved1;
} AlgStartParams;

#define ALG_TIP_CODES 12u

// The part of the configuration a table row gives (144 bytes).
typedef struct AlgSettings {
    u32 isEnableliveness;  // set per sample by FormatImage (sample flag ALG_SAMPLE_LIVENESS)
    u32 isEnableStudy;     // set per sample by FormatImage (sample flag ALG_SAMPLE_STUDY)
    u32 MaxTmp;            // the enrolment's sample slots asked of the algorithm
    u32 reserved;
    u64 GeneralSamples;    // samples without a tip that complete an enrolment
    u64 Center;            // enrolment parameters of the algorithm
    u64 TopEdge;
    u64 BottomEdge;
    u64 LeftEdge;
    u64 RightEdge;
    u32 minImageQuality;   // minimum quality of an enrolment sample and of a probe
    u32 minImageCoverage;  // minimum coverage, likewise
    u32 maxOverlayRatio;   // above it a sample overlaps the template too much (tip candidate)
    u32 maxPreoverlayRatio;  // above it a sample overlaps the previous one too much (tip candidate)
    u32 maxTip;            // most tips in one enrolment; GeneralSamples + maxTip samples at most
    u32 tipStart;          // tips only while the untipped samples + 1 lie in tipStart..tipEnd
    u32 tipEnd;
    u32 tipStep;           // most tips in a row
    u32 tipCodes[ALG_TIP_CODES];  // results shown as tips, by tip index
} AlgSettings;

// The algorithm configuration (168 bytes), exchanged by value with the engine
// adapter.
typedef struct AlgConfig {
    AlgStartParams start;
    AlgSettings settings;
} AlgConfig;

// One row of the per-sensor-type table (152 bytes).
typedef struct AlgConfigRow {
    u8 sensorType;  // the preprocessing model's sensor type code
    u8 series;      // 1 F series, 2 HV series
    u8 reserved[6];
    AlgSettings settings;
} AlgConfigRow;

#define ALG_CONFIG_ROWS 14u

typedef struct AlgoConfig {
    // Makes the configuration in force for the chip: the start parameters,
    // the row of the chip's sensor type, then the library configuration's
    // overrides (a non-zero maxOverlayRatio and maxPreoverlayRatio, always
    // maxTip; config may be NULL). 1 when the sensor type has a row; 0 (with
    // a log line, and the settings zero) when it has none, for a NULL start
    // or a chip type above 13. flag is not used (callers pass 1).
    u32 (*CreateAlgConfig)(const AlgStartParams* start, u64 flag, const FpConfig* config);
    // Copies the configuration in force; 0 for NULL, else 1.
    u32 (*GetAlgConfig)(AlgConfig* out);
    AlgConfig config;  // in force
} AlgoConfig;

AlgoConfig* AlgoConfigGetInstance(void);

// ---- operations -----------------------------------------------------------------
// Every operation but CreateContext needs the context ("gContext is NULL" at
// level 4 otherwise) and returns ALG_RC_NOT_READY without it.

typedef struct AlgInterf {
    // Opens an enrolment (an open one is dropped): the algorithm's enrolment
    // with MaxTmp slots and a sample limit of GeneralSamples + maxTip (at most
    // the slots the algorithm gave); tip state, sums and study result cleared.
    u32 (*Enrollstart)(void);
    // Both end the enrolment: its context, its serialised template and any
    // study node are freed. ALG_RC_NOT_READY when none is open.
    u32 (*EnrollFinish)(void);
    u32 (*DiscardEnroll)(void);
    // Merges the formatted sample into the enrolment and, with a tip
    // pointer, decides the tip: 0 merged; ALG_RC_TIP merged and *tip holds
    // the tip code; 0 without merging when no sample is formatted;
    // ALG_RC_MERGE_FAILED (enrolment context gone) or ALG_RC_ALGORITHM_ERROR
    // when the algorithm refused. progress and needed are the engine's
    // values: they restart a lost enrolment (1 when more than 2 samples were
    // lost with it).
    u32 (*MergeFeature)(u8* progress, u8* needed, u32* tip);
    // Copies the sample (images, fields, condition record) for the next merge
    // or identification, replacing the previous one, and takes its study and
    // liveness flags. ALG_RC_NOT_READY for a NULL or inconsistent sample.
    u32 (*FormatImage)(const AlgSampleRecord* sample);
    // ALG_RC_MORE_SAMPLES while fewer than the sample limit were merged and
    // fewer than GeneralSamples without a tip; else serialises the enrolment's
    // template and returns 0 (1 when the memory for it can't be had).
    u32 (*updateEnrollstatus)(void);
    // Compares the serialised enrolment with a stored node: ALG_RC_DUPLICATE,
    // ALG_RC_NOT_DUPLICATE, ALG_RC_BAD_CHECKSUM, or ALG_RC_NOT_READY for a
    // malformed node, no serialised enrolment or a template that does not
    // unpack.
    u32 (*CheckForDuplicate)(const u8* node, u32 length);
    // Copies a node into out (size bytes, equal to the node's size):
    // ALG_KIND_ENROL builds it from the serialised enrolment (record: the
    // commit record, at least 34 bytes, carrying the UUID); ALG_KIND_STUDY
    // takes the node the last matching identification built. 0 copied, 1
    // nothing to copy, ALG_RC_NOT_READY for a size mismatch or bad argument.
    // The node is consumed either way. statistics: u32[ALG_COMMIT_STATS] or
    // NULL.
    u32 (*CommitTemplate)(u8* out, u32 size, u8 kind, const u8* record, u64 recordLength, u32* statistics);
    // Called once per stored node, index 0..count-1 in order: checks the node
    // and keeps it; at the last index matches the formatted sample against
    // every kept node and frees them all. A bad node (anywhere) is skipped
    // and its code returned at its own index (ALG_RC_BAD_NODE, ALG_RC_BAD_CRC,
    // ALG_RC_OTHER_ALGORITHM, ALG_RC_NO_MATCH); the last index returns the
    // match's outcome: 0 with *matched 1 and *matchedIndex the node's index,
    // or ALG_RC_NO_MATCH_COVERAGE, ALG_RC_NO_MATCH_QUALITY, ALG_RC_NO_MATCH
    // (or the last node's own code when no node was good; ALG_RC_NOT_READY
    // when no sample was formatted). A match whose
    // template learnt leaves a study node for CommitTemplate(ALG_KIND_STUDY);
    // index 0 forgets an older one. statistics: u32[ALG_IDENTIFY_STATS] or NULL.
    u32 (*IdentifyFeatureSet)(const u8* node, u32 length, u32* matched, u32 index, u32 count, u32* matchedIndex,
                              u32* statistics);
    // Drops the formatted sample and a study node not committed (an
    // identification whose match the caller refused, e.g. for its account,
    // leaves nothing to be taken for a later one); 0.
    u32 (*ClearContext)(void);
    // ALG_KIND_ENROL: the node size of the serialised enrolment (0 without
    // one). ALG_KIND_STUDY: the study node's size (0 without one) and
    // *needsUpdate 1 when it is ready. Other kinds 0.
    u32 (*GetTemplateSize)(u8 kind, u8* needsUpdate);
    // The enrolment's progress (0..100) and the samples it still takes;
    // ALG_RC_ALGORITHM_ERROR without an enrolment context.
    u32 (*QueryProgress)(u8* progress, u8* needed);
    // Builds a node around a payload into a new buffer (*node, *nodeSize;
    // the caller frees it with gfree): with oldNode (at least the 392-byte
    // head) and flag non-zero its head is kept, else a new head is written.
    u32 (*Convert2TemplateNode)(const u8* payload, u32 size, const u8* oldNode, u32 flag, u8** node, u32* nodeSize);
    // Self-test on one sample: enrols it, then checks that the duplicate
    // check and an identification find it. 0 when both do. Refused while an
    // enrolment is open. Nothing in the system calls it.
    u32 (*SelfInspection)(const AlgSampleRecord* sample);
} AlgInterf;

typedef struct AlgOps {
    // Makes the context from a configuration (size: sizeof(AlgConfig)),
    // replacing an earlier one. ALG_RC_NOT_READY for a bad argument, a sensor
    // type without a configuration row, or no memory.
    u32 (*CreateContext)(const AlgConfig* config, u32 size, u64 opaque);
    // Frees the context and clears the preprocessing state.
    u32 (*FreeContext)(void);
    const AlgInterf* Interf;
} AlgOps;

// The global algorithm pointer. Tests may point it at a table of their own.
extern const AlgOps* g_algorithm;

// The context's condition record and, when liveness is enabled, its work
// buffer: 19800 then, else 0. Nothing in the system calls it.
u32 AlgGetContextBuffers(u8** conditionRecord, u8** workBuffer);

// 0 when node (length bytes) is a well-formed node: at least the head, magic
// "VAVA", total size equal to length and to payload size + 396;
// ALG_RC_BAD_NODE otherwise. With checkCrc non-zero the payload's CRC is checked
// after the sizes: ALG_RC_BAD_CRC.
u32 TemplateNodeCheck(const u8* node, u32 length, u32 checkCrc);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(AlgStartParams) == 24, "start parameters");
static_assert(offsetof(AlgStartParams, sensortype) == 4, "start parameters layout");
static_assert(offsetof(AlgStartParams, identity) == 7, "start parameters layout");
static_assert(sizeof(AlgSettings) == 144, "algorithm settings");
static_assert(sizeof(AlgConfig) == 168, "algorithm configuration");
static_assert(offsetof(AlgConfig, settings) == 24, "algorithm configuration layout");
static_assert(offsetof(AlgSettings, GeneralSamples) == 16, "algorithm configuration layout");
static_assert(offsetof(AlgSettings, minImageQuality) == 64, "algorithm configuration layout");
static_assert(offsetof(AlgSettings, tipCodes) == 96, "algorithm configuration layout");
static_assert(sizeof(AlgConfigRow) == 152, "configuration row");
#endif
