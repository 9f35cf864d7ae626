// CORVATH_ADDRESS_SANITIZER is 1 in a build with AddressSanitizer, else 0.
// GCC says so with __SANITIZE_ADDRESS__; clang 14 (the fuzz build) only
// through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define CORVATH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVATH_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef CORVATH_ADDRESS_SANITIZER
#define CORVATH_ADDRESS_SANITIZER 0
#endif
