// Export marker of the DSP kernels' interfaces. The kernels sit below the
// module host and every library that links them, so they carry a marker of
// their own; everything else is built with hidden visibility.
#pragma once
#define QK_DSP_EXPORT __attribute__((visibility("default")))
