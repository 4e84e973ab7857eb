// Hardware detection, the module quor_lib::hardware: the machine described in one record, the
// HardwareReport, which the page receives from detect_hardware and passes back to the model
// recommendations, the GPU probe alone, and the one-second telemetry loop. This header gathers
// the module's interface; each part is stated in its own header.
#pragma once

#include "hardware/detect.hpp"
#include "hardware/report.hpp"
#include "hardware/telemetry.hpp"
