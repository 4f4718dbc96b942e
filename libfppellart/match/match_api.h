// Functions of the matching side, by module, and its process-wide state.
//
// The API entry points (enrolInit ... templateCheckDuplicate) are called by
// the algorithm adapter and the test tools by their C names; every function
// here keeps C linkage. Records: match_records.h. Conventions:
// ../preprocess/README.md.
#pragma once

#include <string.h>

#include "match/match_records.h"
#include "preprocess/alg_image.h"
#include "preprocess/preprocess_api.h"
#include "preprocess/preproc_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// ===========================================================================
// Matching API. Results: ALG_API_* codes, ALG_ERR_NO_IMAGE for a failed
// extraction, or the blob reader's codes from templateUnpack.

EnrolContext* enrolInit(u32* maxSamples);
EnrolContext* enrolCreate(u32* maxSamples);
EnrolContext* enrolInitDefault(void);
// rawPixels and unused are not read.
u32 enrolAddImage(EnrolContext* context, AlgImage* image, const u8* conditionRecord,
                  const void* rawPixels, u8 unused, QualityCoverage* qc);
u32 enrolRemoveLastImage(EnrolContext* context);
// The handle stays owned by the context.
u32 enrolGetTemplate(EnrolContext* context, TemplateHandle* out);
u32 enrolDestroy(EnrolContext* context);
u32 templateGetPackedSize(TemplateHandle handle);
// out must hold templateGetPackedSize bytes.
u32 templatePack(TemplateHandle handle, u8* out);
// requested may be NULL (every caller passes NULL). On a non-zero result no
// handle is made.
u32 templateUnpack(const u8* blob, i32 length, u32* requested, TemplateHandle* out);
void templateFree(TemplateHandle handle);
u32 getAlgVersion(char* out);
// Every handle must be valid. levelWord: bits 0-3 and 8-11, each 0..2.
u32 identifyImage(AlgImage* image, const u8* conditionRecord, TemplateHandle* handles, u32 count,
                  i32* index, i32* score, QualityCoverage* qc, u32 levelWord, u8 studyLevel);
u32 templateStudy(u32* status);
u32 templateAfterStudy(TemplateHandle handle);
// unused is not read.
u32 templateCheckDuplicate(TemplateHandle stored, TemplateHandle enrolling, void* unused,
                           i32* slot);

// ===========================================================================
// Template object model.

u32 AlgTemplateCreate(AlgTemplate** cell, u32 samples, SensorConfigWord config);
u32 AlgTemplateDestroy(AlgTemplate** cell);
u32 FeatureSetRelease(FeatureSet** holder);
// Removing the base slot dissolves the base group (baseSlot -1); the slot
// also leaves the match order. 0x80000003 when there is no slot.
u32 AlgTemplateRemoveLast(AlgTemplate* tpl);
char* AlgTemplateVersionString(AlgTemplate* tpl);
void SlotCopyPoints(const FeatureSet* source, FeatureSet* dest, u32 limit, u32 clearModeFields);
void PointsPartitionByType(FeatureSet* set);
u32 TemplateCountSlots(const AlgTemplate* tpl, u32* first, u32* second);
// Nothing calls these.
char* AlgTemplateNote(AlgTemplate* tpl);
u64 AlgTemplateReservedWord(const AlgTemplate* tpl);
u32 FeatureSetMemorySize(const FeatureSet* set, u32 pointLimit);
u32 AlgTemplateMemorySize(const AlgTemplate* tpl, u32* out);
u32 RelationsKeepBaseOnly(AlgTemplate* tpl);
u32 RelationsClearNonBase(AlgTemplate* tpl);

// ===========================================================================
// Template blob.

// end may be NULL; buffer must hold TemplateBlobSize bytes.
u32 TemplateBlobWrite(u8** end, u8* buffer, u32* payloadLength, const AlgTemplate* tpl);
u32 TemplateBlobSize(const AlgTemplate* tpl);
// requested may be NULL. On success the cursor moves behind the payload.
u32 TemplateBlobRead(const u8** cursor, u32* remaining, AlgTemplate** out, const u32* requested);
u8* TemplateBlobPutItem(u8* position, u8 tag, const u8* bytes, u32 length);
u8* TemplateBlobPutImageBlock(u8* position, u8 tag, const ImageBuffer* image);
u8* TemplateBlobPutFeatureSet(u8* position, const FeatureSet* set, u32 sensorType);
u8* TemplateBlobPutRelation(u8* position, const SlotRelation* relation, u32 index);
u32 TemplateBlobGetU32(const u8** cursor, u32* remaining);
// The item length, or TEMPLATE_BLOB_CORRUPT when it exceeds the remaining
// bytes; copies only when 0 < length <= maximum.
u32 TemplateBlobGetItem(const u8** cursor, u32* remaining, u8* dest, u32 maximum);
u32 TemplateBlobSkipItem(const u8** cursor, u32* remaining);
u32 TemplateBlobGetImageBlock(const u8** cursor, u32* remaining, ImageBuffer* image);
void TemplateBlobCrcTableInit(u32* table);
u32 TemplateGetTypeLimits(const u32* requested, const AlgTemplate* tpl, u32* capacity,
                          u32* enrolPoints, u32* probePoints);
