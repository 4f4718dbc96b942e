// Records of the matching side: the Q8 transform, keypoints and feature sets,
// the match parameters, statistics and result, the template with its slot
// relations and candidate ring, the handles the adapter holds, the template
// blob's constants, and the working records that pass between the matcher's
// modules.
//
// Every record here has exactly one definition. Layouts that are file formats
// (the point record and the transform words of the template blob) or that the
// adapter sees (EnrolContext, TemplateHandle) are pinned by static_asserts.
// Conventions: ../preprocess/README.md (and README.md here).
#pragma once

#include <stddef.h>

#include "preprocess/alg_image.h"
#include "preprocess/preproc_records.h"

// ---------------------------------------------------------------------------
// Result codes of the matcher's internal routines (besides the toolkit codes
// of alg_image.h and the API codes of preproc_records.h).
#define ALG_ERR_TEMPLATE_FULL 0x80000005u  // no free slot
#define ALG_ERR_NO_POINTS 0x80000006u      // probe without points, coverage below 20, no sets

// ---------------------------------------------------------------------------
// Geometry. A transform is a Q8 2 x 3 affine map of six signed words in row
// order:
//   x' = (m11 x + m12 y) / 256 + tx,   y' = (m21 x + m22 y) / 256 + ty
// with 256 = 1.0. Point coordinates are Q8 pixels, so tx and ty are Q8 pixels
// too; applied to whole-pixel coordinates the translation is divided by 256
// with the products. A transform maps the first set's coordinates to the
// second's. "A composed after B" applies B first. The relation of slots j < k
// carries slot k's coordinates into slot j's frame.
typedef struct TransformQ8 {
    i32 m11;
    i32 m12;
    i32 tx;
    i32 m21;
    i32 m22;
    i32 ty;
} TransformQ8;

static_assert(sizeof(TransformQ8) == 24, "transform: six words");
static_assert(offsetof(TransformQ8, m11) == 0 && offsetof(TransformQ8, m12) == 4 &&
                  offsetof(TransformQ8, tx) == 8 && offsetof(TransformQ8, m21) == 12 &&
                  offsetof(TransformQ8, m22) == 16 && offsetof(TransformQ8, ty) == 20,
              "transform words in row order, as the template blob stores them");

inline constexpr TransformQ8 kTransformIdentity = {256, 0, 0, 0, 256, 0};

// A point of whole or Q8 pixels, as the geometry routines take them.
typedef struct Point32 {
    i32 x;
    i32 y;
} Point32;

// ---------------------------------------------------------------------------
// Keypoints and feature sets.

#define FEATURE_SET_MAX_POINTS 180u  // per-point arrays and the blob's staging area
#define FEATURE_SET_BLOCK_MASK_BYTES 200u

// One keypoint. In memory it is 60 bytes; the template blob stores bytes
// 16..35 and 40..47 (layout 1) or 16..39 (layouts 2 and 3) of it behind a
// position word, so the offsets are fixed.
typedef struct FeaturePoint {
    u16 kind;    // bits 0-1 polarity (1 bright, 0 dark); bits 2-15 selection rank
    u16 x;       // Q8 column, multiple of 16
    u16 y;       // Q8 row, multiple of 16
    i16 angle;   // pi = 12868, multiple of 256; modulo pi for the accepted types
    i32 score;   // minus the absolute response (more negative = stronger)
    u32 zone;    // 1 top band, 2 bottom band (20 pixels), 0 elsewhere
    u32 bits[4];              // 128 descriptor bits, in-memory order
    u32 profileBits;          // 32 median-comparison bits of the main descriptor
    u32 profileBitsReversed;  // mode 1: profileBits bit-reversed; mode 0: 0
    u32 innerBits;            // Walsh-Hadamard sign bits of the inner descriptor
    u32 innerProfileBits;     // median-comparison bits of the inner descriptor
    u8 mirror[8];             // mode 1: rearranged inner bytes; mode 0: 0
    i8 flag;                  // 0 normal, 2 suspect, 3 normal in a dense area, -1 suspect in a clean one
    u8 neighbourWeight;       // 0..100
} FeaturePoint;

#define FEATURE_POINT_POLARITY_MASK 0x3u
#define FEATURE_POINT_BRIGHT 1u

static_assert(sizeof(FeaturePoint) == 60, "keypoint: 60 bytes");
static_assert(offsetof(FeaturePoint, kind) == 0 && offsetof(FeaturePoint, x) == 2 &&
                  offsetof(FeaturePoint, y) == 4 && offsetof(FeaturePoint, angle) == 6 &&
                  offsetof(FeaturePoint, score) == 8 && offsetof(FeaturePoint, zone) == 12,
              "keypoint layout");
