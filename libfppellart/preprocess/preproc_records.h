// Records of the preprocessing side: the sensor model and its configuration
// word, the calibration data blob, the per-frame records of the pipeline, the
// image tag layout, the anomaly map's records and the mask history that rides
// in the calibration data.
//
// Every record here has exactly one definition; preprocessing and matching
// include this header instead of declaring their own copy. Layouts that are
// file formats (CalidataBlob, AnomalyRecord) or that the adapter fills
// (CalibrationFrame, ImageConditionRecord) are pinned by static_asserts.
// Conventions of every preprocessing and matching source: README.md here.
#pragma once

#include <bit>
#include <stddef.h>

#include "preprocess/alg_image.h"

static_assert(std::endian::native == std::endian::little,
              "the calibration and template formats are little-endian and are copied as bytes");

// ---------------------------------------------------------------------------
// Result codes of the preprocessing and matching APIs (u32).
#define ALG_API_OK 0u
#define ALG_API_NOT_READY 128u     // no model, no calibration base, data mismatch, pack failure
#define ALG_API_BAD_ARGUMENT 129u  // missing argument or unusable image
#define ALG_API_NO_MEMORY 130u
#define ALG_API_FAILED 131u        // merge or match failure
#define ALG_API_NO_PIXELS 0xFFFFFFFFu  // preprocInit: the frame holds no pixels

// Pipeline status codes. The adapter treats the first three as warnings.
#define PREPROC_LEVEL_NINE 50001u       // condition level 9
#define PREPROC_RESIDUAL 30001u         // residual image or low contrast
#define PREPROC_BAND_CALIBRATED 10666u  // a calibrated frame failed the band check
#define PREPROC_BAND_UNCALIBRATED 10683u  // the frame given while uncalibrated failed it
#define PREPROC_LOW_COHERENCE 30002u    // quality scoring: block coherence below 45

// ---------------------------------------------------------------------------
// Sensor models.

#define MODEL_ROW_COUNT 13u
#define MODEL_ROW_EXTRA 12u  // selecting this row sets the extra field to 1

// One row of the model table; all fields u32, in this order.
typedef struct ModelRow {
    u32 index;
    u32 flagA;
    u32 flagB;
    u32 flagC;       // 0 or 4; the value is OR-ed into the configuration word unshifted
    u32 modelParam;  // reference level handed to the pipeline
    u32 rows;
    u32 cols;
    u32 typeCode;    // sensor type code 0..63
} ModelRow;

typedef struct ModelTable {
    ModelRow row[MODEL_ROW_COUNT];
} ModelTable;

// The selected model (seven values of the row) and the API's flags.
typedef struct SelectedModel {
    u32 flagA;
    u32 flagB;
    u32 flagC;
    u32 modelParam;
    u32 rows;
    u32 cols;
    u32 typeCode;
    u32 modelSelected;  // 1 after a successful selectModel
    u32 extra;          // 1 once row 12 was selected; never cleared
    u32 calibrated;     // 1 once a calibration base exists
} SelectedModel;

// SensorConfigWord (u32), built from the selected model at every entry point:
// bit 0 flagA, bit 1 flagB, bit 2 flagC, bits 3-8 type code, bits 11-13
// extra, bits 14-22 rows, bits 23-31 cols.
typedef u32 SensorConfigWord;

#define SCW_FLAG_A 0x1u
#define SCW_FLAG_B 0x2u
#define SCW_FLAG_C 0x4u
#define SCW_TYPE_SHIFT 3
#define SCW_TYPE_MASK 0x3Fu
#define SCW_EXTRA_SHIFT 11
#define SCW_EXTRA_MASK 0x7u
#define SCW_ROWS_SHIFT 14
#define SCW_COLS_SHIFT 23
#define SCW_SIZE_MASK 0x1FFu

inline u32 ScwFlagA(SensorConfigWord w) { return w & 1u; }
inline u32 ScwFlagB(SensorConfigWord w) { return (w >> 1) & 1u; }
inline u32 ScwFlagC(SensorConfigWord w) { return (w >> 2) & 1u; }
inline u32 ScwType(SensorConfigWord w) { return (w >> SCW_TYPE_SHIFT) & SCW_TYPE_MASK; }
inline u32 ScwExtra(SensorConfigWord w) { return (w >> SCW_EXTRA_SHIFT) & SCW_EXTRA_MASK; }
inline u32 ScwRows(SensorConfigWord w) { return (w >> SCW_ROWS_SHIFT) & SCW_SIZE_MASK; }
inline u32 ScwCols(SensorConfigWord w) { return (w >> SCW_COLS_SHIFT) & SCW_SIZE_MASK; }