u32 TemplateFitLimits(const u32* requested, AlgTemplate* tpl);
// Nothing calls these.
u32 TemplateBlobCrc32(const u8* bytes, const u32* table, u32 length);
u32 TemplateVersionMajorOk(u32 version);
u32 AlgVersionNumber(void);

// ===========================================================================
// Enrolment merge.

// unused is not read. The sample stays the caller's.
u32 EnrolAddFeatureSet(u32* result, FeatureSet* sample, AlgTemplate* tpl, void* unused);
void SlotCopyFeatureSet(const FeatureSet* sample, FeatureSet* slot, u32 pointLimit);
void EnrolRelateNewSlot(AlgTemplate* tpl, i32 newSlot, EnrolRelateRecord* record);
// Nothing calls these. (The linked-sample variant and the tip decision and
// session step are not built: nothing reaches them.)
u32 EnrolResetSlotStates(AlgTemplate* tpl);
u32 EnrolTipInit(EnrolTipRecord* record, u32 c1, u32 c2, u32 c3, u32 c4, u32 c5, u32 c6, u32 c7,
                 u32 c8);
u32 EnrolTipInitForType(EnrolTipRecord* record, SensorConfigWord config, const u32* first,
                        const u32* second, const u32* third);

// ===========================================================================
// Template update after identification.

// status: (status, slot or -1), may be NULL. Returns 0.
u32 StudyUpdateTemplate(AlgTemplate* tpl, FeatureSet* probe, MatchResult* result, u32* status,
                        u32 studyLevel);
void StudyLevelFlags(u32 studyLevel, u32* first, u32* second);
i32 StudyUpdateWithProbe(AlgTemplate* tpl, FeatureSet* probe, MatchResult* result, u32* status,
                         u32 flagB);
i32 StudyPickSlotToReplace(const FeatureSet* probe, AlgTemplate* tpl, u32 mode,
                           const TransformQ8* probeToBase);
void StudyBestOverlapSlot(AlgTemplate* tpl, const FeatureSet* probe,
                          const TransformQ8* probeToBase, i32* slot, u32* percent);
i32 StudyReplaceSlot(const FeatureSet* probe, AlgTemplate* tpl, i32 slot);
// 1, or -1 for a NULL set.
i32 StudyCopyProbe(AlgTemplate* tpl, const FeatureSet* probe, FeatureSet* dest);
void StudyApplyMatchRelations(AlgTemplate* tpl, const MatchResult* result);
// The ring index used, or -1.
i32 StudyCandidateRingPut(FeatureSet* probe, AlgTemplate* tpl, FeatureSet** entries, i32* ages,
                          u32 n);
// Nothing calls it.
i32 StudyPickSlotOrKeep(const FeatureSet* probe, AlgTemplate* tpl, i32 slot, u32 mode,
                        const TransformQ8* probeToBase);

// ===========================================================================
// Slot geometry, groups and small-sensor update. probeList: 50 relations of
// a probe that is not a slot (node setCount), or NULL.

// -1 when i = j or either is negative (nothing done), else 1. Mode 0 reads
// j to i, mode 1 writes it.
i32 RelationGet(FeatureSet** slots, SlotRelation* relations, SlotRelation* probeList, u32 nodes,
                i32 i, i32 j, u32 mode, TransformQ8* transform, i32* flag);
void RelationsSetForSlot(AlgTemplate* tpl, i32 slot, const TransformQ8* slotToBase);
u32 MaskBitCount(const ImageBuffer* mask);
u32 ProbeUniqueArea(AlgTemplate* tpl, const FeatureSet* probe, const TransformQ8* probeToBase,
                    i32 leaveOut);
u32 StudyComputeUniqueAreas(AlgTemplate* tpl);
u32 StudyRefreshUniqueAreas(AlgTemplate* tpl);
// corners: the four image corners; mapped: five points (the first repeated).
u32 TransformedRectInside(const Point32* corners, const TransformQ8* transform, u32 cols,
                          u32 rows, Point32* mapped);
u32 PointInQuad(const Point32* corners, const Point32* edges, Point32 point);
// corners/edges: one quadrilateral per listed node; index: the list order
// (the first one hit moves to the front).
u32 MaskCoveredPercent(const FeatureSet* set, u32 halfRes, u32 cols, u32 rows,
                       const Point32 (*corners)[5], const Point32 (*edges)[4], i32* index,
                       u32 count);
void StudyRefineRelation(AlgTemplate* tpl, FeatureSet* node, const OverlapVerifyParams* verify,
                         SlotRelation* probeList, u32 mode);
void SlotGroupsBuild(AlgTemplate* tpl, i32* group, i32* parent);
u32 SlotGroupsSelectBase(AlgTemplate* tpl);
void TemplateRelationKeepFlags(AlgTemplate* tpl, u8* keep);
u32 RelationsCompleteChains(AlgTemplate* tpl, SlotRelation* probeList);
i32 StudyUpdateSmallSensor(AlgTemplate* tpl, FeatureSet* probe, MatchResult* result, u32* status,
                           u32 flagB);

// ===========================================================================
// Feature set and match records: the keypoint parameter block, the
// per-sensor-type match parameters and the starting state of a match result.

