// All interface tables of the sensor library in one include.
#pragma once

#include "common/dev_io.h"
#include "common/fp_context.h"
#include "common/fp_interf.h"
#include "common/logic_interf.h"
#include "common/mcu_interf.h"