// The word of a model. The broken-pixel entry leaves the extra field out
// (withExtra 0); every other entry puts it in.
inline SensorConfigWord ScwFromModel(const SelectedModel* m, u32 withExtra) {
    u32 w = (m->flagA & 1u) | ((m->flagB & 1u) << 1) | (m->flagC & SCW_FLAG_C) |
            ((m->typeCode & SCW_TYPE_MASK) << SCW_TYPE_SHIFT) |
            ((m->rows & SCW_SIZE_MASK) << SCW_ROWS_SHIFT) |
            ((m->cols & SCW_SIZE_MASK) << SCW_COLS_SHIFT);
    if (withExtra) w |= (m->extra & SCW_EXTRA_MASK) << SCW_EXTRA_SHIFT;
    return w;
}

// ---------------------------------------------------------------------------
// The adapter's image-base frame handed to preprocInit: the pixels of the
// frame taken without a finger, and its size. The byte count is
// width x height x 2.
typedef struct CalibrationFrame {
    u16* pixels;
    u32 height;
    u32 width;
} CalibrationFrame;

static_assert(offsetof(CalibrationFrame, pixels) == 0, "calibration frame layout");
static_assert(offsetof(CalibrationFrame, height) == sizeof(void*), "calibration frame layout");
static_assert(offsetof(CalibrationFrame, width) == sizeof(void*) + 4, "calibration frame layout");
static_assert(sizeof(CalibrationFrame) == sizeof(void*) + 8, "calibration frame layout");

// ---------------------------------------------------------------------------
// Anomaly record: the anomaly map's persistent state (and the mask history),
// stored inside PreprocState and so inside the calibration data. 40960 bytes,
// little-endian:
//   0  marker F4 F6 28 F7 F4 7B CC 24
//   8  u32 version 10001
//  12  u32 historyCount of the mask history (0..3)
//  16  u32 brightFrames
//  20  u32 touchFrames
//  24  u16 per pixel, row-major: bits 0-1 mask history map 0, 2-3 map 1,
//      4-5 map 2, 6-9 brightCount, 10-15 coverCount
//  24 + 2 x pixels: i16 half-size sensitivity, (rows / 2) x (cols / 2) values,
//      each the truncated mean of a 2 x 2 block
//  the rest is not written.
#define ANOMALY_RECORD_SIZE 40960u
#define ANOMALY_RECORD_HEADER 24u
#define ANOMALY_RECORD_VERSION 10001u
#define ANOMALY_RECORD_MAX_PIXELS 16374u  // (40960 - 24) / 2.5
#define ANOMALY_PACK_HISTORY_SHIFT(map) (2 * (map))  // two low bits of each class byte
#define ANOMALY_PACK_BRIGHT_SHIFT 6
#define ANOMALY_PACK_BRIGHT_MASK 0xFu
#define ANOMALY_PACK_COVER_SHIFT 10
#define ANOMALY_PACK_COVER_MASK 0x3Fu

inline constexpr u8 kAnomalyRecordMarker[8] = {0xF4, 0xF6, 0x28, 0xF7, 0xF4, 0x7B, 0xCC, 0x24};

typedef struct AnomalyRecord {
    u8 marker[8];
    u32 version;
    u32 historyCount;
    u32 brightFrames;
    u32 touchFrames;
    u8 data[ANOMALY_RECORD_SIZE - ANOMALY_RECORD_HEADER];  // packed words, then sensitivity
} AnomalyRecord;

static_assert(sizeof(AnomalyRecord) == ANOMALY_RECORD_SIZE, "anomaly record size");
static_assert(offsetof(AnomalyRecord, version) == 8, "anomaly record layout");
static_assert(offsetof(AnomalyRecord, historyCount) == 12, "anomaly record layout");
static_assert(offsetof(AnomalyRecord, brightFrames) == 16, "anomaly record layout");
static_assert(offsetof(AnomalyRecord, touchFrames) == 20, "anomaly record layout");
static_assert(offsetof(AnomalyRecord, data) == ANOMALY_RECORD_HEADER, "anomaly record layout");