// Every word of the block: the type's table values and the given limit,
// quality and coverage.
void KeypointParamsInit(KeypointParams* params, u32 sensorType, u32 maxPoints, u32 quality, u32 coverage);
// Every word: the type's table values, areaScale from cols x rows,
// matchAllSlots 1; the offsets, study flags, onlySlot, probeTag,
// identifyMode and levelWord 0 (the match driver sets them).
void MatchParamsInit(MatchParams* params, u32 sensorType, u32 cols, u32 rows);
// Cleared, matchedSlot -1, bestTransform and baseTransform the identity.
void MatchResultInit(MatchResult* result);

// ===========================================================================
// Feature extraction.

// statistics and conditionRecord may be NULL. Returns 0; ALG_ERR_NULL,
// ALG_ERR_ELEMENT_SIZE (not an 8-bit image of at most 19600 pixels) or
// ALG_ERR_NO_MEMORY when it cannot extract (a set it made is then released).
u32 ExtractFeatures(FeatureSet** cell, const ImageBuffer* image, u32 quality, u32 coverage,
                    u32 mode, const AlgTemplate* tpl, u32** statistics, const u8* conditionRecord);
u32 ExtractFeaturesEntry(FeatureSet** cell, const ImageBuffer* image, u32 quality, u32 coverage,
                         u32 mode, const AlgTemplate* tpl, u32** statistics,
                         const u8* conditionRecord);
// One output byte per point.
void PointLocalFeatures(const FeaturePoint* points, i32 count, const ImageBuffer* image,
                        const ImageBuffer* mask, u8* out);
// Nothing calls it.
void WindowCoherence(const ImageBuffer* gx, const ImageBuffer* gy, const ImageBuffer* magnitude,
                     const ImageBuffer* mask, i32 x1, i32 x2, i32 y1, i32 y2, u32 mode, u32* out1,
                     u32* out2);
// percents: three words (0, 255 and 128 pixels).
void BoxDensity(const i8* map, u32 rows, u32 cols, u32 radius, u8* out, u32* percents);
void PointQualityMap(FeatureSet* set, const u8* in, u8* out);
void PointsUnpackFields(FeaturePoint* point, u32 mode);
void PointsPackFields(FeaturePoint* point);
u32 FeatureQualityWords(const u32* statistics);
ImageBuffer* RidgeEnhance(const ImageBuffer* image);
// tagMap: imageWidth x imageHeight; mask: rows of maskWidth. coherence (may
// be NULL) holds one byte per point and moves with the points.
void PointsDropNearHoles(FeaturePoint* points, const u8* tagMap, u8* mask, i32* count,
                         u32 imageWidth, u32 maskWidth, u32 imageHeight, u32 radius, u32 clear,
                         u8* coherence);

// ===========================================================================
// Condition map and mask history (the condition step of extraction).

// tagWord in/out: level B is raised and re-encoded. Writes the set's
// conditionMap and its header, and updates the mask history.
void FeatureConditionStep(const ConditionStepInput* in, FeatureSet* set, u32* tagWord);
void MaskRegionCleanup(u8* image, u32 rows, u32 cols, u32 classValue, u8* classOut,
                       u32 historyCount);

// ===========================================================================
// Keypoint detection and descriptors.

void KeypointDetect(const ImageBuffer* ridge, const ImageBuffer* smoothed, FeaturePoint* points,
                    i32* count, const KeypointParams* params);
// magnitude: u32 image, angle: i16 image, both of the smoothed image's size.
void KeypointOrientation(const u8* pixel, const KeypointSample* sample, u32* count,
                         const ImageBuffer* magnitude, const ImageBuffer* angle, u32 capacity,
                         u32 sensorType);
// Returns the largest smoothed bin value.
u32 OrientationHistogram(i32 column, i32 row, u32 sigma, const i16* angle, u32 width, u32 height,
                         const u32* magnitude, u32* bins, u32* peakBin, u32 axial);
void GaussWeightTable(u32* table, u32 n, u32 k);
void SortPairsByKey(ScoreIndex* pairs, u32 n);
// hadamard: the 128 x 128 table.
void KeypointDescriptors(FeaturePoint* point, i32 column, i32 row, u32 sigma,
                         const ImageBuffer* angle, const ImageBuffer* magnitude,
                         const i16* hadamard, const KeypointParams* params);
void PointDescriptor(FeaturePoint* point, const i16* hadamard, const u32* vector, u32 n,
                     const DescriptorParams* params);
// s: the square-rooted vector as signed 16-bit values.
void DescriptorProjectBits(FeaturePoint* point, const i16* s, const i16* hadamard);
void DescriptorSignBits(FeaturePoint* point, const i16* s, const i16* hadamard);
// ORs count bits into words (which the earlier builder cleared).
void DescriptorProfileBits(u32* words, const i16* s, u32 n, u32 count, u32 stride);
u32 DescriptorTextureCheck(const u32* vector, u32 n, u32 nearBorder, u32 sensorType);

// ===========================================================================
// One-bit images, block masks and mosaic canvas.

u32 HistogramPercentileThreshold(u32 pixels, const u8* data, const u8* mask, i32 polarity);
// *output is made when NULL.
u32 BinarizeToBits(const ImageBuffer* source, const ImageBuffer* mask, ImageBuffer** output,
                   u32 useHistogram, i32 polarity);
