// Functions of the preprocessing side, by module, and its process-wide state.
//
// The API entry points (selectModel ... getImageQuality) are called by the
// algorithm adapter by their C names; every function here keeps C linkage so
// that the names stay plain. Records: preproc_records.h. The toolkit below
// this layer (fixed-point mathematics, filters, labelling, sorting, CRCs) has
// its own headers.
//
// Conventions (integer semantics, no floating point, state and resets, sensor
// types in scope): README.md in this folder.
#pragma once

#include <string.h>

#include "preprocess/alg_image.h"
#include "preprocess/preproc_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// ===========================================================================
// Preprocessing API. Results: ALG_API_* codes or the pipeline's status.

u32 selectModel(u32 index);
// ALG_API_NO_PIXELS (-1) when the frame has no pixel pointer.
u32 preprocInit(CalibrationFrame* frame);
u32 preprocExit(void);
u32 preprocGetState(void** state, u32* size);
// conditionWord and conditionRecord may be NULL; unused is not read; flag 1
// runs the frame in mode 2. qc must be valid.
u32 preprocessor(AlgImage* raw, u32* conditionWord, u8* conditionRecord, AlgImage* out,
                 QualityCoverage* qc, u8 unused, u8 flag);
u32 preprocGetCalidataLen(void);
u32 preprocSaveCalidata(u8* buffer, u32* length);
u32 preprocLoadCalidata(const u8* buffer, u32 length);
u32 preprocInitCalidata(void);
u32 preprocSetCalibrated(u32 value);
// Carried tables in and out (the 19008-byte table first, as the API orders them).
u32 preprocSetTables(const u8* tableB, const u8* tableA);
u32 preprocGetTables(u8* tableB, u8* tableA);
u32 getBrokenPixelNum(AlgImage* frameA, AlgImage* frameB, u32* count, u8* mask);
void getImageQuality(AlgImage* image, QualityCoverage* qc);

// ===========================================================================
// Pipeline.

// statistics may be NULL (no caller passes one).
u32 PreprocessImage(ImageBuffer** output, u16* raw, u32 byteCount, PreprocState* state,
                    SensorConfigWord config, u32* calibrated, u32 modelParam, i32* quality,
                    u32* coverage, u32* conditionWord, u8* conditionRecord,
                    PreprocStatistics* statistics);
// 0, or PREPROC_BAND_CALIBRATED / PREPROC_BAND_UNCALIBRATED.
u32 PreprocessSanitiseFrame(const FrameParams* p, u16* frame, u32 borderGroup, u32 calibrated);
// 1 when the frame passes the band check, 0 when it fails.
u32 FrameBandCheck(const FrameParams* p, const u16* frame, u32 calibrated);
// threshold is in/out (kept when the rule has no pixels to go by); share may be NULL.
void FingerThreshold(const u16* frame, const u16* base, const FrameParams* p, i32* threshold,
                     u32* share);
void FingerMaskDiff(const u16* frame, const u16* base, const FrameParams* p, FingerMaskRecord* rec);
void FingerMaskBlocks(const u16* frame, const u16* base, const FrameParams* p,
                      FingerMaskRecord* rec);
// Fills holes of source into copy, then clears pixels whose raw value lies
// outside the band.
void FingerMaskFill(const FingerMaskRecord* source, FingerMaskRecord* copy, const u16* frame,
                    const FrameParams* p);
void ConditionClassCounts(u32 type, u32 pixels, u32 fingerCount, u8* classes, u32* level,
                          u32* mapFlag, u32* c3);
// The condition rules after the anomaly map: the frame's level (0, 5..9; 9
// makes the pipeline's status PREPROC_LEVEL_NINE) from the class map (left
// holding class 3 only) and the map's verdicts, the carried level and state
// of the types that carry them, and the record's header (record may be
// NULL). *mapFlag: whether the tag takes the class map.
u32 ConditionRules(const FrameParams* p, AnomalyResult* result, u8* record, u32* mapFlag);

// ===========================================================================
// Quality and coverage scoring. Images are 8-bit ImageBuffers; masks 8-bit
// images of the same size (non-zero = inside). Q16 fractions: 65536 = 1.0.

u32 ImageQualityCoverage(const ImageBuffer* image, SensorConfigWord config, i32* quality,
                         u32* coverage);
u32 ImageQualityTypeA(const ImageBuffer* image, SensorConfigWord config, i32* quality,
                      u32* coverage);
u32 ImageQualityTypeB(const ImageBuffer* image, SensorConfigWord config, i32* quality,
                      u32* coverage);
