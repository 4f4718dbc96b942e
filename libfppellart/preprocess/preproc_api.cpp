// Entry layer of preprocessing: the sensor models, the selected model and its
// configuration word, the calibration base from the image-base frame, the
// per-frame call, the broken-pixel count and the stand-alone quality
// measurement. The calibration blob is in calidata.cpp.
//
// Every size that comes in with an image is checked against the selected
// model before a pixel is read: the raw frame must hold exactly rows x cols
// 16-bit pixels and the output image at most rows x cols bytes. The state's
// planes and the pipeline's work planes are sized for the largest model, and
// every stage walks rows x cols of the selected one: a frame of another size
// would be read or written past its end.
#include "preprocess/preprocess_api.h"

#include <initializer_list>

#include "algorithm/alg_glue.h"

namespace {

// The model table, indexed by the adapter's chip type.
constexpr ModelTable kModels = {{
    // index flagA flagB flagC modelParam rows cols typeCode
    {0, 1, 0, 4, 800, 88, 108, 0},
    {1, 1, 0, 4, 800, 64, 176, 6},
    {2, 1, 0, 4, 800, 54, 176, 7},
    {3, 1, 0, 4, 400, 112, 132, 2},
    {4, 1, 0, 0, 600, 60, 128, 1},
    {5, 1, 0, 0, 600, 88, 108, 8},
    {6, 1, 0, 0, 600, 64, 176, 4},
    {7, 1, 0, 0, 600, 68, 118, 63},
    {8, 1, 0, 0, 300, 96, 96, 62},
    {9, 1, 0, 0, 800, 88, 108, 0},
    {10, 1, 0, 4, 800, 64, 80, 10},
    {11, 1, 0, 4, 800, 88, 108, 0},
    {12, 1, 0, 4, 600, 64, 80, 24},
}};

static_assert(MODEL_ROW_COUNT == sizeof kModels.row / sizeof kModels.row[0], "one row per chip type");

// Every model fits the planes of the state and of the anomaly record.
constexpr bool ModelsFitThePlanes() {
    for (const ModelRow& row : kModels.row) {
        if (row.rows * row.cols > ALG_MAX_PIXELS || row.rows * row.cols > ANOMALY_RECORD_MAX_PIXELS) return false;
        if (row.rows > SCW_SIZE_MASK || row.cols > SCW_SIZE_MASK || row.typeCode > SCW_TYPE_MASK) return false;
    }
    return true;
}
static_assert(ModelsFitThePlanes(), "a model does not fit the planes or the configuration word");

SelectedModel& Model() { return g_preprocApi.model; }

u64 ModelPixels() { return static_cast<u64>(Model().rows) * Model().cols; }

// A raw frame of the selected model: exactly rows x cols 16-bit pixels.
bool RawFrameFits(const AlgImage* raw) {
    return raw->data != nullptr && static_cast<u64>(raw->byteCount) == ModelPixels() * 2;
}

}  // namespace

