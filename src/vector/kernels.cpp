#include "vector/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORADB_X86 1
#endif

namespace velmoradb::kernels {
namespace {

double dot_scalar(const float* a, const float* b, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  const std::size_t blocks = n / 4;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const float* pa = a + blk * 4;
    const float* pb = b + blk * 4;
    s0 += static_cast<double>(pa[0]) * static_cast<double>(pb[0]);
    s1 += static_cast<double>(pa[1]) * static_cast<double>(pb[1]);
    s2 += static_cast<double>(pa[2]) * static_cast<double>(pb[2]);
    s3 += static_cast<double>(pa[3]) * static_cast<double>(pb[3]);
  }
  double tail = 0.0;
  for (std::size_t idx = blocks * 4; idx < n; ++idx) tail += static_cast<double>(a[idx]) * static_cast<double>(b[idx]);
  return ((s2 + s3) + (s0 + s1)) + tail;
}

// Same sums as dot_scalar with the query already in f64 (widening is exact, so the results
// are bit-identical).
double dot_scalar_q64(const double* q, const float* b, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  const std::size_t blocks = n / 4;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const double* pq = q + blk * 4;
    const float* pb = b + blk * 4;
    s0 += pq[0] * static_cast<double>(pb[0]);
    s1 += pq[1] * static_cast<double>(pb[1]);
    s2 += pq[2] * static_cast<double>(pb[2]);
    s3 += pq[3] * static_cast<double>(pb[3]);
  }
  double tail = 0.0;
  for (std::size_t idx = blocks * 4; idx < n; ++idx) tail += q[idx] * static_cast<double>(b[idx]);
  return ((s2 + s3) + (s0 + s1)) + tail;
}

void dot_many_scalar(const double* q64, const float* const* vecs, std::size_t count, std::size_t n, double* out) {
  for (std::size_t vec_idx = 0; vec_idx < count; ++vec_idx) out[vec_idx] = dot_scalar_q64(q64, vecs[vec_idx], n);
}

// The code estimate, scalar (integer sums are exact in any order).
template <class Q>
void codes_many_scalar(const Q* q, const std::int8_t* const* codes, std::size_t count, std::size_t stride, double* out) {
  for (std::size_t vec_idx = 0; vec_idx < count; ++vec_idx) {
    const std::int8_t* c = codes[vec_idx];
    std::int64_t sum = 0;
    for (std::size_t idx = 0; idx < stride; ++idx) sum += static_cast<std::int64_t>(q[idx]) * c[idx];
    out[vec_idx] = static_cast<double>(sum);
  }
}

#ifdef VELMORADB_X86

// Groups of four rows run side by side; a short last group repeats its last row (the copies'
// results are dropped), so a batch of one to three rows is not summed one slow chain at a time.
// Each row keeps exactly its own order of operations.
template <class T>
inline void take_group(const T* const* rows, std::size_t first, std::size_t count, const T** group) {
  for (std::size_t idx = 0; idx < 4; ++idx) group[idx] = rows[first + idx < count ? first + idx : count - 1];
}

// The next group's rows are fetched a line at a time while the current group is summed, so the
// prefetches are spread over the work instead of queueing up at once.
template <class T>
inline bool next_group(const T* const* rows, std::size_t first, std::size_t count, const T** group) {
  if (first >= count) return false;
  take_group(rows, first, count, group);
  return true;
}

__attribute__((target("avx2,fma"))) inline double hsum_lanes(__m256d a, __m256d b) {
  const __m256d s = _mm256_add_pd(a, b);
  alignas(32) double lane[4];
  _mm256_store_pd(lane, s);
  return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

__attribute__((target("avx2,fma"))) double dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256d acc_a = _mm256_setzero_pd();
  __m256d acc_b = _mm256_setzero_pd();
  const std::size_t blocks = n / 8;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const __m128 a_lo = _mm_loadu_ps(a + blk * 8);
    const __m128 a_hi = _mm_loadu_ps(a + blk * 8 + 4);
    const __m128 b_lo = _mm_loadu_ps(b + blk * 8);
    const __m128 b_hi = _mm_loadu_ps(b + blk * 8 + 4);
    acc_a = _mm256_fmadd_pd(_mm256_cvtps_pd(a_lo), _mm256_cvtps_pd(b_lo), acc_a);
    acc_b = _mm256_fmadd_pd(_mm256_cvtps_pd(a_hi), _mm256_cvtps_pd(b_hi), acc_b);
  }
  double total = hsum_lanes(acc_a, acc_b);
  for (std::size_t idx = blocks * 8; idx < n; ++idx) total += static_cast<double>(a[idx]) * static_cast<double>(b[idx]);
  return total;
}