// ---------------------------------------------------------------------------
// PreprocState: the one static preprocessing state. Every per-pixel plane is
// row-major with a row length of cols; only the first rows x cols entries are
// used.
typedef struct PreprocState {
    u32 calState;                      // frames the gain was learned from (0..400)
    u16 gainPlane[ALG_MAX_PIXELS];     // learned flat field, in units of the target mean
    u16 basePlane[ALG_MAX_PIXELS];     // calibration base (no-finger frame)
    u16 calibratedPlane[ALG_MAX_PIXELS];  // last frame after base and gain correction
    u8 imagePlane[ALG_MAX_PIXELS];     // last frame's normalised 8-bit image
    u8 imagePlaneAlt[ALG_MAX_PIXELS];  // last frame's alternative 8-bit image
    u32 modeWord;                      // entry: 2 when asked, else 0; after: 1 = alternative chosen
    AnomalyRecord anomaly;             // persistent anomaly history
    u32 tailWord;                      // carried with the calibration data; nothing reads it
} PreprocState;

// Two tables carried with the calibration data; no stage reads them.
#define PREPROC_CARRIED_TABLE_A_SIZE 2048u   // first in the blob
#define PREPROC_CARRIED_TABLE_B_SIZE 19008u  // second in the blob

// ---------------------------------------------------------------------------
// CalidataBlob: the calibration data the adapter keeps in its base file.
// 140480 bytes, little-endian. The planes hold rows x cols u16 densely packed
// from the start of their field; the rest of each field is not written. Both
// CRCs are Crc32Update (reflected 0xEDB88320, initial 0xFFFFFFFF, no final
// complement) over rows x cols x 2 bytes of their plane in the blob. The
// caller's buffer need not be aligned: read and write it through the offsets.
#define CALIDATA_SIZE 140480u
#define CALIDATA_OFF_GAIN_CRC 0u
#define CALIDATA_OFF_BASE_CRC 8u
#define CALIDATA_OFF_GAIN 16u
#define CALIDATA_OFF_BASE 39216u
#define CALIDATA_OFF_TABLE_A 78416u
#define CALIDATA_OFF_TABLE_B 80464u
#define CALIDATA_OFF_CAL_STATE 99472u
#define CALIDATA_OFF_ANOMALY 99480u
#define CALIDATA_OFF_TAIL 140440u
#define CALIDATA_OFF_VERSION 140444u
#define CALIDATA_VERSION_FIELD 32u
#define PREPROC_VERSION_TEXT "Preprocess_v_1.01.01"

// The same layout as a record, to pin the offsets above.
typedef struct CalidataBlob {
    u64 gainCrc;  // zero-extended CRC-32
    u64 baseCrc;
    u16 gainPlane[ALG_MAX_PIXELS];
    u16 basePlane[ALG_MAX_PIXELS];
    u8 tableA[PREPROC_CARRIED_TABLE_A_SIZE];
    u8 tableB[PREPROC_CARRIED_TABLE_B_SIZE];
    u64 calState;  // zero-extended
    AnomalyRecord anomaly;
    u32 tailWord;
    char version[CALIDATA_VERSION_FIELD];  // version text, zero-padded
    u8 unused[4];                          // not written
} CalidataBlob;

static_assert(sizeof(CalidataBlob) == CALIDATA_SIZE, "calibration data size");
static_assert(offsetof(CalidataBlob, gainCrc) == CALIDATA_OFF_GAIN_CRC, "calibration data layout");
static_assert(offsetof(CalidataBlob, baseCrc) == CALIDATA_OFF_BASE_CRC, "calibration data layout");
static_assert(offsetof(CalidataBlob, gainPlane) == CALIDATA_OFF_GAIN, "calibration data layout");
static_assert(offsetof(CalidataBlob, basePlane) == CALIDATA_OFF_BASE, "calibration data layout");
static_assert(offsetof(CalidataBlob, tableA) == CALIDATA_OFF_TABLE_A, "calibration data layout");
static_assert(offsetof(CalidataBlob, tableB) == CALIDATA_OFF_TABLE_B, "calibration data layout");
static_assert(offsetof(CalidataBlob, calState) == CALIDATA_OFF_CAL_STATE, "calibration data layout");
static_assert(offsetof(CalidataBlob, anomaly) == CALIDATA_OFF_ANOMALY, "calibration data layout");
static_assert(offsetof(CalidataBlob, tailWord) == CALIDATA_OFF_TAIL, "calibration data layout");
static_assert(offsetof(CalidataBlob, version) == CALIDATA_OFF_VERSION, "calibration data layout");
static_assert(sizeof(PREPROC_VERSION_TEXT) - 1 == 20, "version text");

