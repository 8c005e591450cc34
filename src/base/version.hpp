// The system's version, one string for the package, the module, the build and the User-Agent
// of model downloads. Its one source is the project version in CMakeLists.txt, which the build
// passes in as VELMORADB_VERSION and from which the package metadata is read as well.
#pragma once

#include <string_view>

#ifndef VELMORADB_VERSION
#error "VELMORADB_VERSION is set by the build (CMakeLists.txt project version)"
#endif

namespace velmoradb {

inline constexpr std::string_view kVersion = VELMORADB_VERSION;
// What model downloads send as their User-Agent header.
inline constexpr std::string_view kUserAgent = "velmoradb/" VELMORADB_VERSION;

}  // namespace velmoradb