// One FMA chain per lane is latency-bound; running four vectors side by side keeps the FMA
// units busy while every vector still sees exactly the single-form order of operations.
__attribute__((target("avx2,fma"))) void dot_many_avx2(const double* q64, const float* const* vecs,
                                                         std::size_t count, std::size_t n, double* out) {
  const std::size_t blocks = n / 8;
  for (std::size_t vec_idx = 0; vec_idx < count; vec_idx += 4) {
    const float* v[4];
    const float* nx[4];
    take_group(vecs, vec_idx, count, v);
    const bool ahead = next_group(vecs, vec_idx + 4, count, nx);
    __m256d a0 = _mm256_setzero_pd(), b0 = _mm256_setzero_pd();
    __m256d a1 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd();
    __m256d a2 = _mm256_setzero_pd(), b2 = _mm256_setzero_pd();
    __m256d a3 = _mm256_setzero_pd(), b3 = _mm256_setzero_pd();
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      const std::size_t off = blk * 8;
      if (ahead && (blk & 1) == 0) {
        for (const float* p : nx) _mm_prefetch(reinterpret_cast<const char*>(p + off), _MM_HINT_T0);
      }
      const __m256d q_lo = _mm256_loadu_pd(q64 + off);
      const __m256d q_hi = _mm256_loadu_pd(q64 + off + 4);
      a0 = _mm256_fmadd_pd(q_lo, _mm256_cvtps_pd(_mm_loadu_ps(v[0] + off)), a0);
      b0 = _mm256_fmadd_pd(q_hi, _mm256_cvtps_pd(_mm_loadu_ps(v[0] + off + 4)), b0);
      a1 = _mm256_fmadd_pd(q_lo, _mm256_cvtps_pd(_mm_loadu_ps(v[1] + off)), a1);
      b1 = _mm256_fmadd_pd(q_hi, _mm256_cvtps_pd(_mm_loadu_ps(v[1] + off + 4)), b1);
      a2 = _mm256_fmadd_pd(q_lo, _mm256_cvtps_pd(_mm_loadu_ps(v[2] + off)), a2);
      b2 = _mm256_fmadd_pd(q_hi, _mm256_cvtps_pd(_mm_loadu_ps(v[2] + off + 4)), b2);
      a3 = _mm256_fmadd_pd(q_lo, _mm256_cvtps_pd(_mm_loadu_ps(v[3] + off)), a3);
      b3 = _mm256_fmadd_pd(q_hi, _mm256_cvtps_pd(_mm_loadu_ps(v[3] + off + 4)), b3);
    }
    double t[4] = {hsum_lanes(a0, b0), hsum_lanes(a1, b1), hsum_lanes(a2, b2), hsum_lanes(a3, b3)};
    for (std::size_t idx = blocks * 8; idx < n; ++idx) {
      for (std::size_t r = 0; r < 4; ++r) t[r] += q64[idx] * static_cast<double>(v[r][idx]);
    }
    for (std::size_t r = 0; r < 4 && vec_idx + r < count; ++r) out[vec_idx + r] = t[r];
  }
}

// The code estimate in 256-bit registers: four rows side by side, each step (WidenedStep,
// StoredStep below) summing products in pairs into eight 32-bit lanes. Rows and query are
// zero-padded to the code stride, so there is no tail.
// Sixteen products of a 16-bit query code and a row's codes widened to 16 bits.
__attribute__((target("avx2,fma"))) inline __m256i codes_madd16(const std::int16_t* q, const std::int8_t* c) {
  const __m256i wide = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
  return _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)), wide);
}

__attribute__((target("avx2,fma"))) inline std::int32_t hsum_epi32_256(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// One step of a row against the query: kWidth elements.
// A 16-bit query code (the searches' estimates): sixteen row codes widened to 16 bits.
struct WidenedStep {
  static constexpr std::size_t kWidth = 16;
  __attribute__((target("avx2,fma"))) static __m256i madd(const std::int16_t* q, const std::int8_t* c) {
    return codes_madd16(q, c);
  }
};

// A stored 8-bit code as the query: thirty-two products per step. The query's magnitudes
// (|q| <= 127 as an unsigned byte) times the row's codes with the query's signs moved onto them
// are exact, and a pair of them, at most 2 * 127 * 127, stays inside the 16-bit sum that
// maddubs saturates, because stored codes lie in [-127, 127] (encode_codes clamps them there);
// the pairs are then widened to 32 bits as the 16-bit query form does.
struct StoredStep {
  static constexpr std::size_t kWidth = 32;
  __attribute__((target("avx2,fma"))) static __m256i madd(const std::int8_t* q, const std::int8_t* c) {
    const __m256i q_raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i signed_c = _mm256_sign_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)), q_raw);
    return _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(q_raw), signed_c), _mm256_set1_epi16(1));
  }
};

