#pragma once

// QVR_THREAD_SANITIZER is 1 in a ThreadSanitizer build, else 0: for the few
// tests that cannot hold under it (gcc names the sanitizer through a macro,
// clang through __has_feature).
#if defined(__SANITIZE_THREAD__)
#define QVR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVR_THREAD_SANITIZER 1
#endif
#endif
#ifndef QVR_THREAD_SANITIZER
#define QVR_THREAD_SANITIZER 0
#endif