// Returns the block coherence value; quality and coverage may be NULL.
u32 ImageQualityScore(const ImageBuffer* image, const ImageBuffer* mask, u16 configLow,
                      const QualityParams* params, u32* quality, u32* coverage);
u32 ImageQualitySimple(const ImageBuffer* image, const ImageBuffer* mask, u16 configLow);
// 0..105; with clear set the mask is rewritten (255 marked, 0 elsewhere).
u32 BlockCoherenceQuality(const ImageBuffer* image, ImageBuffer* mask, u32 clear, u32 fixed,
                          u32 type);
// dx, dy, magnitude: 32-bit images of the same size.
void ImageGradients(const ImageBuffer* image, const ImageBuffer* mask, ImageBuffer* dx,
                    ImageBuffer* dy, ImageBuffer* magnitude);
u32 LocalPatternRatio(const ImageBuffer* image, const ImageBuffer* mask, u32* ratio);
// Class of every interior mask pixel into classes (0..8, 9 elsewhere).
void PatternClassify(const ImageBuffer* image, const ImageBuffer* mask, u8* classes);
// Ten bins: classes 0..9 over the mask.
void PatternHistogram(const u8* classes, const ImageBuffer* mask, u32* histogram);
u32 PatternRatioFromHistogram(const u32* histogram, u32 bins);
u32 ForegroundMaskFromSaturation(const ImageBuffer* image, ImageBuffer* mask);
// mask may be NULL (then nothing is written).
u32 TexturedAreaRatio(const ImageBuffer* image, ImageBuffer* mask, u32 write, u16 threshold,
                      u8 mark);
void GradientYSmoothed(const ImageBuffer* image8, ImageBuffer* out16);
i32 CoverageScale(i32 value, i32 coverage);
i32 CoverageWeight(i32 value, i32 coverage);
void MaskDilate4(const u8* source, u8* dest, u32 rows, u32 cols);
void MaskErode4(const u8* source, u8* dest, u32 rows, u32 cols);

// ===========================================================================
// Image tag (bit 0 of the pixels of an 8-bit image).

// Level 0 writes nothing; map may be NULL.
void WriteImageTag(u8* image, const u8* map, u32 rows, u32 cols, u32 level, u32 mapFlag);
// 1 when a map was read (*map is then allocated; the caller frees it), else 0.
u32 ReadImageTag(const u8* image, u8** map, u32 rows, u32 cols, u32* tagWord);
u32 TagLevelLookup(u32 level);
void TagDecodeLevels(u32 tagWord, u32* weightA, u32* weightB);
void TagSplit(u32 tagWord, u32* levelA, u32* levelB);
void TagEncode(u32* word, u32 levelA, u32 levelB);
void TagBytesToWords(const u8* bytes, u32* words);  // six bytes -> six words
void TagWordsToBytes(const u32* words, u8* bytes);  // six words -> six low bytes

// ===========================================================================
// Normalisation, alternative image and residual checks. Planes are in
// FrameParams order (cols, rows); mask = the working finger mask.

void PrepareNormInput(const u16* source, u16* work, const FrameParams* p,
                      const FingerMaskRecord* fingers);
// record may be NULL.
void NormaliseImage(const u16* source, u8* output, const FrameParams* p,
                    const FingerMaskRecord* fingers, LowContrastRecord* record);
void NormalisePlain(const u16* source, const FingerMaskRecord* fingers, u8* output, u32 type);
void PercentileStretch(const u16* source, u8* output, const FingerMaskRecord* fingers,
                       const FrameParams* p);
void AlternativeImage(const u16* source, u8* output, const FrameParams* p,
                      const FingerMaskRecord* fingers, u32 columns);
void NormaliseRows(const u16* source, i16* output, u32 rows, u32 cols);
void NormaliseRowsMasked(const u16* source, i16* output, const u8* mask, u32 rows, u32 cols);
void NormaliseColumns(const u16* source, i16* output, u32 rows, u32 cols);
void NormaliseColumnsMasked(const u16* source, i16* output, const u8* mask, u32 rows, u32 cols);
u32 StripeMeasure(const u8* image, u32 cols, u32 rows, const u8* mask, u32 columns);
i64 ImageCorrelation(const u8* a, const u8* b, const u8* mask, u32 rows, u32 cols);  // Q8
u32 EdgeDifference(const u8* a, const u8* b, const u8* map, const FrameParams* p);
// Percent, or ALG_ERR_NO_IMAGE without a source plane. copy (may be NULL)
// receives the stretched image.
u32 ResidualScore(const u16* source, const FingerMaskRecord* fingers, u16 modeWord, u32* flag,
                  const FrameParams* p, u8* map, u32 columns, u8* copy);