// ridge may be NULL. 0, ALG_ERR_NULL (missing or mismatched image) or
// ALG_ERR_NO_MEMORY (a bitmap could not be made).
u32 MakeBitmapsFull(u32 halfRes, const ImageBuffer* smoothed, const ImageBuffer* ridge,
                    const ImageBuffer* mask, FeatureSet* set);
ImageBuffer* PadWidthTo8(const ImageBuffer* image, u32 widen);
ImageBuffer* ImageDupBorderRows(const ImageBuffer* image);
void PackBitArray(const u8* in, u8* out, u32 n);
void PackBytesToBits(const ImageBuffer* bytes, ImageBuffer** output);
ImageBuffer* UnpackBitsToBytes(const ImageBuffer* bits);
void BlockMaskBitmap(const ImageBuffer* mask, u8* blockMask);
ImageBuffer* BlockMaskExpand(const u8* blockMask, u32 halfRes, u32 rows, u32 cols);
// Nothing calls these three.
u32 NonZeroCount(const ImageBuffer* image);
u32 BitmapPopcount(const ImageBuffer* image);
void MaskedHistogramEqualise(const ImageBuffer* image, ImageBuffer* output,
                             const ImageBuffer* mask);
// The mosaic canvas (CanvasPlace, MosaicStitch8, CanvasCreate, CanvasFree,
// MosaicInit, MosaicAddSample, TemplateMosaicArea) is not built: nothing in
// the system reaches it (README.md).

// ===========================================================================
// Overlap verification.

// 1, or 0 when the box is empty. warpedMask may be NULL.
u32 WarpMasksToBox(const ImageBuffer* a, const ImageBuffer* aMask, const TransformQ8* transform,
                   ImageBuffer** warped, ImageBuffer** warpedMask, OverlapBox* box);
// counts: four words; area may be NULL.
void BinaryMapAgreement(u32 bWidth, u32 bHeight, const u8* b, u32 boxWidth, u32 boxHeight,
                        const u8* warped, const u8* bMask, const u8* warpedMask, i32 y0, i32 x0,
                        u32* counts, u32* total, u32* area);
void MaskErodeSquare(const u8* source, u8* dest, u32 size, u32 iterations, u32 rows, u32 cols);
void MaskDilateSquare(const u8* source, u8* dest, u32 size, u32 iterations, u32 rows, u32 cols);
void MorphologyDispatch(const u8* source, u8* dest, u32 mode, u32 size, u32 iterations, u32 rows,
                        u32 cols);
// 1, or 0 when A does not overlap B. overlap and zero may be NULL.
u32 BitmapAgreementScore(AgreementContext* context, u32 ruleFlag, i32* score, i32* overlap,
                         i32* zero, u32* area);
// 0 no overlap, 128 undecided, else the score. Outputs and extra may be NULL;
// zero is in/out.
i32 OverlapVerify(const FeatureSet* a, const FeatureSet* b, const TransformQ8* transform,
                  const OverlapVerifyParams* params, i32* score1, i32* score2, i32* zero,
                  i32* overlap, i32 support, u32* area, OverlapClassRecord* extra);
u32 OverlapAgreement(AgreementContext* context, MatchStats* stats);
u32 OverlapStatistics(const FeatureSet* a, const FeatureSet* b, const TransformQ8* transform,
                      u32 halfRes, u32 margin, MatchStats* stats);
void MaskOverlapUnderTransform(const FeatureSet* a, const FeatureSet* b,
                               const TransformQ8* transform, u32 halfRes, u32* fraction,
                               u32* count);

// ===========================================================================
// Transform refinement and coverage spans.

// Roles, as in RefineContext: the moving set's coordinates are carried by
// the transform into the fixed set's frame (in the match driver the probe
// moves and the slot is fixed).

// map: a u16 image (element size 2); each pixel within radius of a point
// holds its index (65535 none; later points overwrite earlier ones).
void PointIndexMap(ImageBuffer* map, const FeaturePoint* points, i32 count, i32 radius);
// Carries each point through the inverse of transform into the map's frame
// and pairs it with the index the map holds there: pairs[k] = (map index as
// stored, point index as probe). pairs holds count entries; inside counts the
// points that land in the map.
void PointsThroughTransform(const FeaturePoint* points, const TransformQ8* transform, i32 count,
                            u32 mapWidth, u32 mapHeight, const u16* map, PointPair* pairs,
                            i32* inside, i32* pairCount);
// Least-squares similarity (rotation, scale, shift) from the pairs that in
// (moving to fixed) implies between the fixed set's points and the moving
// set's index maps (dark and bright points apart); out is moving to fixed,
// in itself when fewer than 3 pairs or no spread.
void FitSimilarityTransform(const FeatureSet* fixed, const FeatureSet* moving,
                            const TransformQ8* in, TransformQ8* out, const ImageBuffer* darkMap,
                            const ImageBuffer* brightMap);
// Refits context->transform, verifies the overlap under the refit and, when
// that verifies better, writes the verify fields and the near-point
// statistics into stats and the refit into out (else out is untouched).
// verifyScore2 is OverlapVerify's second score here as everywhere.
void RefineAndVerify(const FeatureSet* fixed, RefineContext* context, TransformQ8* out,
                     MatchStats* stats, u32 sensorType);
