// Which sanitizer this unit is compiled under, the same way for gcc (which
// predefines __SANITIZE_*__) and clang (which answers __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QK_UNDER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QK_UNDER_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(QK_UNDER_ASAN)
#define QK_UNDER_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(QK_UNDER_TSAN)
#define QK_UNDER_TSAN 1
#endif
#endif