static_assert(offsetof(FeaturePoint, bits) == 16 && offsetof(FeaturePoint, profileBits) == 32 &&
                  offsetof(FeaturePoint, profileBitsReversed) == 36 &&
                  offsetof(FeaturePoint, innerBits) == 40 &&
                  offsetof(FeaturePoint, innerProfileBits) == 44 &&
                  offsetof(FeaturePoint, mirror) == 48 && offsetof(FeaturePoint, flag) == 56 &&
                  offsetof(FeaturePoint, neighbourWeight) == 57,
              "keypoint layout: the template blob copies these byte ranges");

// One sample, or one template slot.
typedef struct FeatureSet {
    u32 width;   // working image size
    u32 height;
    ImageBuffer* brightBits;    // 1-bit bright pixels
    ImageBuffer* ridgeBits;     // 1-bit ridge image above its 80th percentile; NULL without ridge
    ImageBuffer* brightBits55;  // 1-bit pixels above 55
    ImageBuffer* maskImage;     // 8-bit texture mask at bitmap resolution
    u8 blockMask[FEATURE_SET_BLOCK_MASK_BYTES];  // one bit per 4 x 4 block
    i32 pointCount;
    FeaturePoint* points;  // capacity = max(maxEnrolPoints, maxProbePoints) of the template
    u32 active;            // slot belongs to the base group
    u32 relationBase;      // first relation index of the slot
    u32 darkCount;         // points of polarity 0, kept in front
    u32 quality;           // 0..100
    u32 coverage;          // 0..100
    u32 state;             // slot state: 0, 1 added, 2 replaced, 5 excluded, 6 reset, -1 ring
    u32 uniqueArea;
    u32 slot;              // position number
    u32 updates;
    u32 matchCount;
    u32 matchAux;          // the word behind matchCount: cleared by extraction, copied with it
    ImageBuffer* maskBits; // 1-bit mask at template size, rebuilt from blockMask
    u32 overlaps;
    u32 qualityWord;
    u32 tagWord;           // condition levels (image tag word encoding)
    u8* conditionMap;      // condition classes at bitmap resolution, six-byte header; or NULL
    u32 denseArea;         // %
    i32 densityClass;      // 0, 1, 2
    u32 cleanCount;        // points with flag 0 or -1
    u8 coherence[FEATURE_SET_MAX_POINTS];  // per point, 0..100
    u8* maskCopy;          // width x height
    u8* densityMap;        // width x height
    u8* imageCopy;         // width x height
} FeatureSet;

// The descriptor profile triples of the keypoint parameters.
typedef struct ProfileParams {
    u32 count;   // profile bits
    u32 stride;  // sample stride
    u32 unused;  // 0, not read
} ProfileParams;

// The 15-word block that extraction hands to keypoint detection.
typedef struct KeypointParams {
    u32 type;
    u32 maxPoints;
    u32 maxCandidates;    // 300 (450 t2, 600 t3)
    u32 edgeRatio;        // 40
    u32 retry;            // second pass with the alternative kernels
    u32 descriptorScale;  // Q16
    ProfileParams mainProfile;
    ProfileParams innerProfile;
    u32 carried;          // 120, not read
    u32 quality;
    u32 coverage;
} KeypointParams;

static_assert(sizeof(KeypointParams) == 15 * 4, "keypoint parameters: 15 words");

// The parameter block of one descriptor: mode 0 main, 1 inner.
typedef struct DescriptorParams {
    u32 mode;
    u32 type;
    u32 count;
    u32 stride;
    u32 unused;
} DescriptorParams;

// ---------------------------------------------------------------------------
// Keypoint detection: records and module scratch.

#define KEYPOINT_MAX_CANDIDATES 600u
#define HADAMARD_ORDER 128u

typedef struct KeypointSample {
    i32 column;   // whole pixels
    i32 row;
    i32 level;
    i32 response;
    u16 x;        // Q8
    u16 y;
    u32 sigma;    // Q16
} KeypointSample;

typedef struct CandidateGeometry {
    i32 column;
    i32 row;
    u32 sigma;
    u32 histogramMax;
    u32 chosenBinValue;
    u16 secondary;  // 1 when the chosen bin is not the histogram's maximum
} CandidateGeometry;

// A (key, index) pair of the sorts.
typedef struct ScoreIndex {
    i32 score;
    i32 index;
} ScoreIndex;

// Scratch reused by every detection call; nothing in it carries from one
// sample to the next.
typedef struct KeypointScratch {
    FeaturePoint candidates[KEYPOINT_MAX_CANDIDATES];  // kind, x, y, angle, score filled
    CandidateGeometry geometry[KEYPOINT_MAX_CANDIDATES];
    ScoreIndex order[KEYPOINT_MAX_CANDIDATES];
    u8 taken[ALG_MAX_PIXELS];
    KeypointSample fallback[KEYPOINT_MAX_CANDIDATES];
    u32 fallbackCount;
    i16 hadamard[HADAMARD_ORDER * HADAMARD_ORDER];  // Sylvester order, row-major
} KeypointScratch;

// ---------------------------------------------------------------------------
// Match records.

