// The calibration data blob: the learned gain and the base planes with their
// CRCs, the two carried tables, the gain-learning counter, the anomaly record
// and the tail word, under a version text. The adapter stores it in its base
// file and hands it back at the next start.
//
// The blob comes from a file, so loading trusts nothing in it. A blob of
// another length, another version or with a plane whose CRC does not match is
// refused and nothing is restored. The CRCs cover only the planes: every
// other field that a later stage counts with or divides by is range-checked
// and falls back to its default (the value preprocInitCalidata gives) when it
// is out of range, so that a damaged counter can neither wrap a running mean
// nor index past a plane.
//
// The caller's buffer need not be aligned: every field goes through a byte
// copy at its offset (the format is little-endian, as the build is).
#include <cstring>

#include "algorithm/alg_glue.h"
#include "preprocess/filters.h"
#include "preprocess/preprocess_api.h"

namespace {

// Largest values of the counters outside the checksummed planes.
constexpr u64 kMaxCalState = 400;
constexpr u32 kMaxTouchFrames = 50;
constexpr u32 kMaxBrightFrames = 5;
constexpr u32 kMaxHistoryCount = MASK_HISTORY_MAPS;
constexpr u32 kMaxCoverCount = 50;
constexpr u32 kMaxBrightCount = 5;
constexpr u32 kMaxHistoryClass = 2;  // classes of the mask history: 0, 1, 2

constexpr u32 kVersionLength = sizeof(PREPROC_VERSION_TEXT) - 1;
static_assert(kVersionLength <= CALIDATA_VERSION_FIELD, "the version text fits its field");

u32 PlaneBytes() { return g_preprocApi.model.rows * g_preprocApi.model.cols * 2; }

u32 PlaneCrc(const u8* plane) { return Crc32Update(0xFFFFFFFFu, plane, static_cast<s32>(PlaneBytes())); }

void PutU64(u8* blob, u32 offset, u64 value) { std::memcpy(blob + offset, &value, sizeof value); }

u64 GetU64(const u8* blob, u32 offset) {
    u64 value;
    std::memcpy(&value, blob + offset, sizeof value);
    return value;
}

// Brings a restored anomaly record into range. A record without the marker
// or of another version carries nothing the anomaly map can read: it becomes
// the default (all zero). Otherwise each counter out of range, and each
// per-pixel field out of range, falls back to 0.
void CheckAnomalyRecord(AnomalyRecord* record) {
    if (std::memcmp(record->marker, kAnomalyRecordMarker, sizeof record->marker) != 0 ||
        record->version != ANOMALY_RECORD_VERSION) {
        std::memset(record, 0, sizeof *record);
        return;
    }
    if (record->historyCount > kMaxHistoryCount) record->historyCount = 0;
    if (record->brightFrames > kMaxBrightFrames) record->brightFrames = 0;
    if (record->touchFrames > kMaxTouchFrames) record->touchFrames = 0;
    const u32 pixels = g_preprocApi.model.rows * g_preprocApi.model.cols;
    for (u32 i = 0; i < pixels; ++i) {
        u16 word;
        std::memcpy(&word, record->data + 2 * i, sizeof word);
        u16 fixed = word;
        for (u32 map = 0; map < MASK_HISTORY_MAPS; ++map) {
            const u32 shift = ANOMALY_PACK_HISTORY_SHIFT(map);
            if (((fixed >> shift) & 3u) > kMaxHistoryClass) fixed = static_cast<u16>(fixed & ~(3u << shift));
        }
        if (((fixed >> ANOMALY_PACK_BRIGHT_SHIFT) & ANOMALY_PACK_BRIGHT_MASK) > kMaxBrightCount) {
            fixed = static_cast<u16>(fixed & ~(ANOMALY_PACK_BRIGHT_MASK << ANOMALY_PACK_BRIGHT_SHIFT));
        }
        if (((fixed >> ANOMALY_PACK_COVER_SHIFT) & ANOMALY_PACK_COVER_MASK) > kMaxCoverCount) {
            fixed = static_cast<u16>(fixed & ~(ANOMALY_PACK_COVER_MASK << ANOMALY_PACK_COVER_SHIFT));
        }
        if (fixed != word) std::memcpy(record->data + 2 * i, &fixed, sizeof fixed);
    }
}

}  // namespace