template <class Step, class Q>
__attribute__((target("avx2,fma"))) void codes_many_avx2(const Q* q, const std::int8_t* const* codes, std::size_t count,
                                                           std::size_t stride, double* out) {
  for (std::size_t vec_idx = 0; vec_idx < count; vec_idx += 4) {
    const std::int8_t* c[4];
    const std::int8_t* nx[4];
    take_group(codes, vec_idx, count, c);
    const bool ahead = next_group(codes, vec_idx + 4, count, nx);
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256(), a2 = _mm256_setzero_si256(),
            a3 = _mm256_setzero_si256();
    for (std::size_t off = 0; off < stride; off += Step::kWidth) {
      if (ahead && (off & 63) == 0) {
        for (const std::int8_t* p : nx) _mm_prefetch(reinterpret_cast<const char*>(p + off), _MM_HINT_T0);
      }
      a0 = _mm256_add_epi32(a0, Step::madd(q + off, c[0] + off));
      a1 = _mm256_add_epi32(a1, Step::madd(q + off, c[1] + off));
      a2 = _mm256_add_epi32(a2, Step::madd(q + off, c[2] + off));
      a3 = _mm256_add_epi32(a3, Step::madd(q + off, c[3] + off));
    }
    const double t[4] = {static_cast<double>(hsum_epi32_256(a0)), static_cast<double>(hsum_epi32_256(a1)),
                         static_cast<double>(hsum_epi32_256(a2)), static_cast<double>(hsum_epi32_256(a3))};
    for (std::size_t r = 0; r < 4 && vec_idx + r < count; ++r) out[vec_idx + r] = t[r];
  }
}

// GCC 12 reports the upper-half extraction inside its own 512-bit intrinsics header as reading
// an uninitialised value; the registers are fully defined here, so the report is silenced for
// the 512-bit functions only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The code estimate in 512-bit registers: thirty-two codes per step.
template <class Q>
__attribute__((target("avx512f,avx512bw,avx2,fma"))) inline __m512i query32(const Q* q) {
  if constexpr (sizeof(Q) == 1) {
    return _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
  } else {
    return _mm512_loadu_si512(q);
  }
}

template <class Q>
__attribute__((target("avx512f,avx512bw,avx2,fma"))) inline __m512i codes_madd32(const Q* q, const std::int8_t* c) {
  const __m512i wide = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)));
  return _mm512_madd_epi16(query32(q), wide);
}

template <class Q>
__attribute__((target("avx512f,avx512bw,avx2,fma"))) void codes_many_avx512(const Q* q, const std::int8_t* const* codes,
                                                                             std::size_t count, std::size_t stride,
                                                                             double* out) {
  for (std::size_t vec_idx = 0; vec_idx < count; vec_idx += 4) {
    const std::int8_t* c[4];
    const std::int8_t* nx[4];
    take_group(codes, vec_idx, count, c);
    const bool ahead = next_group(codes, vec_idx + 4, count, nx);
    __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512(), a2 = _mm512_setzero_si512(),
            a3 = _mm512_setzero_si512();
    for (std::size_t off = 0; off < stride; off += 32) {
      if (ahead && (off & 63) == 0) {
        for (const std::int8_t* p : nx) _mm_prefetch(reinterpret_cast<const char*>(p + off), _MM_HINT_T0);
      }
      a0 = _mm512_add_epi32(a0, codes_madd32(q + off, c[0] + off));
      a1 = _mm512_add_epi32(a1, codes_madd32(q + off, c[1] + off));
      a2 = _mm512_add_epi32(a2, codes_madd32(q + off, c[2] + off));
      a3 = _mm512_add_epi32(a3, codes_madd32(q + off, c[3] + off));
    }
    const double t[4] = {static_cast<double>(_mm512_reduce_add_epi32(a0)), static_cast<double>(_mm512_reduce_add_epi32(a1)),
                         static_cast<double>(_mm512_reduce_add_epi32(a2)), static_cast<double>(_mm512_reduce_add_epi32(a3))};
    for (std::size_t r = 0; r < 4 && vec_idx + r < count; ++r) out[vec_idx + r] = t[r];
  }
}