// The six pairing parameters, in the order of MatchParams from pairParamA.
typedef struct PairParams {
    i32 firstLimit;        // first-stage descriptor distance limit (23)
    i32 twoStageLimit;     // (47)
    i32 ratioNumerator;    // (40)
    i32 ratioDenominator;  // (38)
    i32 rankLimit;         // -1 or 0; not read by the pair builders
    i32 innerLimit;        // inner-descriptor distance limit (16)
} PairParams;

// Built by MatchSetupParams; 21 words.
typedef struct MatchParams {
    i32 thresholdOffset;   // -4, -2, 0, 2, 4: added to 207
    i32 thresholdOffset2;  // 0
    i32 minFallbackPairs;  // 5
    i32 reservedThreshold; // 218, read by nothing
    u32 studyAddFlag;
    u32 studyRingFlag;
    i32 pairParamA;        // 23
    i32 pairParamB;        // 47
    i32 ratioNumerator;    // 40
    i32 ratioDenominator;  // 38
    i32 pairParamC;        // -1
    i32 pairParamD;        // 16
    i32 areaScale;         // 256 x cols x rows / 9504
    u32 matchAllSlots;     // 1; 0 restricts the match to onlySlot
    i32 onlySlot;
    u32 sensorType;
    u32 typeGroupA;
    u32 typeGroupB;
    u32 probeTag;
    u32 identifyMode;
    u32 levelWord;
} MatchParams;

static_assert(sizeof(MatchParams) == 21 * 4, "match parameters: 21 words");

inline PairParams PairParamsOf(const MatchParams* p) {
    return PairParams{p->pairParamA, p->pairParamB,  p->ratioNumerator,
                      p->ratioDenominator, p->pairParamC, p->pairParamD};
}

// Indices of the near-point block (nearStats, 11 words).
enum NearStatIndex {
    NS_INSIDE = 0,          // probe points inside the stored area
    NS_NEAR = 1,            // of them with a near stored point
    NS_NEAR_PERCENT = 2,
    NS_PAIR_PERCENT = 3,
    NS_MEAN_HAMMING = 4,
    NS_SMALL_MATCHES = 5,
    NS_WORDS = 11,
};

// One per examined slot, cleared before use.
typedef struct MatchStats {
    i32 consistentPairs;
    i32 matchedPairs;
    i32 guidedPairs;
    i32 reserved0;
    i32 verifyScore;
    i32 verifyScore2;
    i32 agreeAll;
    i32 agreeFirst;
    i32 agreeSecond;
    i32 overlapArea;  // overlap area x areaScale >> 8
    i32 nearPercent;
    i32 pairPercent;
    u32 scaleOut;      // scale outside 234..281
    u32 skewHigh;      // skew above 5242
    u32 skewVeryHigh;  // skew above 10485
    TransformQ8 transform;
    i32 probeQuality;
    i32 probeCoverage;
    i32 slotQuality;
    i32 slotCoverage;
    i32 rotationDeg;
    i32 reserved1[2];
    u8 usedPoints[FEATURE_SET_MAX_POINTS];
    i32 nearStats[NS_WORDS];
} MatchStats;

#define MATCH_MAX_SLOTS 50u

typedef struct MatchSlotEntry {
    i32 reserved;    // 0
    TransformQ8 transform;  // probe to slot
    i32 score;       // matchedPairs when matched; -2 once examined past pairing
} MatchSlotEntry;

// Caller-provided; cleared by MatchFeatureSet.
typedef struct MatchResult {
    MatchSlotEntry slots[MATCH_MAX_SLOTS];
    u32 count;          // 0, never written by the matcher
    u32 baseSeen;
    i32 matchedSlot;    // -1 when none
    i32 bestPairs;
    TransformQ8 bestTransform;  // identity at start
    i32 bestBasePairs;
    TransformQ8 baseTransform;  // probe to base slot; identity at start
    u32 matchFlag;
    u32 updateFlag;
    u32 compatible;
    u32 levelWord;
} MatchResult;

// Optional output of MatchTemplate.
typedef struct MatchOut {
    u32 reserved[2];
    TransformQ8 transform;  // bestTransform
    i32 area;
} MatchOut;

// The {levelB, state} pair that the verification rules take.
typedef struct ConditionLevels {
    i32 levelB;
    i32 state;
} ConditionLevels;

// A threshold entry that can never be exceeded.
#define MATCH_NO_THRESHOLD 0x0FFFFFFF

// ---------------------------------------------------------------------------
// Decision rule tables. The decision rules, veto trees, slot filters and
// verification rules are written as rows: a row names its rule, may be
// limited to some sensor types, and holds when every one of its terms
// (field, comparison, bound) holds on the values of one slot. A disjunction
// inside a rule is written as several rows with the same name before '|'.
// Every rule set fills a RuleEnv with the values its rows read (the
// recorded statistics as they are, and its own derived values) and lets
// one evaluator test the rows; what does not have that shape stays code.