// out: scale (Q8), rotation (degrees 0..90), skew (Q16 cosine).
void TransformToScaleAngle(const TransformQ8* transform, u32* out);
u32 VectorAngleDegrees(const TransformQ8* transform, u32* out);
void EdgeColumnRange(i32 start, i32 step, i32 n, i32 count, i32* lo, i32* hi);
// Number of pixels inside the spans.
u32 QuadRowSpans(u32 rows, u32 cols, u32 sourceHeight, u32 sourceWidth,
                 const TransformQ8* transform, RowSpans* spans);
void ClearBitsInsideSpans(ImageBuffer* bits, const RowSpans* spans);

// ===========================================================================
// Geometric transforms.

void AffineFrom3Pairs(TransformQ8* out, const Point32* source, const Point32* target);
void TransformOrthonormalise(TransformQ8* transform);
// out = a applied after b (b first), orthonormalised / raw.
void TransformCompose(const TransformQ8* a, const TransformQ8* b, TransformQ8* out);
void TransformComposeRaw(const TransformQ8* a, const TransformQ8* b, TransformQ8* out);
void TransformInvert(const TransformQ8* transform, TransformQ8* out);
void TransformPoint(const Point32* point, Point32* out, const TransformQ8* transform);
u32 TransformScaleInRange(const TransformQ8* transform, i32 hi, i32 lo);
void WarpImageBilinear(const u8* source, u8* dest, const TransformQ8* transform,
                       u32 sourceHeight, u32 sourceWidth, u32 destRows, u32 destCols, u32 margin);
// Nothing calls it.
void WarpRowSpans(i16* start, i16* end, const TransformQ8* transform, u32 height, u32 width,
                  u32 rows, u32 cols);
u32 DescriptorCorrelation(const u8* p, const u8* q, u32 n);

// ===========================================================================
// Keypoint pairing and transform hypotheses. Pair lists hold n entries of
// (stored, probe), -1 when empty; the builders return the number of pairs.
// The distance and mirror maps are 180 x 180 bytes (row = stored point);
// PairByDescriptorsB fills them (0xFF, 0) before it writes them. A set of
// more than 180 points, or with a dark count above its point count, gives
// an empty list; so do sensor types 9 and 18 (their layout is not built).

u32 DescriptorHamming(const u32* p, const u32* q, u32 n);
// points: the points the table's indices name (spatial thinning).
void SelectBestPairs(const FeaturePoint* points, const BestTwo* table, i32 rowCount, i32 n,
                     const PairParams* params, PointPair* pairs);
void PairSelectTop(const FeaturePoint* points, const BestTwo* table, i32 count,
                   const PairParams* params, PointPair* pairs);
void PairDistanceRows(const FeaturePoint* stored, const FeaturePoint* probe,
                      const PairDistanceBlock* block, BestTwo* table, u8* distanceMap,
                      u8* mirrorMap);
void GridBestTwo(const u8* distanceMap, i32 rowFirst, i32 rowEnd, i32 columnFirst, i32 columnEnd,
                 BestTwo* perColumn);
i32 PairByDescriptorsA(const FeatureSet* stored, const FeatureSet* probe, PointPair* pairs);
// second may be NULL.
i32 PairByDescriptorsB(const FeatureSet* stored, const FeatureSet* probe, PointPair* second,
                       PointPair* pairs, const PairParams* params, u32 sensorType,
                       u8* distanceMap, u8* mirrorMap);
i32 PairByDistanceMap(const FeatureSet* stored, const FeatureSet* probe, PointPair* pairs,
                      const PairParams* params, const u8* distanceMap);
i32 PairByTransformA(const FeatureSet* stored, const FeatureSet* probe, PointPair* pairs,
                     const TransformQ8* transform, const PairParams* params, u32 sensorType,
                     const u8* distanceMap);
void PairByZones(const FeatureSet* stored, const FeatureSet* probe, PointPair* top,
                 PointPair* bottom, const PairParams* params, u32 sensorType,
                 const u8* distanceMap, const u8* mirrorMap);
i32 PairByTransformC(const FeatureSet* stored, const FeatureSet* probe, PointPair* pairs,
                     const TransformQ8* transform, const PairParams* params, u32 sensorType);
// a, b: Q8 points of the pairs; flags: inlier flag per pair (42 bytes).
// Return the inlier count of the best hypothesis (transform all zero when none).
i32 TripletMatchA(const Point32* a, const Point32* b, i32 n, TransformQ8* transform, u8* flags,
                  i32* score);
i32 TripletMatchB(const Point32* a, const Point32* b, const i32* anglesB, const i32* anglesA,
                  i32 n, TransformQ8* transform, u8* flags, i32* score, i32 minInliers,
                  u32 axial);
void RefitTransformLeastSquares(const Point32* a, const Point32* b, u8* flags, i32 n, i32 score,
                                TransformQ8* transform);
// The probe's points are carried by transform into the stored set's frame
// (transform: probe to stored). block: eleven words (NS_*); used: per stored
// point (read and marked only by the type 9/18 walk, which is not built;
// may be NULL).
void PairsUnderTransform(const FeatureSet* stored, const FeatureSet* probe,
                         const TransformQ8* transform, i32 pairCount, i32* block, u8* used,
                         u32 sensorType);

// ===========================================================================
// Slot transform estimation. A slot number at or above the template's
// capacity addresses ring entry (slot - capacity).

