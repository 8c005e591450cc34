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

#include <bit>
#include <cstddef>
#include <cstdint>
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

// Distances order by the IEEE total order (NaN above +inf); mapping the bits to a signed integer
// makes that an integer comparison. The mapping is its own inverse.
[[nodiscard]] inline std::int64_t distance_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

// Full cosine distance of a query (with its norm) and a vector (with its norm).
[[nodiscard]] double cosine_distance(std::span<const float> query, double query_norm, std::span<const float> v,
                                     double v_norm);

// Estimated distances with a proven error bound. The index uses them only to skip the exact
// f64 distance of a candidate that is certainly too far to matter, or to settle a comparison
// that is certain either way; every distance it keeps or returns is the exact f64 one, so
// results do not change. The estimate reads an 8-bit code of each stored vector (a quarter of
// the bytes of the f32 vector) and multiplies it with a 16-bit code of the query in integer
// arithmetic, which is exact; a search reads far more vectors than it keeps.
//
// Codes: a vector v of length n gets scale s = max |v_i| / cmax and c_i = the integer nearest
// v_i / s, so |v_i - s c_i| <= s / 2 (cmax 127 for stored vectors, query_code_max(n) for
// queries). With e = v - s c (the rounding left over), the dot product of two coded vectors is
//   q.v = s_q s_v (cq . cv) + q.e_v + v.e_q - e_q.e_v,
// so by Cauchy-Schwarz |q.v - s_q s_v (cq . cv)| <= |q| |e_v| + |v| |e_q| + |e_q| |e_v|.
// Divided by |q| |v| this is the bound code_margin() returns, from the per-vector values
//   factor = s / |v| and rel_error = |e| / |v| (rounded up).
struct CodeKernel {
  // out[i] = q . codes[i] over `stride` elements (code rows and the query are zero-padded to
  // code_stride), exactly (|result| < 2^31 by the choice of query_code_max).
  void (*dot_many)(const std::int16_t* q, const std::int8_t* const* codes, std::size_t count, std::size_t stride,
                   double* out);
  // The same with a stored 8-bit code as the query (the link choice compares stored vectors).
  // Query and rows are stored codes, every element in [-127, 127] (encode_codes).
  void (*dot_many_i8)(const std::int8_t* q, const std::int8_t* const* codes, std::size_t count, std::size_t stride,
                      double* out);
  const char* name;
};

// Elements of one code row: n rounded up to a multiple of 32.
[[nodiscard]] inline std::size_t code_stride(std::size_t n) { return (n + 31) & ~std::size_t{31}; }

// Per-vector values of a code (NaN when the vector has no usable estimate: zero, not finite, or a
// norm that fails approx_norm_ok; NaN makes every comparison against it undecided).
struct CodeInfo {
  float factor;     // s / |v|
  float rel_error;  // |v - s c| / |v|, rounded up
};

// Largest query code for rows of `stride` elements: every partial sum of 8-bit x 16-bit products
// stays below 2^31. 0 when no code fits (no estimate).
[[nodiscard]] std::int32_t query_code_max(std::size_t stride);

// Writes the 8-bit code of v (length n) into codes (code_stride(n) bytes, padding zeroed).
CodeInfo encode_codes(const float* v, std::size_t n, double norm, std::int8_t* codes);
// Writes a 16-bit code of v with the largest query_code_max(code_stride(n)) allows.
CodeInfo encode_query_codes(const float* v, std::size_t n, double norm, std::int16_t* codes);

// Estimated cosine similarity and the half-width of the interval around it that holds the
// exact one (f64 side included), for a query code (info q) and a stored code (info v) whose
// integer dot product is `dot`. NaN in either info gives NaN.
[[nodiscard]] inline double code_cosine(double dot, const CodeInfo& q, const CodeInfo& v) {
  return dot * static_cast<double>(q.factor) * static_cast<double>(v.factor);
}
[[nodiscard]] inline double code_margin(const CodeInfo& q, const CodeInfo& v) {
  const double rq = q.rel_error, rv = v.rel_error;
  // (1 + 1e-5) and 1e-6: the f32 rounding of the stored factors and of the estimate's own
  // arithmetic, and the f64 rounding of the exact distance.
  return (rq + rv + rq * rv) * (1.0 + 1e-5) + 1e-6;
}

// The estimate in force (AVX-512BW, AVX2 or scalar, by CPU feature), or nullptr while exact
// distances are forced.
[[nodiscard]] const CodeKernel* approx();
// Every implementation of the estimate this CPU can run, scalar first (for tests).
[[nodiscard]] std::vector<const CodeKernel*> code_implementations();

// Norms for which codes are made: 1e-12 <= norm <= 1e12 (NaN and infinities fail).
[[nodiscard]] inline bool approx_norm_ok(double norm) { return norm >= 1e-12 && norm <= 1e12; }

// Test hook: while on, approx() is nullptr and every distance is computed exactly, so tests
// can check that the estimate never changes a graph or a result. Process-wide.
void force_exact_distances_for_test(bool on);

// The query widened to f64 once, for dot_many.
[[nodiscard]] std::vector<double> widen(std::span<const float> v);

}  // namespace velmoradb::kernels
