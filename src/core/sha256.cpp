/*
 * Hashes a byte stream with SHA-256 and writes bytes as hexadecimal text. The constructor fixes
 * one of two compression functions, and every later block goes through that pointer. update()
 * compresses whole blocks straight from the caller's memory and keeps back only a tail shorter
 * than a block; finish() pads that tail, compresses it and writes out the state. The state, the
 * tail and the total length carry over from call to call, so one object hashes one message.
 */
#include "core/sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GIF_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace gif {
namespace {

constexpr std::size_t kBlock = 64;

constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Aligned because the SHA kernel reads four constants at a time with an aligned load, which faults
// on an address that is not a multiple of 16.
alignas(16) constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Built from shifts, so neither the host's byte order nor the alignment of p matters: 61 62 63 80
// gives 0x61626380.
uint32_t load_u32be(const uint8_t* p) noexcept {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_u32be(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The compression function as FIPS 180-4 writes it, one block after another.
void compress_portable(std::array<uint32_t, 8>& state, const uint8_t* blocks,
                       std::size_t count) noexcept {
  std::array<uint32_t, 64> w;
  for (; count > 0; --count, blocks += kBlock) {
    for (std::size_t i = 0; i < 16; ++i) w[i] = load_u32be(blocks + 4 * i);
    // Each further word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14].
    for (std::size_t i = 16; i < 64; ++i) {
      const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (std::size_t i = 0; i < 64; ++i) {
      const uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
      const uint32_t choice = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + choice + kRound[i] + w[i];
      const uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      // The order matters: each variable takes its neighbour's old value before that neighbour is
      // overwritten, and e takes d + t1 while d is still the old one.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + s0 + majority;
    }
    // The block's result is added to the state it started from; unsigned sums wrap modulo 2^32, as
    // the algorithm needs.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef GIF_SHA256_X86
// The kernel needs SSSE3 for its byte shuffles and alignr, and SSE4.1 for its blends, besides SHA
// itself. The second query overwrites the registers of the first, so the first answer is saved
// before it. A leaf the processor lacks counts as no support.
bool cpu_has_sha_extensions() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3_and_sse41 = (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3_and_sse41 && (b & bit_SHA) != 0;
}

// The same function on the SHA instructions. The state lives in two registers as ABEF and CDGH;
// each group of four rounds takes four message words, and the schedule is computed four words
// at a time, three groups ahead of its use.
__attribute__((target("sha,ssse3,sse4.1"))) void compress_sha_extensions(
    std::array<uint32_t, 8>& state, const uint8_t* blocks, std::size_t count) noexcept {
  // Reverses the bytes within each 32-bit lane, since message words are big-endian and the lanes
  // little-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The register names in the notes below read from the highest lane to the lowest; the load
  // itself gives DCBA.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  for (; count > 0; --count, blocks += kBlock) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    __m128i m[4];
    for (std::size_t i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                              byte_swap);
    }
#pragma GCC unroll 16
    // m is a ring of four registers: when group g starts, m[g & 3] holds message words 4g to 4g +
    // 3.
    for (std::size_t g = 0; g < 16; ++g) {
      const __m128i words = m[g & 3];
      __m128i msg =
          _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      // Two rounds use the low two words of msg and yield the new ABEF, while the old ABEF serves
      // as the new CDGH. The registers thus swap roles here, and swap back at the second call.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // Completes the next group's words: the register already holds w[i-16] and its sigma term,
      // and gains w[i-7] and the sigma of w[i-2]. Group 3 makes words 16 to 19, group 14 the last,
      // 60 to 63.
      if (g >= 3 && g <= 14) {
        __m128i& next = m[(g + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(words, m[(g + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, words);
      }
      // Brings the upper two words down for the second pair of rounds.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Must follow the step above, which still reads this register's plain words for w[i-7]; from
      // here on it holds a partial sum.
      if (g >= 1 && g <= 12) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], words);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}
#endif

// Falls back to the portable function where the build has no SHA kernel. It does not ask the
// processor, so the caller must have checked available().
Sha256::Compress compress_for(Sha256::Kernel kernel) noexcept {
#ifdef GIF_SHA256_X86
  if (kernel == Sha256::Kernel::ShaExtensions) return compress_sha_extensions;
#else
  (void)kernel;
#endif
  return compress_portable;
}

}  // namespace

bool Sha256::available(Kernel kernel) noexcept {
  if (kernel == Kernel::Portable) return true;
#ifdef GIF_SHA256_X86
  // The processor is asked once, on the first call that gets here; later calls reuse the answer.
  static const bool has_sha = cpu_has_sha_extensions();
  return has_sha;
#else
  return false;
#endif
}

Sha256::Sha256() noexcept
    : Sha256(available(Kernel::ShaExtensions) ? Kernel::ShaExtensions : Kernel::Portable) {}

Sha256::Sha256(Kernel kernel) noexcept : compress_(compress_for(kernel)), state_(kInitialState) {}

void Sha256::update(std::span<const uint8_t> bytes) noexcept {
  total_ += bytes.size();
  // Tops up a held tail first, so that blocks are compressed in message order. With 60 bytes held
  // and 10 fed, 4 complete the block and 6 become the new tail.
  if (pending_size_ > 0) {
    const std::size_t take = std::min(kBlock - pending_size_, bytes.size());
    std::memcpy(pending_.data() + pending_size_, bytes.data(), take);
    pending_size_ += take;
    bytes = bytes.subspan(take);
    if (pending_size_ < kBlock) return;
    compress_(state_, pending_.data(), 1);
    pending_size_ = 0;
  }
  const std::size_t whole = bytes.size() / kBlock;
  if (whole > 0) compress_(state_, bytes.data(), whole);
  bytes = bytes.subspan(whole * kBlock);
  if (!bytes.empty()) std::memcpy(pending_.data(), bytes.data(), bytes.size());
  // Always below 64 here, which leaves finish() room for its marker byte.
  pending_size_ = bytes.size();
}

Sha256Digest Sha256::finish() noexcept {
  // Padding: a 1 bit, zeros up to 8 bytes before a block's end, the length in bits.
  const uint64_t bits = total_ * 8;
  pending_[pending_size_++] = 0x80;
  // The marker left no room for the length, so it moves to a block of its own: a tail of 55 bytes
  // still fits in one block, one of 56 takes two.
  if (pending_size_ > kBlock - 8) {
    std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(pending_size_), pending_.end(), 0);
    compress_(state_, pending_.data(), 1);
    pending_size_ = 0;
  }
  std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(pending_size_), pending_.end() - 8, 0);
  store_u32be(pending_.data() + kBlock - 8, static_cast<uint32_t>(bits >> 32));
  store_u32be(pending_.data() + kBlock - 4, static_cast<uint32_t>(bits));
  compress_(state_, pending_.data(), 1);
  pending_size_ = 0;

  Sha256Digest digest;
  for (std::size_t i = 0; i < state_.size(); ++i) store_u32be(digest.data() + 4 * i, state_[i]);
  return digest;
}

std::string hex_text(std::span<const uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High digit first: 0xA7 becomes "a7".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace gif