// The values a row can test. Recorded statistics first, as MatchStats
// holds them; then the derived values, each set by the rule sets that use
// it (the names follow the rules: cp, mp, vs, ag, sum, ...).
enum RuleField : u8 {
    RF_CPR,        // consistentPairs as recorded
    RF_MPR,        // matchedPairs as recorded
    RF_VF,         // verifyScore
    RF_VS2,        // verifyScore2 as recorded
    RF_AGALL,      // agreeAll
    RF_AGF,        // agreeFirst
    RF_AGR,        // agreeSecond as recorded
    RF_OV,         // overlapArea
    RF_NEAR,       // nearPercent
    RF_PP,         // pairPercent
    RF_SCALEOUT,   // scaleOut
    RF_SKEWH,      // skewHigh
    RF_SKEWVH,     // skewVeryHigh
    RF_PQ,         // probeQuality (statistics)
    RF_PCOV,       // probeCoverage
    RF_SQ,         // slotQuality (statistics)
    RF_SCOV,       // slotCoverage
    RF_ROT,        // rotationDeg
    // Veto trees.
    RF_CP,         // consistentPairs, less thresholdOffset2 in the match trees
    RF_MP,         // matchedPairs, likewise
    RF_VS,         // verifyScore2, less thresholdOffset in the match trees, less 3 D (small set)
    RF_AG,         // agreeSecond, less 3 D (small set)
    RF_SUM,        // vs + ag
    RF_CPMP,       // cp - mp
    RF_VFO,        // verifyScore - thresholdOffset
    RF_VSUM,       // verifyScore + verifyScore2 + agreeSecond, as recorded
    RF_PQS,        // probeQuality + slotQuality (statistics)
    RF_COVS,       // probeCoverage + slotCoverage
    RF_TAG,        // probeTag
    RF_Q61,        // 1 when slotQuality >= 61 or probeQuality >= 61
    RF_Q71,        // 1 when slotQuality >= 71 or probeQuality >= 71
    RF_QC,         // 1 when probeCoverage + slotCoverage >= 185 or probeQuality + slotQuality <= 120
    // Slot filters and post-decision rules.
    RF_Q,          // the probe quality the rule is given
    RF_QS,         // the slot quality the rule is given
    RF_P,          // RF_Q + RF_QS
    RF_DENSE,      // probe denseArea
    RF_ST,         // 1 when the slot's state field is not 0
    RF_STATE,      // condition state of the probe
    RF_LEVELB,     // condition level B
    RF_BOTH,       // 1 when both outer classes exceed a quarter of the class counts
    RF_SPREAD,     // 1 when the classes are spread (see SlotPreFilter)
    RF_R1,         // 256 (d1 + d3) / (d1 + d2 + d3 + 1)
    RF_R2,         // 256 d3 / (d2 + d3 + 1)
    RF_OV2,        // overlapArea * pairPercent / 256
    RF_RATIO,      // the class ratio the condition-level rule is given
    RF_S,          // verifyScore2 + agreeSecond, as recorded
    RF_SPP,        // RF_S + pairPercent
    RF_SQSUM,      // RF_S + RF_Q
    // Verification rules.
    RF_L,          // the level the rule works at
    RF_COV,        // probe coverage
    RF_N,          // probe point count
    RF_COMB,       // comb
    RF_SUSP,       // suspicious slots so far
    RF_NEAR0,      // 1 when the transform is near the identity under tolerance set 0
    RF_NEAR1,
    RF_NEAR2,
    RF_NEAR3,
    RF_NEARLL,     // 1 when near the identity under the tolerances of level L (L 1..5)
    RF_NEARL4,     // ... of level 4
    RF_NEARL5,     // ... of level 5
    RF_CPMPABS,    // |consistentPairs - matchedPairs|
    RF_OVLP,       // largest k with 100 ovl > k W H (the overlap is above k %); -1 for none
    RF_OVLB,       // RF_OVLP raised by the level's shift
    RF_VSB,        // verifyScore2 less the level's bonus
    RF_AGB,        // agreeSecond less the level's bonus
    RF_VFB,        // verifyScore less the level's bonus
    RF_COUNT
};

enum RuleCmp : u8 { RC_LE, RC_LT, RC_GE, RC_GT, RC_EQ, RC_NE };

// What a holding row does; the rule set applies it.
enum RuleEffect : u8 {
    RE_HOLDS,         // a condition that the rule set combines itself
    RE_VETO,          // clear matchFlag and updateFlag
    RE_CLEAR_UPDATE,  // clear updateFlag only
    RE_REJECT,        // reject the slot (verification rules)
};

#define RULE_MAX_TERMS 12u

typedef struct RuleTerm {
    u8 field;  // RuleField
    u8 cmp;    // RuleCmp
    i32 value;
} RuleTerm;

