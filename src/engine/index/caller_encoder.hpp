// The caller's own text encoder, for a store whose embedder lives outside the engine (the
// binding passes the Python embedder's encode): the writers that embed texts the engine did
// not get a vector for (received records, the same-space refresh) use it only where the engine
// has no embedder of its own.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

using CallerEncoder = std::function<Result<std::vector<float>>(std::string_view text)>;

}  // namespace velmoradb
