// The recall request's span fields. Private to engine/recall; defined in recall_request.cpp
// (with the request's builders, its order and the size of its vector search, declared in
// recall.hpp).
//
// A pure function of the request: no engine state, no locks; any thread.
#pragma once

#include "base/diag.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {

// The fields of the recall spans: the request's arguments, the query text as its length only.
[[nodiscard]] diag::Fields recall_span_fields(const RecallQuery& q);

}  // namespace velmoradb
