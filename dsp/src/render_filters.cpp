/*
 * Defines two constant filter tables, 2 * kRenderBins floats per row, filled from included data.
 */
#include "qk_render_filters.h"

namespace qk::dsp {

const float kRenderFilters[kRenderTables][2 * kRenderBins] = {
#include "render_filters_data.inc"
};

const float kRenderFilters3D[kRenderEars][kRenderRows3D][2 * kRenderBins] = {
#include "render_filters_3d_data.inc"
};

}  // namespace qk::dsp
