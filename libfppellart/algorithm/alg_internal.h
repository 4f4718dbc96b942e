// What the two halves of the algorithm adapter (configuration and
// operations) share.
#pragma once

#include <mutex>

#include "algorithm/alg_adapter.h"

// The adapter's one lock (recursive: operations call each other).
std::recursive_mutex& AlgAdapterLock();

// The configuration row of a chip: the chip's type selects the
// preprocessing model, whose sensor type code keys the table. NULL when the
// model can't be selected or its type has no row; *typeCode is the model's
// type code when the model was selected (else 0xFFFFFFFF).
const AlgConfigRow* AlgConfigRowOfChip(u32 chipType, u32* typeCode);

// The sensor type code whose row shows six tips in turn and never shows a
// second tip in a row after tip code 107 or 109: the narrow 176 x 54 sensor.
inline constexpr u32 kSixTipSensorType = 7;