extern "C" {

u32 selectModel(u32 index) {
    if (index >= MODEL_ROW_COUNT) return ALG_API_BAD_ARGUMENT;
    const ModelRow& row = kModels.row[index];
    SelectedModel& m = Model();
    m.flagA = row.flagA;
    m.flagB = row.flagB;
    m.flagC = row.flagC;
    m.modelParam = row.modelParam;
    m.rows = row.rows;
    m.cols = row.cols;
    m.typeCode = row.typeCode;
    m.modelSelected = 1;
    // The extra field marks the one model that sets it; a later selection
    // does not clear it (the system selects one model per process).
    if (index == MODEL_ROW_EXTRA) m.extra = 1;
    return ALG_API_OK;
}

u32 preprocInit(CalibrationFrame* frame) {
    if (frame == nullptr) return ALG_API_BAD_ARGUMENT;
    SelectedModel& m = Model();
    if (m.modelSelected == 0) return ALG_API_NOT_READY;
    // The base is rebuilt from this frame: until that succeeds the layer is
    // not calibrated, whatever the frame turns out to be.
    m.calibrated = 0;
    const u64 pixels = static_cast<u64>(frame->width) * frame->height;
    if (frame->pixels == nullptr || pixels == 0) return ALG_API_NO_PIXELS;
    if (pixels != ModelPixels()) return ALG_API_BAD_ARGUMENT;

    ImageBuffer* output = nullptr;
    i32 quality = 0;
    u32 coverage = 0;
    const u32 status = PreprocessImage(&output, frame->pixels, static_cast<u32>(pixels * 2), &g_preprocApi.state,
                                       PreprocConfigWord(), &m.calibrated, m.modelParam, &quality, &coverage,
                                       nullptr, nullptr, nullptr);
    ImageBufferFree(&output);
    if (m.calibrated == 1) return ALG_API_OK;
    // The pipeline reports a refused base frame as 0; the caller must learn
    // here that there is no base, not at its next frame.
    return status != ALG_API_OK ? status : ALG_API_NOT_READY;
}

u32 preprocExit(void) {
    Model().calibrated = 0;
    ApiMemset(&g_preprocApi.state, 0, sizeof g_preprocApi.state);
    return ALG_API_OK;
}

u32 preprocGetState(void** state, u32* size) {
    if (state == nullptr || size == nullptr) return ALG_API_NOT_READY;
    *state = &g_preprocApi.state;
    *size = sizeof g_preprocApi.state;
    return ALG_API_OK;
}

u32 preprocessor(AlgImage* raw, u32* conditionWord, u8* conditionRecord, AlgImage* out, QualityCoverage* qc,
                 u8 /*unused*/, u8 flag) {
    if (raw == nullptr || out == nullptr || qc == nullptr) return ALG_API_BAD_ARGUMENT;
    SelectedModel& m = Model();
    if (m.modelSelected == 0) return ALG_API_NOT_READY;
    if (!RawFrameFits(raw) || out->data == nullptr || static_cast<u64>(out->byteCount) > ModelPixels()) {
        return ALG_API_BAD_ARGUMENT;
    }
    if (m.calibrated != 1) return ALG_API_NOT_READY;

    PreprocState& state = g_preprocApi.state;
    state.modeWord = flag == 1 ? 2u : 0u;
    ImageBuffer* image = nullptr;
    const u32 status = PreprocessImage(&image, reinterpret_cast<u16*>(raw->data), raw->byteCount, &state,
                                       PreprocConfigWord(), &m.calibrated, m.modelParam,
                                       reinterpret_cast<i32*>(&qc->quality), &qc->coverage, conditionWord,
                                       conditionRecord, nullptr);
    out->quality = static_cast<u8>(qc->quality);
    out->coverage = static_cast<u8>(qc->coverage);
    if (image != nullptr) {
        // The image holds rows x cols bytes and the caller's buffer at most
        // that many were asked for; copy no more than the image has.
        const u32 count = out->byteCount < image->byteSize ? out->byteCount : image->byteSize;
        AlgMemCopy(out->data, image->data, count);
        ImageBufferFree(&image);
    }
    return status;
}

u32 preprocSetCalibrated(u32 value) {
    Model().calibrated = value;
    return ALG_API_OK;
}

u32 preprocSetTables(const u8* tableB, const u8* tableA) {
    AlgMemCopy(g_preprocApi.carriedTableB, tableB, PREPROC_CARRIED_TABLE_B_SIZE);
    AlgMemCopy(g_preprocApi.carriedTableA, tableA, PREPROC_CARRIED_TABLE_A_SIZE);
    return ALG_API_OK;
}

u32 preprocGetTables(u8* tableB, u8* tableA) {
    AlgMemCopy(tableB, g_preprocApi.carriedTableB, PREPROC_CARRIED_TABLE_B_SIZE);
    AlgMemCopy(tableA, g_preprocApi.carriedTableA, PREPROC_CARRIED_TABLE_A_SIZE);
    return ALG_API_OK;
}

u32 getBrokenPixelNum(AlgImage* frameA, AlgImage* frameB, u32* count, u8* mask) {
    if (frameA == nullptr || frameB == nullptr || count == nullptr) return ALG_API_BAD_ARGUMENT;
    for (const AlgImage* frame : {frameA, frameB}) {
        if (frame->format != ALG_FORMAT_RAW16 || frame->frameCount == 0 || frame->data == nullptr) {
            return ALG_API_BAD_ARGUMENT;
        }
    }
    // The count walks rows x cols of the selected model in both frames.
    if (Model().modelSelected == 0) return ALG_API_NOT_READY;
    if (!RawFrameFits(frameA) || !RawFrameFits(frameB)) return ALG_API_BAD_ARGUMENT;
    return CountBrokenPixels(reinterpret_cast<const u16*>(frameA->data), reinterpret_cast<const u16*>(frameB->data),
                             mask, count, ScwFromModel(&Model(), 0));
}

void getImageQuality(AlgImage* image, QualityCoverage* qc) {
    if (image == nullptr || image->data == nullptr) return;
    // The width is a signed 16-bit value; the view must lie inside the bytes.
    const i16 width = static_cast<i16>(image->width);
    const u32 height = image->height;
    if (width <= 0 || height == 0 || static_cast<u64>(width) * height > image->byteCount) return;
    ImageBuffer view{};
    view.width = static_cast<u32>(width);
    view.height = height;
    view.stride = width;
    view.byteSize = view.width * height;
    view.elementSize = 1;
    view.data = image->data;
    i32 quality = 0;
    u32 coverage = 0;
    ImageQualityCoverage(&view, PreprocConfigWord(), &quality, &coverage);
    image->quality = static_cast<u8>(quality);
    image->coverage = static_cast<u8>(coverage);
    if (qc != nullptr) {
        qc->quality = static_cast<u32>(quality);
        qc->coverage = coverage;
    }
}

}  // extern "C"
