// The STFT framing, exported under its plain names; the code lives in
// qk_engine_common.
#include "qorvak_wakecore_dnn.h"

using QKFramingFeature = QorvakFeature;
using QKFramingSynthesis = SyntheticState;
#include "stft_framing_exports.h"