void SlotTransformByDescriptors(AlgTemplate* tpl, FeatureSet* probe, u8* distanceMap,
                                u8* mirrorMap, MatchParams* params,
                                const OverlapVerifyParams* verify, i32 slot,
                                TransformQ8* transform, MatchStats* stats);
void SlotTransformGuided(AlgTemplate* tpl, FeatureSet* probe, u8* distanceMap, u8* mirrorMap,
                         MatchParams* params, const OverlapVerifyParams* verify, i32 slot,
                         TransformQ8* transform, MatchStats* stats);
// The consistent pair count (0 when not more than minPairs usable pairs).
i32 PairConsensus(AlgTemplate* tpl, FeatureSet* probe, i32 slot, i32 n, i32 minPairs,
                  i32 minInliers, PointPair* pairs, TransformQ8* transform);
// Non-zero rejects the slot.
u32 MatchVerifySlot(FeatureSet* probe, MatchStats* stats, u32 sensorType,
                    const TransformQ8* transform, const ConditionLevels* levels, i32 comb,
                    u32* suspicious, u32* updateFlag);
void TransformToBase(FeatureSet** slots, const SlotRelation* relations,
                     const TransformQ8* transform, i32 slot, i32 base, TransformQ8* out);
// 0, or ALG_ERR_NO_POINTS.
u32 MatchProbeToRing(i32* io, FeatureSet* probe, AlgTemplate* tpl, MatchParams* params,
                     u8* distanceMap, u8* mirrorMap);
// Nothing calls these two. size: width, height.
void MatchStatsClear(MatchStats* stats);
u32 MaskAngleCheck(const TransformQ8* transform, const u32* size, i32 level);

// ===========================================================================
// Template match driver.

// io: control word in, score out. out may be NULL.
u32 MatchTemplate(i32* io, FeatureSet* probe, AlgTemplate* tpl, u32 levelWord, u32 studyLevel,
                  MatchResult* result, MatchOut* out);
u32 MatchSetupParams(AlgTemplate* tpl, MatchParams* params, u32 levelWord, u32 studyLevel);
u32 MatchFeatureSet(i32* io, FeatureSet* probe, AlgTemplate* tpl, MatchParams* params,
                    MatchResult* result, MatchOut* out);
u32 FeatureSetCompatible(const FeatureSet* probe, const AlgTemplate* tpl);
void TemplateSortSlotsA(AlgTemplate* tpl);
void TemplateSortSlotsB(AlgTemplate* tpl);
// Nothing calls it.
u32 MatchAndStudy(i32* io, FeatureSet* probe, AlgTemplate* tpl, u64 ignoredA, u64 ignoredB,
                  u32 studyLevel, i32* slotOut);

// ===========================================================================
// Learning guard and study hooks (steps of MatchFeatureSet after its slot
// loop, with matchAllSlots set).

// Point filter and update veto (may clear result->updateFlag; in one case
// also the match and the score).
void MatchLearningGuard(MatchGuardInput* in);
// Candidate ring insert and control-word merge.
void MatchStudyHooks(MatchGuardInput* in);
// out is not written. 0, or the MatchSetupParams code.
u32 StudyRematchCandidates(AlgTemplate* tpl, i32 slot, u32 levelWord, void* out, u32* status);

// ===========================================================================
// Probe point confirmation. marks: one per probe point, set to 1, never
// cleared.

void MaskOverlapCheck(const FeatureSet* stored, const FeatureSet* probe,
                      const MaskOverlapContext* context, u32* marks);
void PointConfirm(const PointConfirmGroup* group, const u8* coherence,
                  const TransformQ8* transform, u32* marks, u32 halfRes,
                  const PointConfirmConfig* config);
u32 IntegralBoxSum(const u16* integral, i32 x, i32 y, i32 height, i32 width, u32* area);

// ===========================================================================
// Decision rules, veto trees, slot filters and verification rules. Flags
// are the caller's cells: updateFlag 0, 1 or 2 (learn with priority),
// matchFlag 0/1, nearMiss 0/1 (may be NULL).

void MatchRuleBase(const MatchStats* stats, i32 quality, i32 coverage, i32 offset, i32 offset2,
                   u32 sensorType, u32 typeGroupA, u32 mode, u32* updateFlag, u32* matchFlag,
                   u32* nearMiss);
void MatchRuleBaseT7(const MatchStats* stats, i32 quality, i32 coverage, i32 offset, i32 offset2,
                     u32 sensorType, u32 typeGroupA, u32* updateFlag, u32* matchFlag,
                     u32* nearMiss);
void MatchRuleSmall(const MatchStats* stats, i32 quality, i32 coverage, i32 offset, i32 offset2,
                    u32 sensorType, u32* updateFlag, u32* matchFlag);
void MatchRuleSecondChance(const MatchStats* stats, i32 offset, i32 offset2, u32 sensorType,
                           u32 typeGroupA, u32* updateFlag, u32* candidate);
void MatchApplyRules(const MatchStats* stats, i32 quality, i32 coverage, MatchParams* params,
                     u32* updateFlag, u32* matchFlag);
void UpdateVetoTree(const MatchStats* stats, const MatchParams* params, u32* updateFlag,
                    u32* matchFlag);
void MatchVetoTree(const MatchStats* stats, const MatchParams* params, u32* updateFlag,
                   u32* matchFlag);
void VetoTreeT7(const MatchStats* stats, const MatchParams* params, u32* updateFlag,
                u32* matchFlag);