// 0 or PREPROC_RESIDUAL; *level = 0, 2, 3 or 4 (also written into the tag).
u32 ResidualImageCheck(const ResidualCheckInput* in, u32* level);
// 1 when the frame is low-contrast, else 0.
u32 LowContrastCheck(LowContrastRecord* record, const FrameParams* p, const u32* conditionWord,
                     const PreprocState* state);
// Type 24: keeps or takes back the gain learned from the frame. The window
// compared is the frame less a border of five pixels.
u32 PreprocessRefreshBase(ImageBuffer* output, u32 currentCalState, PreprocState* state,
                          u16* gainSnapshot, u32 entryCalState);

// ===========================================================================
// Raw-frame calibration.

// 1 when the base was written, 0 when the frame is refused.
u32 PreprocessBuildBase(const u16* frame, PreprocState* state, u32 flagA, u32 flagB,
                        u32* targetLevel, u32 rows, u32 cols, u32 type);
// outputs: NULL, or two planes (frame corrected by the unrefined gain,
// target-over-gain map); either may be NULL. Returns 1; 0 (nothing changed)
// for a frame size the planes cannot take or when its work planes cannot be
// had.
u32 PreprocessRawFrame(const u16* frame, const u16* baseCopy, PreprocState* state,
                       u32 targetLevel, RawFrameWorkRecord* work, u16** outputs,
                       const FrameParams* p, const FingerMaskRecord* fingers);
void PreprocessRawPipeline(u16* working, PreprocState* state, const u16* input, u32* detailCount,
                           RawFrameWorkRecord* work, const FrameParams* p,
                           const FingerMaskRecord* fingers);
// One accumulation step of a detail plane; gain may be NULL.
void FlatFieldCorrect(const u16* frame, ImageBuffer* smoothed, u16* workGain, u32* counter,
                      const u16* gain, u32 rows, u32 cols, u16* detail, u32* normalised);
void Median5Row16(const i16* in, u16* out, u32 n);
void Median3x3_16(const ImageBuffer* in, ImageBuffer* out);
void Smooth3x3Binomial16(u16* image, u32 rows, u32 cols);
void FillMaskedPixels(const u16* image, u16* out, const u8* mask, u32 rows, u32 cols);
void LocalMeanSubtract(const u16* image, const u8* mask, u16* out, u32 rows, u32 cols);
void MaskedBoxMean(const u16* image, u16* out, const u8* mask, u32 rows, u32 cols);
const char* PreprocVersionString(void);

// ===========================================================================
// Broken pixels.

u32 CountBrokenPixels(const u16* frameA, const u16* frameB, u8* mask, u32* count,
                      SensorConfigWord config);
void FramePairDefects(const u16* frameA, const u16* frameB, u8* response, u32 rows, u32 cols,
                      u32 margin);
// 0, or ALG_ERR_NO_MEMORY when its row buffer cannot be had.
u32 LineStatDefects(const u16* frameA, const u16* frameB, u8* response, u8* mask, u32 rows,
                    u32 cols, u32 direction, u32 flagC);
u32 BrokenPixelsFromRuns(const u8* response, u8* mask, u32* count, u32 rows, u32 cols);
// Counts of set pixels strictly left, right, above and below each pixel.
void DirectionalRuns(u8* left, u8* right, u8* up, u8* down, const u8* flags, u32 rows, u32 cols);
void MergeDefectFlags(const u8* response, u8* mask, u32* count, u32 rows, u32 cols);
ImageBuffer ImageGeometryMake(u32 width, u32 height, u32 elementSize, u8* data);

// ===========================================================================
// Anomaly map. base is the pipeline's copy of the base plane (values below
// 32768, read as i16). conditionRecord may be NULL.

void AnomalyMapGate(const u16* frame, const i16* base, PreprocState* state,
                    const FingerMaskRecord* fingers, SensorConfigWord config, u8* conditionRecord,
                    AnomalyResult* result);
u32 AnomalyMapBuild(const u16* frame, const i16* base, PreprocState* state,
                    const FingerMaskRecord* fingers, SensorConfigWord config, u8* conditionRecord,
                    AnomalyResult* result);

// ===========================================================================
// Anomaly classification. Images i16, masks bytes (non-zero = inside).
// Direction planes hold a neighbour index 0..7 (left, right, up, down,
// up-left, down-left, up-right, down-right) or a negative value for none.

u32 DescentDirections(const i16* image, const u8* mask, u32 rows, u32 cols, u16* drop,
                      i16* direction);