typedef struct RuleRow {
    const char* name;  // the rule's name; "fill:" marks a row chosen where no bound was given
    u64 types;         // bit t: applies to sensor type t; 0: every type
    u8 effect;         // RuleEffect
    u8 filled;         // 1 for the rows named "fill:" (to be tuned by measurement)
    u8 termCount;
    RuleTerm terms[RULE_MAX_TERMS];
} RuleRow;

typedef struct RuleTable {
    const char* name;
    const RuleRow* rows;
    u32 count;
} RuleTable;

typedef struct RuleEnv {
    i32 v[RF_COUNT];
} RuleEnv;

// How VerifyRulesSmall reads its rows at a level: scores less bonus, the
// overlap raised by shift percentage points (the usual case, level 0-1 with
// a low condition state, reads them as written).
typedef struct VerifyLevelShift {
    i32 bonus;
    i32 shift;
} VerifyLevelShift;

// ---------------------------------------------------------------------------
// Template.

#define TEMPLATE_MAX_SLOTS 50u
#define TEMPLATE_RELATIONS 1226u  // 1 + 50 x 49 / 2
#define TEMPLATE_RING_SIZE 20u
#define TEMPLATE_VERSION_TEXT_SIZE 64u
#define TEMPLATE_NOTE_SIZE 1024u
#define ALG_TEMPLATE_VERSION 3020015u
#define ALG_TEMPLATE_COMPAT_VERSION 3010912u
#define ALG_VERSION_TEXT "Sorvel_v_3.02.00.15"

// flag -1: no relation; >= 0: valid (inlier count, pair count, 0 on the base,
// 2 derived along a chain). The transform carries slot k into slot j (j < k).
typedef struct SlotRelation {
    i32 flag;
    TransformQ8 transform;
} SlotRelation;

static_assert(sizeof(SlotRelation) == 28, "slot relation: flag and six transform words");

typedef struct CandidateRing {
    FeatureSet* entries[TEMPLATE_RING_SIZE];
    i32 ages[TEMPLATE_RING_SIZE];  // -1 empty, else 0..19 (19 newest)
    u32 closed;   // 0 open (collecting), 1 closed
    u32 counter;
} CandidateRing;

// One heap block.
typedef struct AlgTemplate {
    u32 version;        // 3020015 at creation
    u32 compatVersion;  // 3010912 at creation; carried only
    u32 sensorType;
    u32 cols;           // full resolution, after the creation table's adjustment
    u32 rows;
    u32 halfRes;        // slot images and masks at half size
    u32 ridge;
    u32 maxEnrolPoints;
    u32 maxProbePoints;
    u32 setCount;
    u32 capacity;       // at most 50
    u32 relationCount;
    FeatureSet* slots[TEMPLATE_MAX_SLOTS];  // 0..capacity-1 allocated in advance
    SlotRelation relations[TEMPLATE_RELATIONS];
    u64 reservedWord;   // 0
    i32 baseSlot;       // -1 none
    i32 reservedA;      // -1, carried only
    i32 reservedB;      // -1, carried only
    u32 baseValid;
    i32 order[TEMPLATE_MAX_SLOTS];  // match order; -1 unused
    i32 reservedC;      // -1, carried only
    char versionText[TEMPLATE_VERSION_TEXT_SIZE];
    char note[TEMPLATE_NOTE_SIZE];
    u32 reorderCount;
    u32 studyCount;
    u32 studyAddCount;
    u32 coveredArea;
    u32 controlCountA;  // not serialised
    u32 controlCountB;  // not serialised
    CandidateRing ring;
} AlgTemplate;

// The adapter holds a template through a heap cell that holds one pointer to
// it. AlgTemplateDestroy frees the template and clears the cell; freeing the
// cell is the holder's.
typedef AlgTemplate** TemplateHandle;

static_assert(sizeof(TemplateHandle) == sizeof(void*), "a handle is one pointer");

// An enrolment in progress, as the adapter sees it (it sets target itself).
typedef struct EnrolContext {
    TemplateHandle* templateCell;  // heap cell holding the enrolment's handle
    u16 target;      // samples to merge (8 at creation)
    u16 added;       // samples merged
    u32 progress;    // 0..100
    u32 preOverlay;  // overlap percentages of the last merge
    u32 overlay;
} EnrolContext;

static_assert(offsetof(EnrolContext, templateCell) == 0, "enrol context layout");
static_assert(offsetof(EnrolContext, target) == sizeof(void*), "enrol context layout");
static_assert(offsetof(EnrolContext, added) == sizeof(void*) + 2, "enrol context layout");
static_assert(offsetof(EnrolContext, progress) == sizeof(void*) + 4, "enrol context layout");
static_assert(offsetof(EnrolContext, preOverlay) == sizeof(void*) + 8, "enrol context layout");
static_assert(offsetof(EnrolContext, overlay) == sizeof(void*) + 12, "enrol context layout");
static_assert(sizeof(EnrolContext) == sizeof(void*) + 16, "enrol context layout");