// ---------------------------------------------------------------------------
// Per-frame records of the pipeline.

// FrameParams: built at the start of every call, read by every stage.
typedef struct FrameParams {
    u32 cols;
    u32 rows;
    u32 pixels;  // rows x cols
    u32 flagA;   // 0/1
    u32 flagB;   // 0/1
    u32 flagC;   // 0/1
    u32 type;
    u32 extra;
    u32 mode;    // modeWord of the state on entry
    u32 word;    // caller's condition word, 0 when none is given
} FrameParams;

inline void FrameParamsFromWord(SensorConfigWord w, u32 mode, u32 word, FrameParams* p) {
    p->cols = ScwCols(w);
    p->rows = ScwRows(w);
    p->pixels = p->rows * p->cols;
    p->flagA = ScwFlagA(w);
    p->flagB = ScwFlagB(w);
    p->flagC = ScwFlagC(w);
    p->type = ScwType(w);
    p->extra = ScwExtra(w);
    p->mode = mode;
    p->word = word;
}

// FingerMaskRecord: one per frame, on the heap.
typedef struct FingerMaskRecord {
    u32 fingerCount;
    u32 rows;
    u32 cols;
    i16 threshold;
    i16 coveragePercent;
    u8 mask[ALG_MAX_PIXELS];  // row-major, non-zero = finger
} FingerMaskRecord;

// ImageConditionRecord: the caller's buffer, one byte per pixel from byte 0.
// The pipeline clears it; the drop analysis marks region pixels 1 or 2 in it.
// A five-byte header is written over bytes 0..4 last; the first six bytes
// travel as words (TagBytesToWords).
#define IMAGE_CONDITION_RECORD_SIZE 19608u
#define ICR_STATE 0u     // condition state
#define ICR_MODE 1u      // modeWord on entry (0, 1, 2)
#define ICR_BIMODAL 2u   // the anomaly map's bimodal counter
#define ICR_LEVEL 3u     // condition level 0, 5..9
#define ICR_COVERAGE 4u  // (fingerCount x 100 + 50) / pixels
#define ICR_HEADER_WORDS 6u

typedef struct ImageConditionRecord {
    u8 bytes[IMAGE_CONDITION_RECORD_SIZE];
} ImageConditionRecord;

static_assert(sizeof(ImageConditionRecord) == IMAGE_CONDITION_RECORD_SIZE,
              "the condition record is 19608 bytes for every caller");

// AnomalyResult: inputs and verdicts between the pipeline and the anomaly map.
typedef struct AnomalyResult {
    u32 state;        // out (0 on entry): 0 normal, 1 broad, 2 bimodal, 3/4 bright areas, 6 dark bands
    u32 bimodal;      // out (0 on entry): sensitivity estimate bimodal
    u32 bumpLevel;    // out (0 on entry): 0, 1, 2
    u32 saturation;   // out (0 on entry): 0, 1, 2
    u32 mode;         // in: modeWord; 2 freezes the sensitivity estimate
    u32 sensorType;   // in
    u32 fingerCount;  // in
    u32 stageLevel;   // in 0 / out: 0, 5, 6, 8, 9 (types 7, 23)
    i32 bandThreshold;  // in 150 / out
    u8* classes;      // in: rows x cols class bytes (0, 1, 2, 3), cleared by the map
} AnomalyResult;

// Anomaly classes.
#define ANOMALY_CLASS_NORMAL 0u
#define ANOMALY_CLASS_WEAK 1u
#define ANOMALY_CLASS_STRONG 2u
#define ANOMALY_CLASS_UNUSABLE 3u