u32 TransformNearIdentity(const TransformQ8* transform, u32 set);
u32 TransformNearIdentityByLevel(const TransformQ8* transform, u32 level, u32 sensorType);
// classCounts: d1, d2, d3 of the overlap class record. Non-zero skips the slot.
// Its rules read agreeAll and agreeSecond: the caller runs OverlapStatistics
// on the slot before it (a record without them reads as no agreement).
// Type 23, whose rules are not built, is always skipped.
u32 SlotPreFilter(const FeatureSet* probe, const MatchStats* stats, u32 sensorType,
                  const TransformQ8* transform, i32 levelB, i32 state, i32 conditionLevel,
                  const u32* classCounts);
void MatchRuleConditionLevel(const MatchStats* stats, i32 quality, i32 denseArea, i32 levelB,
                             i32 state, i32 ratio, u32* matchFlag, u32* updateFlag,
                             u32 sensorType);
// 1: both flags cleared and the slot given up.
u32 MatchRejectSmallTypes(const MatchStats* stats, i32 slotQuality, u32 slotState,
                          i32 probeQuality, i32 denseArea, u32* matchFlag, u32* updateFlag,
                          u32 sensorType);
// One polarity partition: coherence, matched and kept are indexed like the
// partition's probe points; the counter (in/out) counts the matched ones.
// mode: 0 the dark partition, 1 the rest. classMap: the probe's condition
// classes (0 none, 1 dark region, 2 bright region, the first six bytes a
// header) or NULL; selector: 1 when it is at half resolution. The class map
// and the mode are read by the rules of the small sensors (type 17, which
// types 10, 24, 25, 26 are mapped to). Partitions of more than 180 points
// are refused (nothing marked).
void MarkMatchedPoints(const MarkPointsContext* context, const u8* coherence,
                       const TransformQ8* transform, u32 sensorType, u32 mode, u32 selector,
                       const u8* classMap, u32* matched, u32* kept, i32* counter);
// 0..100, 0 for none.
i32 MatchFallbackScore(const MatchStats* stats, u32 sensorType, u32 typeGroupB);

// 1: reject (suspicious incremented); 0: the slot survives.
u32 VerifyRulesLarge(const FeatureSet* probe, const MatchStats* stats, u32 sensorType,
                     const TransformQ8* transform, const ConditionLevels* levels, i32 comb,
                     u32* suspicious, u32* updateFlag);
u32 VerifyRulesSmall(u32 width, u32 height, i32 quality, const MatchStats* stats,
                     u32 sensorType, const TransformQ8* transform, const ConditionLevels* levels,
                     i32 comb, u32* suspicious, u32* updateFlag);
// The two rules on a measured overlap: area is the number of frame pixels
// that the probe frame covers under the transform (QuadRowSpans), ovl the
// larger of that and the same under its inverse. VerifyRulesLarge and
// VerifyRulesSmall measure it and call these.
u32 VerifyRulesLargeOnArea(const FeatureSet* probe, const MatchStats* stats, u32 sensorType,
                           const TransformQ8* transform, const ConditionLevels* levels, i32 comb,
                           u32 area, u32* suspicious, u32* updateFlag);
u32 VerifyRulesSmallOnOverlap(u32 width, u32 height, i32 quality, const MatchStats* stats,
                              u32 sensorType, const ConditionLevels* levels, i32 comb, u32 ovl,
                              u32* suspicious, u32* updateFlag);

// ===========================================================================
// Rule tables and their evaluator (match_rule_eval.cpp, match_rule_tables.cpp).

// 1 when the row applies to sensorType and every term holds on env.
u32 RuleRowHolds(const RuleRow* row, const RuleEnv* env, u32 sensorType);
// Index of the first row of rows [first, end) of table that holds, or -1.
i32 RuleTableFirst(const RuleTable* table, u32 first, u32 end, const RuleEnv* env,
                   u32 sensorType);
// The same over the whole table.
i32 RuleTableAny(const RuleTable* table, const RuleEnv* env, u32 sensorType);
// 1 when some row of table holds.
u32 RuleTableHolds(const RuleTable* table, const RuleEnv* env, u32 sensorType);
// The recorded statistics (RF_CPR .. RF_ROT) into env, every other value 0.
void RuleEnvFromStats(RuleEnv* env, const MatchStats* stats);
// The table of that name, or NULL. Every rule table is listed.
const RuleTable* RuleTableFind(const char* name);
u32 RuleTableCount(void);
const RuleTable* RuleTableAt(u32 index);

// MatchRuleBase and its twin (and their tables).
extern const i32 kMatchBaseT0[8];
extern const i32 kMatchBaseT1[8];
extern const i32 kMatchBaseT2[8];
extern const i32 kMatchBaseT2Type12[8];
extern const i32 kMatchSmallTA[22];
extern const i32 kMatchSmallTB[22];
// Second chance: [typeGroupA] rows M, V (V for consistentPairs >= 5 with
// typeGroupA 0), V for consistentPairs <= 4 (typeGroupA 0 only), P.
extern const i32 kSecondChanceM[2][10];
extern const i32 kSecondChanceV[2][10];
extern const i32 kSecondChanceVFew[10];
extern const i32 kSecondChanceP[2][10];