// The AVX2/FMA form computed in 512-bit registers: lanes 0-3 of one accumulator are A and
// lanes 4-7 are B, so one FMA does the work of the two 256-bit ones and every lane sees the
// same operations in the same order. The results are bit-identical to dot_avx2.
__attribute__((target("avx512f,avx2,fma"))) inline double hsum_zmm(__m512d acc) {
  return hsum_lanes(_mm512_castpd512_pd256(acc), _mm512_extractf64x4_pd(acc, 1));
}

__attribute__((target("avx512f,avx2,fma"))) double dot_avx2_zmm(const float* a, const float* b, std::size_t n) {
  __m512d acc = _mm512_setzero_pd();
  const std::size_t blocks = n / 8;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    acc = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + blk * 8)), _mm512_cvtps_pd(_mm256_loadu_ps(b + blk * 8)),
                          acc);
  }
  double total = hsum_zmm(acc);
  for (std::size_t idx = blocks * 8; idx < n; ++idx) total += static_cast<double>(a[idx]) * static_cast<double>(b[idx]);
  return total;
}

__attribute__((target("avx512f,avx2,fma"))) void dot_many_avx2_zmm(const double* q64, const float* const* vecs,
                                                                    std::size_t count, std::size_t n, double* out) {
  const std::size_t blocks = n / 8;
  for (std::size_t vec_idx = 0; vec_idx < count; vec_idx += 4) {
    const float* v[4];
    const float* nx[4];
    take_group(vecs, vec_idx, count, v);
    const bool ahead = next_group(vecs, vec_idx + 4, count, nx);
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd(), a2 = _mm512_setzero_pd(), a3 = _mm512_setzero_pd();
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      const std::size_t off = blk * 8;
      if (ahead && (blk & 1) == 0) {
        for (const float* p : nx) _mm_prefetch(reinterpret_cast<const char*>(p + off), _MM_HINT_T0);
      }
      const __m512d q = _mm512_loadu_pd(q64 + off);
      a0 = _mm512_fmadd_pd(q, _mm512_cvtps_pd(_mm256_loadu_ps(v[0] + off)), a0);
      a1 = _mm512_fmadd_pd(q, _mm512_cvtps_pd(_mm256_loadu_ps(v[1] + off)), a1);
      a2 = _mm512_fmadd_pd(q, _mm512_cvtps_pd(_mm256_loadu_ps(v[2] + off)), a2);
      a3 = _mm512_fmadd_pd(q, _mm512_cvtps_pd(_mm256_loadu_ps(v[3] + off)), a3);
    }
    double t[4] = {hsum_zmm(a0), hsum_zmm(a1), hsum_zmm(a2), hsum_zmm(a3)};
    for (std::size_t idx = blocks * 8; idx < n; ++idx) {
      for (std::size_t r = 0; r < 4; ++r) t[r] += q64[idx] * static_cast<double>(v[r][idx]);
    }
    for (std::size_t r = 0; r < 4 && vec_idx + r < count; ++r) out[vec_idx + r] = t[r];
  }
}

#pragma GCC diagnostic pop

bool cpu_has_avx512f() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

bool cpu_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#endif  // VELMORADB_X86

const DotKernel kScalar{&dot_scalar, &dot_many_scalar, "scalar"};
#ifdef VELMORADB_X86
const DotKernel kAvx2{&dot_avx2, &dot_many_avx2, "avx2_fma"};
const DotKernel kAvx2Zmm{&dot_avx2_zmm, &dot_many_avx2_zmm, "avx2_fma (512-bit registers)"};
#endif

const CodeKernel kCodesScalar{&codes_many_scalar<std::int16_t>, &codes_many_scalar<std::int8_t>, "codes scalar"};
#ifdef VELMORADB_X86
const CodeKernel kCodesAvx2{&codes_many_avx2<WidenedStep, std::int16_t>, &codes_many_avx2<StoredStep, std::int8_t>,
                             "codes avx2"};
const CodeKernel kCodesAvx512{&codes_many_avx512<std::int16_t>, &codes_many_avx512<std::int8_t>, "codes avx512bw"};
#endif

// Every form this CPU runs, plainest first; the last one is the one in force. Listed once so
// that detection and the tests that compare the forms cannot disagree.
std::vector<const DotKernel*> dot_forms() {
  std::vector<const DotKernel*> out;
#ifdef VELMORADB_X86
  if (cpu_has_avx2_fma()) out.push_back(&kAvx2);
  if (cpu_has_avx2_fma() && cpu_has_avx512f()) out.push_back(&kAvx2Zmm);
#endif
  return out;
}

