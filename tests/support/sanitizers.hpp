// Whether this build runs under the address sanitizer, whose allocator and
// shadow memory change what heap and RSS figures mean. Tests that measure
// memory bound it more loosely there, or are not built at all.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZT_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZT_SANITIZED_BUILD 1
#endif
#endif
#ifndef ZT_SANITIZED_BUILD
#define ZT_SANITIZED_BUILD 0
#endif

namespace zt::testing {

inline constexpr bool kSanitizedBuild = ZT_SANITIZED_BUILD;

}  // namespace zt::testing