// Merge result word of EnrolAddFeatureSet: bits 24-31 the part of the sample
// not covered by the newest earlier slot (%), bits 8-23 index + 1 of the
// placing slot, bits 0-7 the part not covered by the rest of the template.
#define MERGE_RESULT_UNRELATED 0x64000064u

// The record EnrolRelateNewSlot works on: the accepted earlier slots, and the
// two coverage values it computes.
typedef struct EnrolRelateRecord {
    const i32* accepted;  // slots whose relation to the new slot was accepted
    u32 acceptedCount;
    u32 tPart;            // starts at 100 << 24
    u32 uArea;            // starts at the image area
    i32 recordedSlot;     // -1 until a slot placed the sample or gave the estimate
} EnrolRelateRecord;

// The tip controller's record: a lead word 0xFFFF0000, eight configuration
// values, the last two overlap percentages and counters (the first two
// counters hold the copies of c1 and c2).
#define ENROL_TIP_LEAD 0xFFFF0000u
typedef struct EnrolTipRecord {
    u32 lead;
    u32 config[8];
    u32 lastOverlap[2];
    u32 counters[8];
} EnrolTipRecord;

static_assert(sizeof(EnrolTipRecord) == 19 * 4, "tip record: 19 words");

// Update status of the study step: (status, slot or -1).
#define STUDY_NOTHING 0u
#define STUDY_ADDED 1u
#define STUDY_REPLACED 2u
#define STUDY_REPLACED_BEST 3u
#define STUDY_REPLACED_REDUNDANT 4u
#define STUDY_REMATCHED 5u

// ---------------------------------------------------------------------------
// Template blob: a little-endian tag-length-value form with a CRC-32
// (ISO-HDLC) over its payload (bytes 10 .. 10 + L - 1).
//   value item: tag, u32 value (5 bytes); data item / container: tag, u32
//   length n, n bytes.
#define TEMPLATE_BLOB_HEADER 10u        // 0x87 CRC, 0x86 payload length
#define TEMPLATE_BLOB_FIXED_END 85u     // end of the fixed value items
#define TEMPLATE_BLOB_RELATION_ITEM 45u // one 0x96 container
#define TEMPLATE_BLOB_TRAILER 1358u     // the 0x93 (25) and 0x94 (1333) containers
#define TEMPLATE_BLOB_SLOT_FIXED 75u    // a slot container without bitmap, points, images, tag
#define TEMPLATE_BLOB_IMAGE_OVERHEAD 30u  // an image block around its pixel bytes
#define TEMPLATE_BLOB_POINT_SHORT 28u   // layout 3
#define TEMPLATE_BLOB_POINT_LONG 32u    // layouts 1 and 2
#define TEMPLATE_BLOB_ORDER_BYTES 200u

// Reader results (besides 0).
#define TEMPLATE_BLOB_OLDER 2u            // read; older version of the same major digit
#define TEMPLATE_BLOB_NO_MEMORY 0xFFFF0002u
#define TEMPLATE_BLOB_CORRUPT 0xFFFF0006u
#define TEMPLATE_BLOB_TOO_NEW 0xFFFF0007u  // newer version, or another major digit

enum TemplateBlobTag : u8 {
    TB_CRC = 0x87,
    TB_LENGTH = 0x86,
    TB_FORMAT_VERSION = 0x81,
    TB_VERSION = 0x88,
    TB_COMPAT_VERSION = 0x89,
    TB_SET_COUNT = 0x91,
    TB_RELATION_COUNT = 0x92,
    TB_BASE_CONTAINER = 0x93,
    TB_INFO_CONTAINER = 0x94,
    TB_SLOT = 0x95,
    TB_RELATION = 0x96,
    TB_CAPACITY = 0x97,
    TB_SENSOR_TYPE = 0x98,
    TB_ROWS = 0x9A,
    TB_COLS = 0x9B,
    TB_HALF_RES = 0x9C,
    TB_RIDGE = 0x9D,
    TB_MAX_ENROL_POINTS = 0x9E,
    TB_MAX_PROBE_POINTS = 0x9F,
    TB_ORDER = 0xA1,
    TB_RESERVED_C = 0xA2,
    TB_VERSION_TEXT = 0xA3,
    TB_NOTE = 0xA4,
    TB_REORDER_COUNT = 0xA5,
    TB_STUDY_COUNT = 0xA6,
    TB_STUDY_ADD_COUNT = 0xA7,
    TB_COVERED_AREA = 0xA8,
    TB_SLOT_SKIPPED = 0xB1,
    TB_BRIGHT_BITS = 0xB2,
    TB_POINT_COUNT = 0xB3,
    TB_POINTS = 0xB4,
    TB_ACTIVE = 0xB5,
    TB_RELATION_BASE = 0xB6,
    TB_DARK_COUNT = 0xB7,
    TB_QUALITY = 0xB8,
    TB_COVERAGE = 0xB9,
    TB_STATE = 0xBA,
    TB_UNIQUE_AREA = 0xBB,
    TB_SLOT_NUMBER = 0xBC,
    TB_UPDATES = 0xBD,
    TB_MATCH_COUNT = 0xBE,
    TB_QUALITY_WORD = 0xC0,
    TB_IMAGE_WIDTH = 0xC1,
    TB_IMAGE_HEIGHT = 0xC2,
    TB_IMAGE_STRIDE = 0xC3,
    TB_IMAGE_ELEMENT = 0xC4,
    TB_IMAGE_PIXELS = 0xC5,
    TB_TAG_WORD = 0xC7,
    TB_BRIGHT_BITS_55 = 0xCD,
    TB_BLOCK_MASK = 0xCE,
    TB_RIDGE_BITS = 0xCF,
    TB_RELATION_FLAG = 0xE1,
    TB_RELATION_INDEX = 0xE3,
    TB_TRANSFORM_FIRST = 0xE4,  // 0xE4..0xE9: m11, m12, tx, m21, m22, ty
    TB_BASE_SKIPPED = 0xF1,
    TB_BASE_SLOT = 0xF2,
    TB_RESERVED_A = 0xF3,
    TB_RESERVED_B = 0xF4,
    TB_BASE_VALID = 0xF5,
    TB_RING_CLOSED = 0xFA,
    TB_RING_COUNTER = 0xFB,
};

