// Export marker of qorvak_platform.so, the one copy per process of the
// platform state (registry handles, named objects and their holders).
#pragma once
#define QK_PLATFORM_API __attribute__((visibility("default")))