// Returns (sum of drops and rises + n / 2) / n.
u32 ExtremeDifferences(const i16* image, const u8* mask, u32 rows, u32 cols, u16* drop,
                       u8* dropDirection, i16* rise, u8* riseDirection);
void DropAccumulate(const i16* image, const u16* drops, const i16* directions, const u8* mask,
                    u32 rows, u32 cols, i32 stopLevel, i32 startLevel, i16* out, u32 stepLoss);
void RiseAccumulate(const i16* image, const u16* drops, const i16* directions, const u8* mask,
                    u32 rows, u32 cols, i32 limit, i16* out);
// steps: the drop plane, or the rise plane (non-negative, read as u16);
// directions: the u8 planes of ExtremeDifferences read as signed (255 = none).
void ExtremeAccumulate(const i16* image, const u16* steps, const i16* secondary,
                       const i8* directions, const u8* mask, u32 rows, u32 cols, i32 level,
                       i32 secondaryThreshold, u32 mode, u16* out);
// words: six contiguous parameter words of a group.
void ThresholdAndGrow(const i16* image, const i32* words, u32 rows, u32 cols, u8* mark,
                      u32* count);
void ThresholdAboveMean(const i16* image, i32 floor, i32 factor, u32 rows, u32 cols, u8* mark);
void RegionGrow8(const i16* image, i32 threshold, u8* mark, u32 cols, u32 rows);
void RegionGrow4(const i16* image, i32 threshold, u8* mark, u32 cols, u32 rows, u32 mode);
void GrowOutsideUphill(const i16* image, const u8* region, u8* mark, u32 cols, u32 rows);
void MaskTrimLines(const u8* in, u8* out, u32 cols, u32 rows, u32 depth);
u32 ZeroCountBox(const u8* mask, u16* counts, u32 cols, u32 rows, u32 radius, u32* total);
// The two per-frame procedures of the map (d = difference image, region
// mask). conditionRecord may be NULL.
void AnomalyDropAnalysis(const i16* d, const u8* region, u32 rows, u32 cols,
                         const AnomalyParams* params, u8* conditionRecord, AnomalyResult* result);
void AnomalyExtremeAnalysis(const i16* d, const u8* region, u32 rows, u32 cols,
                            const AnomalyParams* params, AnomalyResult* result);
void ClassifyUpperExtremes(const u16* u, const i16* v, const u8* region, const LevelRecord* o,
                           const ExtremeRecord* y, const AnomalyParams* params, u8* classes,
                           u8* seeds, u32* count, u32 rows, u32 cols);
void ClassifyLowerExtremes(const u16* u, const i16* v, const u8* region, const LevelRecord* o,
                           const ExtremeRecord* y, const AnomalyParams* params, u8* classes,
                           u8* seeds, u32* count, u32 rows, u32 cols);
void BrightAreaMark(const i16* image, AnomalyResult* result, u32 rows, u32 cols);
void BrightAreas(const i16* v, const u8* region, u32 cols, u32 rows, i32 tb,
                 AnomalyResult* result);

// ===========================================================================
// Histogram mode analysis.

u32 OtsuSplit(const u32* histogram, u32 n);
void HistogramPercentiles(const i16* image, const u32* source256, const u8* mask, u32 total,
                          i32 range, i32 lo, u32 pixels, u32* out256, PercentileRecord* record);
// quantiles: k bins; stats: six words (QS_*).
u32 HistogramQuantiles(const i16* image, const u8* mask, u32 pixels, u32 bins, u32 k, i32 upper,
                       i32 lower, u32* histogram, i32* quantiles, u32* stats);
// Works on the anomaly map's persistent sensitivity image.
u32 BackgroundLevelAndModes(const u8* mask, u32 pixels, u32* level, u32* bimodal);
// verdict: two words (verdict, split).
u32 HistogramModes(const i16* image, u32 type, const u8* mask, u32 pixels, u32* levelA,
                   u32* levelB, u32* verdict);
// params: upper bound, lower bound, upper span, lower span.
u32 HistogramLevels(u32 type, const i16* image, const u8* mask, u32 pixels, const u32* params,
                    LevelRecord* record, const u8* conditionRecord, u32* verdict);
u32 ExtremeLevels(const i16* image, const u8* mask, u32 pixels, i32 upper, i32 lower, u32 mode,
                  ExtremeRecord* record);
u32 OtsuSplitChecked(const u32* histogram, u32 n, u32 total, u32* flag, u32* score, u32 mode);
u32 InnerLevelSplit(const u16* image, const u8* mask, u32 rows, u32 cols, u32 margin, u32* level,
                    u32* flag, u32* score, u32 mode);

