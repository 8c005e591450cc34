// Arguments shared by the recall-shaped methods (recall_methods.cpp, learning_methods.cpp).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py_engine/engine_object.hpp"
#include "py_engine/py_frame.hpp"

namespace velmoradb::py {

// `time_window`: None, or a tuple of exactly two numbers (TypeError for another type, ValueError
// for another length).
[[nodiscard]] bool time_window_of(const Args& a, std::size_t idx, std::optional<std::pair<double, double>>& out);
// A bool argument that keeps `out` when it was left out.
[[nodiscard]] bool bool_arg(const Args& a, std::size_t idx, bool& out);
// The query vector: the caller's, else the embedding of the text, else ValueError `neither`.
[[nodiscard]] bool query_vector(PyVelmoraDB& db, const std::optional<std::vector<float>>& given,
                                const std::optional<std::string>& text, const char* neither, std::vector<float>& out);

}  // namespace velmoradb::py
