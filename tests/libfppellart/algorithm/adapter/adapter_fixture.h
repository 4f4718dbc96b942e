// Drives the algorithm adapter the way the engine adapter does: start for a
// chip, enrol a finger sample by sample, commit, identify over a list of
// nodes. Independent of the algorithm core behind the adapter.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "algorithm/alg_adapter.h"
#include "algorithm/template_node.h"
#include "sample_source.h"

namespace adaptertest {

using Bytes = std::vector<u8>;

// Fingers of the tests' samples.
constexpr u32 kFingerA = 1;
constexpr u32 kFingerB = 2;
constexpr u32 kFingerC = 3;

inline const AlgInterf& Alg() { return *g_algorithm->Interf; }

// The library configuration's defaults that reach the algorithm.
inline FpConfig DefaultFpConfig() {
    FpConfig c{};
    c.enrolSamples = 14;
    c.minQuality = 25;
    c.minCoverage = 65;
    c.maxOverlayRatio = 30;
    c.maxPreoverlayRatio = 20;
    c.identifyTries = 3;
    c.maxTip = 6;
    return c;
}

// The session start's part: the configuration for the chip, the sample
// count of the library configuration written into it, the context. 0 on
// success; the failing step's result otherwise (CreateAlgConfig's 0 as
// 0xFFFFFFFF).
inline u32 StartAdapter(u32 chipType, const FpConfig* config = nullptr) {
    AlgStartParams start{};
    start.sensortype = static_cast<u8>(chipType);
    AlgoConfig* ac = AlgoConfigGetInstance();
    if (ac->CreateAlgConfig(&start, 1, config) != 1) return 0xFFFFFFFFu;
    AlgConfig cfg;
    ac->GetAlgConfig(&cfg);
    if (config != nullptr) cfg.settings.GeneralSamples = (cfg.settings.GeneralSamples & ~0xFFull) | config->enrolSamples;
    return g_algorithm->CreateContext(&cfg, sizeof(cfg), 0);
}

inline void StopAdapter() { g_algorithm->FreeContext(); }

// The engine's progress and samples-needed bytes, exchanged on every merge.
inline u8 g_progress = 0;
inline u8 g_needed = 12;

// One enrolment step as the engine runs it: format, merge with a tip,
// status, progress. Returns the merge code; *status gets
// updateEnrollstatus's (the merge code when the merge failed).
inline u32 EnrolStep(const AlgSampleRecord& sample, u32* tip, u32* status) {
    *tip = 0;
    EXPECT_EQ(Alg().FormatImage(&sample), ALG_RC_OK);
    const u32 merge = Alg().MergeFeature(&g_progress, &g_needed, tip);
    *status = (merge == ALG_RC_OK || merge == ALG_RC_TIP) ? Alg().updateEnrollstatus() : merge;
    Alg().QueryProgress(&g_progress, &g_needed);
    return merge;
}

// Enrols a finger until the adapter reports the template ready; the samples
// it took (0 when it never got ready within `limit`).
inline u32 Enrol(u32 finger, u32 limit = 40) {
    EXPECT_EQ(Alg().Enrollstart(), ALG_RC_OK);
    for (u32 t = 1; t <= limit; ++t) {
        auto sample = MakeSample(finger, t);
        u32 tip = 0;
        u32 status = 0;
        EnrolStep(*sample, &tip, &status);
        if (status == ALG_RC_OK) return t;
    }
    return 0;
}

inline void FillUuid(u8* record, u8 seed) {
    for (u32 i = 0; i < TEMPLATE_NODE_UUID_SIZE; ++i) record[ALG_COMMIT_UUID_OFFSET + i] = static_cast<u8>(seed + i);
}

// Commits the ready enrolment into a node and ends the enrolment.
inline Bytes Commit(u8 uuidSeed = 1, u32* statistics = nullptr) {
    const u32 size = Alg().GetTemplateSize(ALG_KIND_ENROL, nullptr);
    Bytes node(size);
    u8 record[ALG_COMMIT_RECORD_SIZE] = {};
    FillUuid(record, uuidSeed);
    u32 stats[ALG_COMMIT_STATS] = {};
    EXPECT_EQ(Alg().CommitTemplate(node.data(), size, ALG_KIND_ENROL, record, sizeof(record), stats), ALG_RC_OK);
    if (statistics != nullptr) memcpy(statistics, stats, sizeof(stats));
    EXPECT_EQ(Alg().EnrollFinish(), ALG_RC_OK);
    return node;
}

inline Bytes EnrolAndCommit(u32 finger, u8 uuidSeed) {
    EXPECT_NE(Enrol(finger), 0u);
    return Commit(uuidSeed);
}

struct IdentifyOutcome {
    std::vector<u32> codes;  // one per node
    u32 matched = 0;
    u32 index = 0xFFFFFFFFu;
    u32 stats[ALG_IDENTIFY_STATS] = {};
};

// Identifies a probe over nodes as the engine does (one call per node).
inline IdentifyOutcome Identify(const std::vector<Bytes>& nodes, const AlgSampleRecord& probe) {
    IdentifyOutcome out;
    EXPECT_EQ(Alg().FormatImage(&probe), ALG_RC_OK);
    const u32 n = static_cast<u32>(nodes.size());
    for (u32 i = 0; i < n; ++i) {
        u32 matched = 0;
        out.codes.push_back(Alg().IdentifyFeatureSet(nodes[i].data(), static_cast<u32>(nodes[i].size()), &matched, i,
                                                     n, &out.index, out.stats));
        if (matched != 0) out.matched = 1;
    }
    return out;
}

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial all ones, no reflection, no
// final complement), bit by bit.
inline u32 Crc32Mpeg2(const u8* data, size_t n) {
    u32 crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<u32>(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

inline u32 LoadLe32(const Bytes& b, size_t at) {
    return static_cast<u32>(b[at]) | static_cast<u32>(b[at + 1]) << 8 | static_cast<u32>(b[at + 2]) << 16 |
           static_cast<u32>(b[at + 3]) << 24;
}

inline void StoreLe32(Bytes& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace adaptertest