// Statistics record of PreprocessImage: no caller passes one; its layout is
// the pipeline's own.
#define PREPROC_STAT_ALTERNATIVE 0x1u  // the levelled alternative image was taken
#define PREPROC_STAT_RESIDUAL 0x2u     // residual image or low contrast (PREPROC_RESIDUAL)

typedef struct PreprocStatistics {
    u32 stripe;         // stripe measure of the normalised image
    u32 stripeAlt;      // stripe measure of the alternative image
    u32 residualLevel;  // 0, 2, 3 or 4
    u32 resultBits;     // PREPROC_STAT_*
} PreprocStatistics;

// ---------------------------------------------------------------------------
// Image tag: a message in bit 0 of the pixels of an 8-bit image of rows x
// cols (cols > 8). Row 0 holds the header, pixels from index cols on the map.
// Positions below count back from the end of row 0.
#define IMAGE_TAG_MIN_COLS 9u
#define IMAGE_TAG_MARKER_BACK 9u   // marker: pixels 0 .. cols - 9 (bit 0 = index & 1)
#define IMAGE_TAG_LEVEL_A_BACK 8u  // field A: pixels cols - 8, cols - 7
#define IMAGE_TAG_MAP_FLAG_BACK 6u // map flag: pixel cols - 6
#define IMAGE_TAG_LEVEL_B_BACK 5u  // field B: pixels cols - 5 .. cols - 3
// Tag word: field-A level (0..3) in bits 0-1, field-B code (level - 4) in bits 8-10.
#define IMAGE_TAG_LEVEL_A_MASK 0x3u
#define IMAGE_TAG_LEVEL_B_SHIFT 8
#define IMAGE_TAG_LEVEL_B_MASK 0x7u

// ---------------------------------------------------------------------------
// Quality scoring parameters (seven u32, in order).
typedef struct QualityParams {
    u32 useTexture;
    u32 usePattern;
    u32 clearBlocks;
    u32 patternFloor;
    u32 coherenceLimit;
    u32 patternLimit;
    u32 bonus;
} QualityParams;

// ---------------------------------------------------------------------------
// Normalisation: the low-contrast record made for each frame.
#define LOW_CONTRAST_BINS 200u

typedef struct LowContrastRecord {
    u32 flag;
    u32 lowCount;
    u8 lowMap[ALG_MAX_PIXELS];  // 255 at low-contrast pixels
    u32 rangeHistogram[LOW_CONTRAST_BINS];
    u32 topLevel;
    u32 lowLevel;
    u32 pixelCount;
} LowContrastRecord;

static_assert(sizeof(LowContrastRecord) == 20420, "low-contrast record size");

// ---------------------------------------------------------------------------
// Raw-frame calibration: the work record that PreprocessRawFrame fills with
// pointers, in this order. The work gain and the unrefined gain are the
// frame's own planes and are valid only during the call.
typedef struct RawFrameWorkRecord {
    u16* workGain;
    u16* detailGain;
    u16* gainMap;
    u16* baseCopy;
    u16* refHalf;
    u32* settleFlag;
    u16* unrefinedGain;
    u16* detailGainRaw;
    u32* detailCount;
} RawFrameWorkRecord;

// Everything the residual-image check works from: the pipeline's frame data
// and the two auxiliary outputs of the raw-frame calibration. It may run the
// calibration once more, so the calibration's inputs are here too.
typedef struct ResidualCheckInput {
    ImageBuffer* output;                 // the pipeline's output image
    PreprocState* state;
    const FrameParams* params;           // word = condition word
    const FingerMaskRecord* working;     // working finger record
    const FingerMaskRecord* first;       // first finger record (calibration input)
    const u8* texturedMask;              // textured mask of the pipeline
    const u16* workFrame;                // sanitised raw frame
    const u16* baseCopy;
    u32 targetLevel;
    RawFrameWorkRecord* work;
    u16* out1;  // frame corrected by the unrefined gain
    u16* out2;  // target-over-gain map
    u32 entryCalState;  // calState when the frame arrived (c0)
} ResidualCheckInput;