// ---------------------------------------------------------------------------
// Working records passed between the matcher's modules.

// Pair lists: (stored index, probe index), -1 for an empty entry.
typedef struct PointPair {
    i32 stored;
    i32 probe;
} PointPair;

#define PAIR_LIST_MAX 42u  // 31, or 42 for types 12, 13, 16, 22
#define DISTANCE_MAP_SIDE 180u
#define DISTANCE_NONE 192

// Best two (distance, index) entries of a row; distance 192 and index -1 at start.
typedef struct BestTwo {
    i32 distance[2];
    i32 index[2];
} BestTwo;

// The block that PairDistanceRows works on.
typedef struct PairDistanceBlock {
    u32 width;   // the stored set's size
    u32 height;
    i32 storedFirst;
    i32 storedEnd;
    i32 probeFirst;
    i32 probeEnd;
    i32 firstLimit;     // p0
    i32 twoStageLimit;  // p1
    i32 innerLimit;     // p5
} PairDistanceBlock;

// Parameters of OverlapVerify (three words).
typedef struct OverlapVerifyParams {
    u32 halfRes;
    u32 borderMargin;  // source border margin of the warp
    u32 ruleFlag;
} OverlapVerifyParams;

// The optional class record of OverlapVerify: with enabled = 1 it fills the
// three class counts of the probe's condition map.
typedef struct OverlapClassRecord {
    u32 enabled;
    u32 counts[3];  // c0, c1 + c2, c3
    const u8* map;  // byte map at the size of A's ridge image
} OverlapClassRecord;

typedef struct OverlapBox {
    u32 width;     // B's frame: clip limits
    u32 height;
    i32 firstColumn;  // A's rectangle
    i32 endColumn;
    i32 margin;       // shrinks A's rectangle
    i32 sourceMargin; // handed to WarpImageBilinear
    TransformQ8* transformOut;  // may be NULL
    i32 x0;        // box top-left in B's frame (out)
    i32 y0;
} OverlapBox;

typedef struct AgreementContext {
    const ImageBuffer* aBits;
    const ImageBuffer* bBits;
    const ImageBuffer* aMask;   // expanded block masks
    const ImageBuffer* bMask;
    ImageBuffer* aWarpedMask;   // cached after the first use
    TransformQ8 transform;
    i32 offset0;
    i32 offset1;
    i32 offset2;
    i32 sourceMargin;
    i32 support;
    i32 bothOn;     // -1 until computed
    i32 lastBase;
} AgreementContext;

// The context of RefineAndVerify. Two roles: the moving set is the one
// whose coordinates the transform carries (the match driver's probe), the
// fixed set, passed beside the context, the one it carries them into (the
// driver's slot).
typedef struct RefineContext {
    const FeatureSet* moving;
    TransformQ8 transform;  // moving to fixed
    OverlapVerifyParams verify;
    i32 support;           // pair count handed to OverlapVerify
    i32 radius;            // index-map radius
    ImageBuffer* darkMap;  // u16 index maps of the moving set's points, made on first use
    ImageBuffer* brightMap;  // and kept for the same moving set; the owner frees them
    i32 areaScale;
} RefineContext;

#define ROW_SPANS_MAX 256u
typedef struct RowSpans {
    i32 firstRow;
    i32 lastRow;
    i32 lo[ROW_SPANS_MAX];
    i32 hi[ROW_SPANS_MAX];
} RowSpans;

#define POINT_INDEX_NONE 65535u