// Veto trees.
extern const RuleTable kRtUpdateShared;      // U1-U13
extern const RuleTable kRtUpdateGroupA0;     // U14-U21, typeGroupA 0
extern const RuleTable kRtUpdateGroupA1;     // U14-U18, typeGroupA 1
extern const RuleTable kRtUpdateSmallOpen;   // the small set's second step
extern const RuleTable kRtUpdateSmallX;      // X1-X94
extern const RuleTable kRtUpdateSmallU6a;    // U6a (type 10)
extern const RuleTable kRtUpdateSmallZ;      // Z1-Z14
extern const RuleTable kRtUpdateSmallP;      // Z15-Z17, P1-P49, F1-F4, F5
extern const RuleTable kRtMatchBlock1;       // M1.1, M1.3, M1.4
extern const RuleTable kRtMatchBlock1M12;    // M1.2
extern const RuleTable kRtMatchBlock2;
extern const RuleTable kRtMatchBlock3;       // with M3.5a-e for type 10
extern const RuleTable kRtMatchBlock4;
extern const RuleTable kRtMatchBlock5;
extern const RuleTable kRtMatchBlock6;
extern const RuleTable kRtMatchSmallList;
extern const RuleTable kRtMatchSmallTail;    // overlapArea <= 34 or pairPercent <= 7
extern const RuleTable kRtMatchTail100;
extern const RuleTable kRtMatchTail115;
extern const RuleTable kRtMatchTail130;
extern const RuleTable kRtT7Block3;          // S3.1-S3.9
extern const RuleTable kRtT7Groups;          // groups (i) to (v)
extern const RuleTable kRtT7Group6;          // group (vi)
extern const RuleTable kRtT7Type7;           // S7.1-S7.37

// Slot filters and post-decision rules.
extern const RuleTable kRtPreFilterABase;
extern const RuleTable kRtPreFilterATail;
extern const RuleTable kRtPreFilterB;
extern const RuleTable kRtPreFilterStage1;
extern const RuleTable kRtPreFilterStage2;
extern const RuleTable kRtCondLevelT24;
extern const RuleTable kRtCondLevelGate4;
extern const RuleTable kRtCondLevelClear4;
extern const RuleTable kRtCondLevelUpdate5;
extern const RuleTable kRtCondLevelWhen6;
extern const RuleTable kRtCondLevelMatch6;
extern const RuleTable kRtCondLevelK;
extern const RuleTable kRtRejectSmall;       // R1-R49
extern const RuleTable kRtFallbackSmallZero;
extern const RuleTable kRtFallbackSmall;
extern const RuleTable kRtFallbackLarge;
extern const RuleTable kRtFallbackGroupB;
// Element tolerances of TransformNearIdentity, sets 0..5, and of
// TransformNearIdentityByLevel (sets A and B, and the sets of levels 4, 5).
extern const TransformQ8 kNearIdentitySets[6];
extern const TransformQ8 kNearLevelA;
extern const TransformQ8 kNearLevelB;
extern const TransformQ8 kNearLevel4;
extern const TransformQ8 kNearLevel5;

// MarkMatchedPoints, small sensors: the coherence a point needs to be
// counted without a stored point at its place.
extern const u8 kMarkSmallCoherence;

// Verification rules.
extern const RuleTable kRtVerifyLargeLevel;
extern const RuleTable kRtVerifyLargeTolerance;
extern const RuleTable kRtVerifyLargeBands;
extern const RuleTable kRtVerifyLargeLate;
extern const RuleTable kRtVerifyLargeTriggers;
extern const RuleTable kRtVerifySmallFirst;
extern const RuleTable kRtVerifySmallList;
extern const RuleTable kRtVerifySmallFinal;
extern const RuleTable kRtVerifySmallUpdate;
// VerifyRulesSmall's reading of its rows by level: [0] levels 0-1, [1] 2,
// [2] 3, [3] 4, [4] 5 and above; a high condition state reads at
// kVerifySmallHighState on top.
extern const VerifyLevelShift kVerifySmallLevels[5];
extern const VerifyLevelShift kVerifySmallHighState;

#ifdef __cplusplus
}
#endif

// ===========================================================================
// Process-wide state of the matching modules, one object each, zero when the
// library loads. The mask history lives with the preprocessing state
// (g_maskHistory) because it travels in the calibration data.

inline MatchApiState g_matchApi;
inline ConditionStepState g_conditionStep;
inline KeypointScratch g_keypointScratch;
inline MatchDriverState g_matchDriver;

// Releases the kept probe (FeatureSetRelease) and forgets the last match.
inline void MatchApiStateReset(void) {
    if (g_matchApi.probe != nullptr) FeatureSetRelease(&g_matchApi.probe);
    memset(&g_matchApi, 0, sizeof g_matchApi);
}
inline void ConditionStepStateReset(void) { memset(&g_conditionStep, 0, sizeof g_conditionStep); }
inline void KeypointScratchReset(void) { memset(&g_keypointScratch, 0, sizeof g_keypointScratch); }
inline void MatchDriverStateReset(void) { memset(&g_matchDriver, 0, sizeof g_matchDriver); }

// Every matching state object, and the mask history, as at library load.
inline void MatchStateReset(void) {
    MatchApiStateReset();
    ConditionStepStateReset();
    KeypointScratchReset();
    MatchDriverStateReset();
    MaskHistoryReset();
}