// ===========================================================================
// Dark-area stage (types 7 and 23).

// conditionRecord is used only as a flag.
void AnomalyStage(const i16* d, const FingerMaskRecord* fingers, u32 stageFlag,
                  const u8* conditionRecord, AnomalyResult* result, u8* region);
void FillHoles(const FingerMaskRecord* fingers, u8* left, u8* right, u8* up, u8* down, u8* out);
void ContrastSplit(const u16* x, u32 rows, u32 cols, u32 margin, const u8* region,
                   StageParams* params, u32 type);
u32 DarkBlobs(const StageParams* params, const i16* d, const u16* h, const u16* l, const u16* x,
              const u8* region, u8* marks);
u32 DarkSpots(const StageParams* params, const i16* d, const u16* l, const u16* x,
              const u8* region, u8* marks);
u32 LabelCount(const u8* plane, u32 rows, u32 cols, u8 value);
// Nothing calls these three.
i32 ExtremeClamp(const AnomalyParams* params, const ExtremeRecord* record);
void ClassFill(u8* classes, const u8* mask, u32 pixels, u8 value, u32 mode, u8 limit);
void MaxImage(const i16* a, const i16* b, u16* out, u32 pixels);

#ifdef __cplusplus
}
#endif

// ===========================================================================
// Process-wide state of the preprocessing modules, one object each. They are
// zero when the library loads except for the initial values named in
// preproc_records.h. The resets bring an object back to that state; tests
// call them so that no result depends on the order in which tests run.

inline PreprocApiState g_preprocApi;
inline PipelineState g_preprocPipeline;
inline BaseRefreshState g_baseRefresh;
// The objects with non-zero initial values, as constants (the objects start
// as these at load and the resets restore them).
inline constexpr RawCalibrationState RawCalibrationStateInitial(void) {
    RawCalibrationState s{};
    s.targetMean = RAW_CAL_INITIAL_TARGET_MEAN;
    s.stateThreshold = RAW_CAL_INITIAL_STATE_THRESHOLD;
    s.acceptBand = RAW_CAL_INITIAL_ACCEPT_BAND;
    return s;
}
inline constexpr AnomalyMapState AnomalyMapStateInitial(void) {
    AnomalyMapState s{};
    s.coverThreshold = ANOMALY_INITIAL_COVER_THRESHOLD;
    s.meanCoverage = ANOMALY_INITIAL_MEAN_COVERAGE;
    return s;
}
constinit inline RawCalibrationState g_rawCalibration = RawCalibrationStateInitial();
constinit inline AnomalyMapState g_anomalyMap = AnomalyMapStateInitial();
inline MaskHistory g_maskHistory;

inline void PreprocApiStateReset(void) { memset(&g_preprocApi, 0, sizeof g_preprocApi); }
inline void PipelineStateReset(void) { memset(&g_preprocPipeline, 0, sizeof g_preprocPipeline); }
inline void BaseRefreshStateReset(void) { memset(&g_baseRefresh, 0, sizeof g_baseRefresh); }

inline void RawCalibrationStateReset(void) {
    memset(&g_rawCalibration, 0, sizeof g_rawCalibration);
    g_rawCalibration.targetMean = RAW_CAL_INITIAL_TARGET_MEAN;
    g_rawCalibration.stateThreshold = RAW_CAL_INITIAL_STATE_THRESHOLD;
    g_rawCalibration.acceptBand = RAW_CAL_INITIAL_ACCEPT_BAND;
}

inline void AnomalyMapStateReset(void) {
    memset(&g_anomalyMap, 0, sizeof g_anomalyMap);
    g_anomalyMap.coverThreshold = ANOMALY_INITIAL_COVER_THRESHOLD;
    g_anomalyMap.meanCoverage = ANOMALY_INITIAL_MEAN_COVERAGE;
}

// The mask history is shared with feature extraction; MatchStateReset clears
// it too.
inline void MaskHistoryReset(void) { memset(&g_maskHistory, 0, sizeof g_maskHistory); }

// The configuration word of the selected model, extra field included.
inline SensorConfigWord PreprocConfigWord(void) { return ScwFromModel(&g_preprocApi.model, 1); }

// Every preprocessing state object, as at library load.
inline void PreprocStateReset(void) {
    PreprocApiStateReset();
    PipelineStateReset();
    BaseRefreshStateReset();
    RawCalibrationStateReset();
    AnomalyMapStateReset();
    MaskHistoryReset();
}
