// Distance kernels of the vector index. Every distance is computed in f64 from f32 data; the
// dot product has two forms whose summation orders are fixed (results are reproducible per
// form, and the two forms may differ only in the last bits):
//  - AVX2/FMA: blocks of 8, elements 0-3 of a block accumulated by FMA into four f64 lanes A,
//    elements 4-7 into B; A + B lane-wise, lanes combined as (0 + 2) + (1 + 3), then the n mod 8
//    tail products added one at a time;
//  - scalar: four partial sums over blocks of 4, combined as (s2 + s3) + (s0 + s1), the n mod 4
//    tail summed on its own and added last.
// A product of two f32 values is exact in f64, so FMA and multiply-then-add agree; only the
// order of the additions distinguishes the forms.
//
// The form is chosen once per process from the CPU features (AVX2 and FMA); the rest of the
// build needs no -mavx2 because the SIMD code carries its own target attribute.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace velmoradb::kernels {

// A dot-product form: the single form and the batched form over several vectors of length n.
// `q64` is the query converted to f64 (exact), `vecs[i]` points at n floats.
struct DotKernel {
  double (*dot)(const float* a, const float* b, std::size_t n);
  void (*dot_many)(const double* q64, const float* const* vecs, std::size_t count, std::size_t n, double* out);
  const char* name;
};

// The form in force: the AVX2/FMA one when the CPU has both features and the scalar switch
// is off, else the scalar one. Cheap (one relaxed load); callers may keep the reference for
// the length of one operation.
[[nodiscard]] const DotKernel& active();
[[nodiscard]] const DotKernel& scalar();
// The AVX2/FMA form, or nullptr when this CPU lacks the features. On a CPU with AVX-512F the
// same form runs in 512-bit registers (one accumulator holds A and B side by side); its
// results are bit-identical to the 256-bit code.
[[nodiscard]] const DotKernel* simd();
// Every implementation of the AVX2/FMA form this CPU can run (for tests that compare them).
[[nodiscard]] std::vector<const DotKernel*> simd_implementations();

// Test hook: routes active() to the scalar form while on. Process-wide, thread-safe; meant to
// be set before the code under test runs, not while an index operation is in flight.
void force_scalar_kernel_for_test(bool on);

// dot_f32 of the two vectors over their common length, with the active form.
[[nodiscard]] double dot_f32(std::span<const float> a, std::span<const float> b);

// Euclidean norm: squares summed in f64 in element order, then the square root.
[[nodiscard]] double norm_f32(std::span<const float> v);

// Cosine distance from a dot product and the two norms: 1 when either norm is not above 0
// (zero vectors, NaN norms); otherwise 1 - dot / (node_norm * query_norm) clamped into [0, 2]
// (a NaN stays NaN).
[[nodiscard]] inline double cosine_distance_from_dot(double dot, double node_norm, double query_norm) {
  if (!(query_norm > 0.0) || !(node_norm > 0.0)) return 1.0;
  double d = 1.0 - dot / (node_norm * query_norm);
  if (d < 0.0) d = 0.0;
  if (d > 2.0) d = 2.0;
  return d;
}

// Full cosine distance of a query (with its norm) and a vector (with its norm).
[[nodiscard]] double cosine_distance(std::span<const float> query, double query_norm, std::span<const float> v,
                                     double v_norm);

// The query widened to f64 once, for dot_many.
[[nodiscard]] std::vector<double> widen(std::span<const float> v);

}  // namespace velmoradb::kernels
