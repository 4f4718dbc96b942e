// The algorithm configuration: the per-sensor-type table and the
// configuration in force.
//
// The table is keyed by the preprocessing model's sensor type code, which the
// chip's type selects (a chip's type is the model index). The chips of this
// system reach the codes 0 (VYX4101, VYX4102), 2 (VYX4105), 7 (VYX4103), 10
// (VYX4104) and 24 (VYX4301); every one but 2 has a row. No settings are
// known for VYX4105: rather than run it with zero thresholds (every sample
// accepted, no enrolment ever complete), it is refused.
#include <string.h>

#include "algorithm/alg_internal.h"
#include "common/wq_log.h"
#include "preprocess/preprocess_api.h"

namespace {

constexpr u32 kMaxChipType = 13;

struct TipCodes {
    u32 code[ALG_TIP_CODES];
};
// Four tips in turn, or six for the narrow sensor.
constexpr TipCodes kFourTips = {{107, 108, 109, 110, 107, 108, 109, 110, 107, 108, 109, 110}};
constexpr TipCodes kSixTips = {{110, 107, 108, 109, 110, 108, 110, 107, 108, 109, 110, 108}};

// Every row: no liveness, study on, Center 4, TopEdge 8, the other edges 0,
// quality at least 25, coverage at least 65.
constexpr AlgSettings Settings(u32 maxTmp, u64 generalSamples, u32 maxOverlay, u32 maxPreoverlay, u32 maxTip,
                               u32 tipStart, u32 tipEnd, u32 tipStep, const TipCodes& tips) {
    AlgSettings s{};
    s.isEnableliveness = 0;
    s.isEnableStudy = 1;
    s.MaxTmp = maxTmp;
    s.GeneralSamples = generalSamples;
    s.Center = 4;
    s.TopEdge = 8;
    s.minImageQuality = 25;
    s.minImageCoverage = 65;
    s.maxOverlayRatio = maxOverlay;
    s.maxPreoverlayRatio = maxPreoverlay;
    s.maxTip = maxTip;
    s.tipStart = tipStart;
    s.tipEnd = tipEnd;
    s.tipStep = tipStep;
    for (u32 i = 0; i < ALG_TIP_CODES; ++i) s.tipCodes[i] = tips.code[i];
    return s;
}

constexpr AlgConfigRow Row(u8 sensorType, u8 series, const AlgSettings& settings) {
    AlgConfigRow r{};
    r.sensorType = sensorType;
    r.series = series;
    r.settings = settings;
    return r;
}

// The first row whose type matches is taken; the zero rows behind the
// filled ones (type 0) are never reached.
constexpr AlgConfigRow kRows[ALG_CONFIG_ROWS] = {
    Row(0, 1, Settings(40, 12, 100, 100, 0, 0, 0, 0, kFourTips)),
    Row(kSixTipSensorType, 1, Settings(40, 14, 30, 20, 6, 7, 12, 2, kSixTips)),
    Row(10, 1, Settings(40, 12, 100, 100, 0, 0, 0, 0, kFourTips)),
    Row(24, 1, Settings(50, 12, 30, 20, 8, 5, 12, 2, kFourTips)),
};

u32 CreateAlgConfig(const AlgStartParams* start, u64 /*flag*/, const FpConfig* config);
u32 GetAlgConfig(AlgConfig* out);

AlgoConfig g_algoConfig = {CreateAlgConfig, GetAlgConfig, {}};

u32 CreateAlgConfig(const AlgStartParams* start, u64 /*flag*/, const FpConfig* config) {
    if (start == nullptr) {
        WQ_FAILED();
        return 0;
    }
    if (start->sensortype > kMaxChipType) {
        WQ_LOGE("invalid sensor type");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(AlgAdapterLock());
    AlgConfig& c = g_algoConfig.config;
    c.start = *start;
    memset(&c.settings, 0, sizeof(c.settings));
    u32 typeCode = 0;
    const AlgConfigRow* row = AlgConfigRowOfChip(start->sensortype, &typeCode);
    if (row != nullptr) c.settings = row->settings;
    if (config != nullptr) {
        if (config->maxOverlayRatio != 0) c.settings.maxOverlayRatio = config->maxOverlayRatio;
        if (config->maxPreoverlayRatio != 0) c.settings.maxPreoverlayRatio = config->maxPreoverlayRatio;
        c.settings.maxTip = config->maxTip;
    }
    if (row == nullptr) {
        WQ_LOGE("no algorithm configuration for chip type %u (sensor type %d): sensor not supported",
                static_cast<u32>(start->sensortype), static_cast<i32>(typeCode));
        return 0;
    }
    return 1;
}

u32 GetAlgConfig(AlgConfig* out) {
    if (out == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> guard(AlgAdapterLock());
    *out = g_algoConfig.config;
    return 1;
}

}  // namespace

const AlgConfigRow* AlgConfigRowOfChip(u32 chipType, u32* typeCode) {
    *typeCode = 0xFFFFFFFFu;
    if (selectModel(chipType) != ALG_API_OK) return nullptr;
    *typeCode = ScwType(PreprocConfigWord());
    for (const AlgConfigRow& row : kRows) {
        if (row.sensorType == *typeCode) return &row;
    }
    return nullptr;
}

extern "C" AlgoConfig* AlgoConfigGetInstance(void) { return &g_algoConfig; }
