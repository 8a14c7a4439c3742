// Export marker for the interfaces of the system's libraries; everything
// else is built with hidden visibility.
#pragma once
#define QK_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define QK_EXTERN_C extern "C"
#else
#define QK_EXTERN_C
#endif
#define QK_API QK_EXTERN_C QK_EXPORT