extern "C" {

const char* PreprocVersionString(void) { return PREPROC_VERSION_TEXT; }

u32 preprocGetCalidataLen(void) { return CALIDATA_SIZE; }

u32 preprocSaveCalidata(u8* buffer, u32* length) {
    if (buffer == nullptr || length == nullptr || *length < CALIDATA_SIZE) return ALG_API_BAD_ARGUMENT;
    const PreprocState& state = g_preprocApi.state;
    // Every byte the format does not write is zero, never what the buffer
    // held before (it may be a reused heap block that ends up in a file).
    ApiMemset(buffer, 0, CALIDATA_SIZE);
    const u32 planeBytes = PlaneBytes();
    ApiMemcpy(buffer + CALIDATA_OFF_GAIN, state.gainPlane, planeBytes);
    ApiMemcpy(buffer + CALIDATA_OFF_BASE, state.basePlane, planeBytes);
    PutU64(buffer, CALIDATA_OFF_GAIN_CRC, PlaneCrc(buffer + CALIDATA_OFF_GAIN));
    PutU64(buffer, CALIDATA_OFF_BASE_CRC, PlaneCrc(buffer + CALIDATA_OFF_BASE));
    ApiMemcpy(buffer + CALIDATA_OFF_TABLE_A, g_preprocApi.carriedTableA, PREPROC_CARRIED_TABLE_A_SIZE);
    ApiMemcpy(buffer + CALIDATA_OFF_TABLE_B, g_preprocApi.carriedTableB, PREPROC_CARRIED_TABLE_B_SIZE);
    PutU64(buffer, CALIDATA_OFF_CAL_STATE, state.calState);
    ApiMemcpy(buffer + CALIDATA_OFF_ANOMALY, &state.anomaly, sizeof state.anomaly);
    ApiMemcpy(buffer + CALIDATA_OFF_TAIL, &state.tailWord, sizeof state.tailWord);
    ApiMemcpy(buffer + CALIDATA_OFF_VERSION, PreprocVersionString(), kVersionLength);
    *length = CALIDATA_SIZE;
    return ALG_API_OK;
}

u32 preprocLoadCalidata(const u8* buffer, u32 length) {
    // The adapter stores exactly the blob; any other length is not one.
    if (buffer == nullptr || length != CALIDATA_SIZE) return ALG_API_BAD_ARGUMENT;
    if (std::memcmp(buffer + CALIDATA_OFF_VERSION, PreprocVersionString(), kVersionLength) != 0) {
        return ALG_API_NOT_READY;
    }
    if (GetU64(buffer, CALIDATA_OFF_GAIN_CRC) != PlaneCrc(buffer + CALIDATA_OFF_GAIN) ||
        GetU64(buffer, CALIDATA_OFF_BASE_CRC) != PlaneCrc(buffer + CALIDATA_OFF_BASE)) {
        return ALG_API_NOT_READY;
    }
    PreprocState& state = g_preprocApi.state;
    const u32 planeBytes = PlaneBytes();
    AlgMemCopy(state.gainPlane, buffer + CALIDATA_OFF_GAIN, planeBytes);
    AlgMemCopy(state.basePlane, buffer + CALIDATA_OFF_BASE, planeBytes);
    AlgMemCopy(g_preprocApi.carriedTableA, buffer + CALIDATA_OFF_TABLE_A, PREPROC_CARRIED_TABLE_A_SIZE);
    AlgMemCopy(g_preprocApi.carriedTableB, buffer + CALIDATA_OFF_TABLE_B, PREPROC_CARRIED_TABLE_B_SIZE);
    const u64 calState = GetU64(buffer, CALIDATA_OFF_CAL_STATE);
    state.calState = calState <= kMaxCalState ? static_cast<u32>(calState) : 0;
    AlgMemCopy(&state.anomaly, buffer + CALIDATA_OFF_ANOMALY, sizeof state.anomaly);
    CheckAnomalyRecord(&state.anomaly);
    AlgMemCopy(&state.tailWord, buffer + CALIDATA_OFF_TAIL, sizeof state.tailWord);
    return ALG_API_OK;
}

u32 preprocInitCalidata(void) {
    PreprocState& state = g_preprocApi.state;
    const u32 pixels = g_preprocApi.model.rows * g_preprocApi.model.cols;
    for (u32 i = 0; i < pixels; ++i) {
        state.gainPlane[i] = 8192;
        state.basePlane[i] = 0;
    }
    state.calState = 0;
    AlgMemFill(&state.anomaly, 0, sizeof state.anomaly);
    state.tailWord = 0;
    return ALG_API_OK;
}

}  // extern "C"