std::vector<const CodeKernel*> code_forms() {
  std::vector<const CodeKernel*> out{&kCodesScalar};
#ifdef VELMORADB_X86
  if (cpu_has_avx2_fma()) out.push_back(&kCodesAvx2);
  if (cpu_has_avx2_fma() && cpu_has_avx512f() && __builtin_cpu_supports("avx512bw")) out.push_back(&kCodesAvx512);
#endif
  return out;
}

// Detected once; the static initialisers are thread-safe.
const DotKernel* detect() {
  static const DotKernel* chosen = [] {
    const auto forms = dot_forms();
    return forms.empty() ? nullptr : forms.back();
  }();
  return chosen;
}

const CodeKernel& detect_approx() {
  static const CodeKernel* chosen = code_forms().back();
  return *chosen;
}

// Written only by the test hooks, read by every active() and approx() call.
std::atomic<bool> g_force_scalar{false};
std::atomic<bool> g_force_exact{false};

}  // namespace

const DotKernel& scalar() { return kScalar; }
const DotKernel* simd() { return detect(); }

std::vector<const DotKernel*> simd_implementations() { return dot_forms(); }

const DotKernel& active() {
  const DotKernel* fast = detect();
  if (fast == nullptr || g_force_scalar.load(std::memory_order_relaxed)) return kScalar;
  return *fast;
}

const CodeKernel* approx() {
  if (g_force_exact.load(std::memory_order_relaxed)) return nullptr;
  if (g_force_scalar.load(std::memory_order_relaxed)) return &kCodesScalar;
  return &detect_approx();
}

std::vector<const CodeKernel*> code_implementations() { return code_forms(); }

std::int32_t query_code_max(std::size_t stride) {
  if (stride == 0) return 32767;
  const std::uint64_t limit = 2147483647ull / (127ull * stride);
  return static_cast<std::int32_t>(limit < 32767 ? limit : 32767);
}

namespace {

// Shared by both code forms: the scale maps the largest |v_i| to cmax.
template <class Code>
CodeInfo encode_with(const float* v, std::size_t n, double norm, Code* codes, std::int32_t cmax) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  std::fill(codes, codes + code_stride(n), Code{0});
  double max_abs = 0.0;
  for (std::size_t idx = 0; idx < n; ++idx) max_abs = std::fmax(max_abs, std::fabs(static_cast<double>(v[idx])));
  if (cmax <= 0 || !approx_norm_ok(norm) || !(max_abs > 0.0) || !std::isfinite(max_abs)) return {kNaN, kNaN};
  const double scale = max_abs / static_cast<double>(cmax);
  double err_sq = 0.0;
  for (std::size_t idx = 0; idx < n; ++idx) {
    const double x = static_cast<double>(v[idx]);
    const double c = std::clamp(std::nearbyint(x / scale), -static_cast<double>(cmax), static_cast<double>(cmax));
    codes[idx] = static_cast<Code>(c);
    const double e = x - scale * c;
    err_sq += e * e;
  }
  // f64 rounding of the sums above is far below the 1e-6 slack of code_margin; the stored
  // ratio is rounded up so the bound stays a bound.
  const float rel = std::nextafter(static_cast<float>(std::sqrt(err_sq) / norm), std::numeric_limits<float>::infinity());
  return {static_cast<float>(scale / norm), rel};
}

}  // namespace

CodeInfo encode_codes(const float* v, std::size_t n, double norm, std::int8_t* codes) {
  return encode_with(v, n, norm, codes, 127);
}

CodeInfo encode_query_codes(const float* v, std::size_t n, double norm, std::int16_t* codes) {
  return encode_with(v, n, norm, codes, query_code_max(code_stride(n)));
}

void force_exact_distances_for_test(bool on) { g_force_exact.store(on, std::memory_order_relaxed); }

void force_scalar_kernel_for_test(bool on) { g_force_scalar.store(on, std::memory_order_relaxed); }

double dot_f32(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  return active().dot(a.data(), b.data(), n);
}

double norm_f32(std::span<const float> v) {
  double sum = 0.0;
  for (const float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::sqrt(sum);
}

double cosine_distance(std::span<const float> query, double query_norm, std::span<const float> v, double v_norm) {
  if (!(query_norm > 0.0) || !(v_norm > 0.0)) return 1.0;
  return cosine_distance_from_dot(dot_f32(query, v), v_norm, query_norm);
}

std::vector<double> widen(std::span<const float> v) {
  std::vector<double> out(v.size());
  for (std::size_t idx = 0; idx < v.size(); ++idx) out[idx] = static_cast<double>(v[idx]);
  return out;
}

}  // namespace velmoradb::kernels