// ---------------------------------------------------------------------------
// Anomaly map: the 32 parameter words of a sensor type, indexed from 0 (the
// word numbered n sits at index n - 1). The three groups are contiguous six
// words: threshold, low factor (Q8), high factor (Q8), a word not read (peak
// margin in group 2), grow floor, cap.
#define ANOMALY_PARAM_WORDS 32u

enum AnomalyParamIndex {
    AP_GROUP1 = 0,            // words 1-6
    AP_PEAK_MARGIN = 3,       // word 4
    AP_STEP_LOSS = 6,         // word 7: step-loss flag of the drop accumulation
    AP_EXTREME_UPPER = 7,     // word 8
    AP_EXTREME_LOWER = 8,     // word 9
    AP_EXTREME_FLOOR = 9,     // word 10
    AP_UPPER_SPAN = 10,       // word 11
    AP_LOWER_SPAN = 11,       // word 12
    AP_CLAMP_HIGH = 12,       // word 13
    AP_CLAMP_LOW = 13,        // word 14
    AP_SPREAD_WEIGHT = 14,    // word 15 (%)
    AP_GROW_OFFSET = 15,      // word 16
    AP_UPPER_OFFSET = 16,     // word 17
    AP_REPEAT_OFFSET = 17,    // word 18
    AP_GROUP2 = 18,           // words 19-24
    AP_BUMP_FLOOR = 24,       // word 25
    AP_BUMP_FACTOR = 25,      // word 26 (Q8)
    AP_GROUP3 = 26,           // words 27-32
};

typedef struct AnomalyParams {
    i32 w[ANOMALY_PARAM_WORDS];
} AnomalyParams;

// Histogram records. Levels can be negative (-1 marks a side that has no
// level), so the words are read as signed.
typedef struct PercentileRecord {
    i64 sum;       // sum of the output histogram
    i32 maxBin;    // bin of its maximum (first)
    i16 range;     // hi - lo
    i16 lo;
    i32 pixelCount;
} PercentileRecord;

// Filled by HistogramLevels (30 words, cleared by the caller).
typedef struct LevelRecord {
    i32 upperLevel;
    i32 upperIndex;  // 0..5
    i32 lowerLevel;
    i32 lowerIndex;  // 0..5
    i32 unused;      // not written by HistogramLevels
    i32 median;
    i32 midBandMean;
    i32 upperQuantile[5];  // 95, 90, 85, 80, 75 %
    i32 lowerQuantile[5];  // 5, 10, 15, 20, 25 %
    i32 upperTailMean[5];  // mean level above each upper quantile
    i32 lowerTailMean[5];  // mean level below each lower quantile
    i32 sideFlag;          // the caller's word (word 27)
    i32 range;
    i32 minimum;
} LevelRecord;

static_assert(sizeof(LevelRecord) == 30 * 4, "level record: 30 words");
static_assert(offsetof(LevelRecord, sideFlag) == 27 * 4, "the side flag is word 27");

// Filled by ExtremeLevels: named words of 34, indexed from 0.
#define EXTREME_RECORD_WORDS 34u
enum ExtremeRecordIndex {
    XR_MEDIAN = 5,
    XR_BAND_MEAN = 6,     // mean of the 30-70 % band
    XR_LEVEL_90 = 7,
    XR_LEVEL_80 = 8,
    XR_LEVEL_20 = 12,
    XR_LEVEL_30 = 13,
    XR_MEAN_ABOVE_90 = 17,  // mode 1 only
    XR_MEAN_ABOVE_80 = 18,  // mode 1 only
    XR_MEAN_BELOW_10 = 22,  // mode 1 only
    XR_MEAN_BELOW_20 = 23,  // mode 1 only
    XR_STATS = 28,          // six words of HistogramQuantiles
};

typedef struct ExtremeRecord {
    i32 w[EXTREME_RECORD_WORDS];
} ExtremeRecord;

// The six statistics words of HistogramQuantiles.
enum QuantileStatIndex {
    QS_RANGE = 0,
    QS_MINIMUM = 1,
    QS_ABOVE = 2,
    QS_BELOW = 3,
    QS_INSIDE_MASK = 4,
    QS_IN_RANGE = 5,
};

