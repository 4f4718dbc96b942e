// A small stand-in for the algorithm core (the preprocessing and matching
// APIs under their real names) with scripted results, for the tests of the
// algorithm adapter and the tvq adapters.
//
// Its model: a sample's 8-bit image names a finger in its first byte (see
// sample_source.h); a template is the finger it was enrolled from; a probe
// matches the first template of its finger with score 100; a template is a
// duplicate of a stored one of the same finger. Packed templates are
// kPackedSize bytes: "FKT1", the finger, the samples and the studies (u32
// each), then a filler.
#pragma once

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "match/match_api.h"
#include "preprocess/preprocess_api.h"

namespace fakealg {

constexpr u32 kPackedSize = 216;
constexpr char kVersion[] = "Sorvel_v_3.02.00.15";

// What the tests script; Reset() brings back these defaults.
struct Script {
    // enrolInit: the slots it gives (0: as asked, at most 50); NULL when set.
    u32 enrolSlots = 0;
    bool enrolInitFails = false;
    // enrolAddImage: results in turn (then 0), and the (preOverlay, overlay)
    // of each merge in turn (then 0, 0).
    std::deque<u32> addResults;
    std::deque<std::pair<u32, u32>> overlays;
    // templateUnpack: the code for templates of a finger (0: unpacks).
    std::map<u32, u32> unpackCode;
    // templateStudy: the status it reports after a match.
    u32 studyStatus = 0;
    // identifyImage: a code to fail with (0: works).
    u32 identifyCode = 0;
    // preprocessor: its result, and the quality and coverage it reports.
    u32 preprocessResult = 0;
    u32 preprocessQuality = 70;
    u32 preprocessCoverage = 80;
    // preprocInit / preprocLoadCalidata results.
    u32 initResult = 0;
    u32 loadResult = 0;
};

// What the fake saw.
struct Seen {
    int liveTemplates = 0;    // templates made and not yet freed (unpacked or enrolled)
    int liveEnrolments = 0;
    u32 identifyCalls = 0;
    u32 identifyCount = 0;    // handles of the last identifyImage
    std::vector<u32> identifyFingers;  // the fingers of those handles, in order
    u32 levelWord = 0xFFFFFFFF;
    u32 studyLevel = 0xFFFFFFFF;
    u32 afterStudyCalls = 0;
    u32 selectModelCalls = 0;
    u32 lastModel = 0xFFFFFFFF;
    u32 preprocExitCalls = 0;
    u32 initCalidataCalls = 0;
    // preprocessor: the arguments of the last call.
    AlgImage preprocessRaw{};
    AlgImage preprocessOut{};
    std::vector<u8> preprocessRawBytes;
    u32* preprocessWord = nullptr;
    u8* preprocessRecord = nullptr;
    u8 preprocessAux = 0;
    u8 preprocessFlag = 0;
    // preprocInit: the frame it was given and its pixels.
    CalibrationFrame initFrame{};
    std::vector<u16> initPixels;
};

Script& script();
Seen& seen();
// Defaults, and forgets what was seen (live counts stay: they are checked
// after each test).
void Reset();

// The byte the fake's preprocessor writes into every pixel of its output.
constexpr u8 kPreprocessedPixel = 0x5A;

}  // namespace fakealg