// Mosaic canvas: one block of 124832 bytes. The records keep the canvas
// layout; its routines are not built (nothing in the system reaches them).
#define MOSAIC_ROW_BYTES 100u
#define MOSAIC_ROWS 1200u
#define MOSAIC_BYTES 120000u
typedef struct MosaicCanvas {
    u32 rowBytesInUse;
    u32 rowsInUse;
    u32 rowStride;    // 100
    u32 canvasBytes;  // 120000
    u32 one;          // 1
    i32 offsetX;      // of the first sample on the canvas
    i32 offsetY;
    u32 reserved;
    i16 spanStart[MOSAIC_ROWS];
    i16 spanEnd[MOSAIC_ROWS];
    u8 bits[MOSAIC_BYTES];
} MosaicCanvas;

static_assert(sizeof(MosaicCanvas) == 124832, "mosaic canvas block");

typedef struct CanvasPlacement {
    i32 x0;
    i32 y0;
    i32 moveRight;
    i32 moveDown;
    i32 boxHeight;
    i32 boxWidth;
    i32 newWidth;
    i32 newHeight;
    TransformQ8 transform;  // adjusted to the box
} CanvasPlacement;

typedef struct CanvasRecord {
    u32 width;
    u32 height;
    TransformQ8 transform;  // identity
    u32 zero[3];
    u8* buffer;  // 19600 bytes, zeroed
} CanvasRecord;

static_assert(sizeof(CanvasRecord) == 56, "canvas record");

// The context of MaskOverlapCheck.
typedef struct MaskOverlapContext {
    u32 sensorType;
    u32 updateFlag;   // of the slot
    u32 halfRes;
    u32 effSeverity;
    const TransformQ8* transform;  // probe to stored
    const MatchStats* stats;
} MaskOverlapContext;

// One group of probe points (the dark ones, or the rest) for PointConfirm.
typedef struct PointConfirmGroup {
    const FeaturePoint* storedPoints;
    const FeaturePoint* probePoints;
    i32 probeFirst;
    i32 probeCount;
    const ImageBuffer* indexMap;   // stored points of the group, radius 2
    const ImageBuffer* darkMapR;   // stored dark points, radius R
    const u16* bothBright;         // integral images (modulo 65536)
    const u16* bothDark;
    const u16* valid;
    u32 width;                     // of the integral images
    u32 height;
    u32 group;                     // 0 dark, 1 the rest
} PointConfirmGroup;

typedef struct PointConfirmConfig {
    u32 mappedType;
    u32 severityClass;
    u32 mode;
    u32 close;
} PointConfirmConfig;

// The inputs of MarkMatchedPoints for one polarity partition.
typedef struct MarkPointsContext {
    const FeaturePoint* storedPoints;
    i32 storedCount;
    const FeaturePoint* probePoints;
    i32 probeCount;
    const ImageBuffer* indexMap;  // stored points of the partition
    const u8* densityMap;         // the probe's
    u32 cleanCount;
    u32 zeroStateMark;
    u32 effSeverity;
    const u8* smearMask;
} MarkPointsContext;

// What the learning guard and the study hooks read and change, as the match
// driver has it after its slot loop.
typedef struct MatchGuardInput {
    FeatureSet* probe;
    AlgTemplate* tpl;
    MatchResult* result;
    const MatchStats* bestStats;
    u32* votes;           // one per probe point
    u32 effSeverity;
    u32 zeroStateMark;
    i32 meanQualityDiff;  // mean slot quality minus probe quality
    i32 state;            // condition header words of the probe
    i32 count;
    i32 conditionLevel;
    i32 levelA;
    i32 levelB;
    i32 controlWord;      // read at the start of MatchFeatureSet
    i32* io;              // the score word
} MatchGuardInput;

// Inputs of the condition step of feature extraction.
typedef struct ConditionStepInput {
    const ImageBuffer* ridge;  // ridge image R
    const ImageBuffer* mask;   // texture mask M (same size)
    u32 header[ICR_HEADER_WORDS];  // state, count, counter, level, percentage, sixth
    u32 levelA;
    u32 levelB;                // already mapped through TagLevelLookup
    u32 quality;
    u32 coverage;
    u32 halfRes;
    const u8* record;          // the record's per-pixel bytes, row stride = imageWidth
    u32 imageWidth;            // width of the image the record belongs to (before any width adjustment)
    u32 type;
} ConditionStepInput;

// ---------------------------------------------------------------------------
// Process-wide state of the matching modules (defined in match_api.h).

// Matching API: kept from identifyImage to templateStudy.
typedef struct MatchApiState {
    FeatureSet* probe;         // the probe cell
    MatchResult lastResult;
    AlgTemplate* lastMatched;  // NULL when none
} MatchApiState;

// Condition step companions of the mask history.
typedef struct ConditionStepState {
    i32 lastCoverageA;
    i32 lastCoverageB;
    i32 levelMax;
    i32 counterA;
    i32 counterB;
} ConditionStepState;

// Match driver: the condition counter (0..11).
typedef struct MatchDriverState {
    i32 conditionCounter;
} MatchDriverState;