// Dark-area stage: the working record of one call (cleared first).
typedef struct StageParams {
    u32 sensorType;
    u32 cols;
    u32 rows;
    u32 margin;              // 8 (10 for type 20)
    u32 smallContrastLimit;  // 50 (30 for type 20)
    u32 innerCount;          // k
    u32 meanD;
    u32 meanLow;
    u32 meanHigh;
    u32 meanContrast;
    u32 highLevel;
    u32 highScore;
    u32 highFlag;
    u32 lowLevel;
    u32 lowScore;
    u32 lowFlag;
    u32 contrastSplit;
    u32 contrastScore;
    u32 contrastFlag;
    u32 stageFlag;  // 1 when the previous frame's stage proposed a level
} StageParams;

// ---------------------------------------------------------------------------
// Mask history: the class maps (0 none, 1 dark region, 2 bright textured
// region) of the last three good frames of feature extraction. Process-wide,
// saved into and restored from the anomaly record, so it lives beside the
// preprocessing state.
#define MASK_HISTORY_MAPS 3u

typedef struct MaskHistory {
    u8 map[MASK_HISTORY_MAPS][ALG_MAX_PIXELS];  // rows x cols used of each
    u32 historyCount;                           // 0..3 maps held
} MaskHistory;

// ---------------------------------------------------------------------------
// Process-wide state of the preprocessing modules. Each module keeps its own
// object; the objects are defined once in preprocess_api.h with their resets.

// Preprocessing API: the selected model, the state and the carried tables.
typedef struct PreprocApiState {
    SelectedModel model;
    PreprocState state;
    u8 carriedTableA[PREPROC_CARRIED_TABLE_A_SIZE];
    u8 carriedTableB[PREPROC_CARRIED_TABLE_B_SIZE];
} PreprocApiState;

// Pipeline: values carried between frames by the condition rules and the
// gain snapshot taken at the start of every frame.
typedef struct PipelineState {
    u32 carriedLevel;
    u32 carriedState;
    u16 gainSnapshot[ALG_MAX_PIXELS];
} PipelineState;

// Base refresh (type 24): the previous and the current output image.
typedef struct BaseRefreshState {
    u8 previousImage[ALG_MAX_PIXELS];
    u8 currentImage[ALG_MAX_PIXELS];
} BaseRefreshState;

// Raw-frame calibration (one instance per process).
#define RAW_CAL_HALF_PIXELS ((ALG_MAX_SIDE / 2) * (ALG_MAX_SIDE / 2))
#define RAW_CAL_INITIAL_TARGET_MEAN 2000u
#define RAW_CAL_INITIAL_STATE_THRESHOLD 30u
#define RAW_CAL_INITIAL_ACCEPT_BAND 1600u

typedef struct RawCalibrationState {
    u16 gainMap[ALG_MAX_PIXELS];        // Q13 gain applied to every frame
    u16 detailGain[ALG_MAX_PIXELS];     // Q13 local sensitivity, gain-normalised frames
    u16 detailGainRaw[ALG_MAX_PIXELS];  // Q13 the same of frames not normalised
    u32 detailCount;                    // 0..30
    u16 baseCopy[ALG_MAX_PIXELS];       // base used for the current frame
    u16 refHalf[RAW_CAL_HALF_PIXELS];   // every second pixel of every second row
    u32 repeatCount;
    u32 settleFlag;
    u32 started;
    u32 targetMean;      // T1
    u32 stateThreshold;  // T2
    u32 acceptBand;      // T3
    u32 targetLevel;     // mean of the last base frame
} RawCalibrationState;

// Anomaly map: the persistent per-pixel history (one instance, never freed).
#define ANOMALY_INITIAL_COVER_THRESHOLD 60u
#define ANOMALY_INITIAL_MEAN_COVERAGE 60u

typedef struct AnomalyMapState {
    i16 sensitivity[ALG_MAX_PIXELS];  // Q13, 8192 = the frame's mean
    u32 touchFrames;                  // 0..50
    u8 coverCount[ALG_MAX_PIXELS];    // 0..50
    u8 brightCount[ALG_MAX_PIXELS];   // 0..5
    u32 brightFrames;                 // 0..5
    u32 coverThreshold;               // %, 60..85
    u32 meanCoverage;                 // %
    i32 lastCoverage;                 // %
    u32 stageFlag;
    u32 loaded;  // 1 once the anomaly record was read (first call of the process)
} AnomalyMapState;
