#include "core/lzw_encode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "core/lzw.h"

namespace gif {
namespace {

// Each thread's tables. A build without threads keeps them in statics: a thread_local with a
// destructor needs __cxa_thread_atexit, which WASI's libc does not have.
#if defined(GIF_NO_THREADS)
#define GIF_PER_THREAD static
#else
#define GIF_PER_THREAD thread_local
#endif

static_assert(std::endian::native == std::endian::little,
              "the bit writer stores its accumulator as little-endian bytes");

// Codes packed least significant bit first, a 64-bit accumulator stored four bytes at a time.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) noexcept : out_(out), start_(out) {}

  void put(uint32_t code, uint32_t width) noexcept {
    acc_ |= uint64_t{code} << bits_;
    bits_ += width;
    total_ += width;
    if (bits_ >= 32) {
      const auto low = static_cast<uint32_t>(acc_);
      std::memcpy(out_, &low, 4);
      out_ += 4;
      acc_ >>= 32;
      bits_ -= 32;
    }
  }

  // Writes the bits left over, a partial last byte padded with zeros; returns the bytes written.
  std::size_t finish() noexcept {
    const auto low = static_cast<uint32_t>(acc_);
    std::memcpy(out_, &low, 4);
    out_ += (bits_ + 7) / 8;
    acc_ = 0;
    bits_ = 0;
    return static_cast<std::size_t>(out_ - start_);
  }

  [[nodiscard]] uint64_t total_bits() const noexcept { return total_; }

 private:
  uint8_t* out_;
  uint8_t* start_;
  uint64_t acc_ = 0;
  uint32_t bits_ = 0;
  uint64_t total_ = 0;
};

// The string table as a hash of (prefix code, value) to the code of that string. A slot holds
// the key in its upper 20 bits and the code in its lower 12; all ones is no key, since no
// string extends code 4095 (the table's last). Cleared by the list of slots it filled.
// 65536 slots (256 KiB, in the second-level cache) for at most 4096 strings: a lookup almost
// always ends at its first slot, and the probe loop's branch is almost never mispredicted; with
// 16384 slots, the second probes cost more than the misses in the first-level cache saved.
class HashTable {
 public:
  static constexpr bool kRuns = false;
  static constexpr uint32_t kBits = 16;
  static constexpr uint32_t kSlots = uint32_t{1} << kBits;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  HashTable() noexcept { slots_.fill(kEmpty); }

  void prefetch(uint32_t prefix, uint32_t value) const noexcept {
    const uint32_t key = prefix << 8 | value;
    __builtin_prefetch(&slots_[(key * 0x9E3779B1u) >> (32 - kBits)]);
  }

  // The code of the string, 0 for none; `slot` is where it lies or would go.
  [[nodiscard]] uint32_t find(uint32_t prefix, uint32_t value, uint32_t& slot) const noexcept {
    const uint32_t key = prefix << 8 | value;
    uint32_t at = (key * 0x9E3779B1u) >> (32 - kBits);
    for (;;) {
      const uint32_t held = slots_[at];
      if (held == kEmpty) break;
      if ((held >> 12) == key) {
        slot = at;
        return held & 0xFFFu;
      }
      at = (at + 1) & (kSlots - 1);
    }
    slot = at;
    return 0;
  }

  void put(uint32_t slot, uint32_t prefix, uint32_t value, uint32_t code) noexcept {
    slots_[slot] = (prefix << 8 | value) << 12 | code;
    used_[count_++] = static_cast<uint16_t>(slot);
  }

  void clear() noexcept {
    for (uint32_t i = 0; i < count_; ++i) slots_[used_[i]] = kEmpty;
    count_ = 0;
  }

 private:
  std::array<uint32_t, kSlots> slots_;
  std::array<uint16_t, kLzwTableSize> used_{};
  uint32_t count_ = 0;
};

// The string table as an array indexed by prefix code and value, for small alphabets: a lookup
// is one load, with no hash and no probe. 0 is no code, since no string's code is below the
// first free one. Cleared by the list of slots it filled.
//
// It also keeps, for each value v, the codes of the strings v, vv, vvv, ... it holds: the strings
// of one repeated value are always v^1 to v^m for some m (each one's prefix is the one before),
// so a run of v can be matched by arithmetic on its length instead of a lookup a value.
class DenseTable {
 public:
  static constexpr bool kRuns = true;

  // `next` holds 4096 << bits entries, all zero; `runs` 4096 << bits, whatever they hold.
  DenseTable(uint16_t* next, uint16_t* runs, uint8_t bits) noexcept
      : next_(next), runs_(runs), bits_(bits) {
    reset_runs();
  }
  DenseTable(const DenseTable&) = delete;
  DenseTable& operator=(const DenseTable&) = delete;
  ~DenseTable() { clear(); }  // the array is left all zero for the next user

  [[nodiscard]] uint32_t find(uint32_t prefix, uint32_t value, uint32_t& slot) const noexcept {
    slot = prefix << bits_ | value;
    return next_[slot];
  }

  void put(uint32_t slot, uint32_t prefix, uint32_t value, uint32_t code) noexcept {
    next_[slot] = static_cast<uint16_t>(code);
    used_[count_++] = slot;
    if (prefix == run_top_[value]) {
      // value^(m+1): the longest string of this value grows by one.
      run_top_[value] = static_cast<uint16_t>(code);
      runs_[value * kLzwTableSize + ++run_length_[value]] = static_cast<uint16_t>(code);
    }
  }

  void clear() noexcept {
    for (uint32_t i = 0; i < count_; ++i) next_[used_[i]] = 0;
    count_ = 0;
    reset_runs();
  }

  // The longest string of `value` repeated that the table holds (at least 1, the root).
  [[nodiscard]] uint32_t run_length(uint32_t value) const noexcept { return run_length_[value]; }
  // The code of `value` repeated `length` times, 1 <= length <= run_length(value).
  [[nodiscard]] uint32_t run_code(uint32_t value, uint32_t length) const noexcept {
    return runs_[value * kLzwTableSize + length];
  }

 private:
  void reset_runs() noexcept {
    const uint32_t values = uint32_t{1} << bits_;
    for (uint32_t v = 0; v < values; ++v) {
      run_top_[v] = static_cast<uint16_t>(v);
      run_length_[v] = 1;
      runs_[v * kLzwTableSize + 1] = static_cast<uint16_t>(v);
    }
  }

  uint16_t* next_;
  uint16_t* runs_;
  uint8_t bits_;
  std::array<uint16_t, 16> run_top_{};
  std::array<uint16_t, 16> run_length_{};
  std::array<uint32_t, kLzwTableSize> used_{};
  uint32_t count_ = 0;
};

// Alphabets of up to 2^kDenseBits values use a DenseTable (4096 << kDenseBits entries), larger
// ones the hash: their array would not stay in the cache.
constexpr uint8_t kDenseBits = 4;
static_assert((1u << kDenseBits) <= 16, "DenseTable keeps the runs of 16 values");

// Once the table is full, how it does is compared with how it did while it filled: over the
// first kFirstCheckCodes codes, then over the first kDeferredWindowCodes, then over each stretch
// of kDeferredWindowCodes (LZW_ENCODE.md: the values were chosen on the bench inputs and the
// fixtures).
constexpr uint64_t kFirstCheckCodes = 128;
constexpr uint64_t kDeferredWindowCodes = 256;

}  // namespace

uint8_t min_code_size_for(std::span<const uint8_t> indices) noexcept {
  // Blocks of values ORed together by a loop without a branch, which the compiler widens to
  // vector registers; done as soon as a value of eight bits is seen (most 256-colour images show
  // one within their first block).
  constexpr std::size_t kBlock = 4096;
  const uint8_t* p = indices.data();
  const std::size_t n = indices.size();
  uint64_t seen = 0;
  std::size_t pos = 0;
  for (; pos + kBlock <= n && (seen & 0x8080808080808080u) == 0; pos += kBlock) {
    std::array<uint64_t, 4> lanes{};
    for (std::size_t k = 0; k < kBlock; k += 32) {
      for (std::size_t j = 0; j < 4; ++j) {
        uint64_t word = 0;
        std::memcpy(&word, p + pos + k + 8 * j, 8);
        lanes[j] |= word;
      }
    }
    seen |= lanes[0] | lanes[1] | lanes[2] | lanes[3];
  }
  if ((seen & 0x8080808080808080u) == 0) {
    for (; pos < n; ++pos) seen |= p[pos];
  }
  uint8_t folded = 0;
  for (unsigned b = 0; b < 64; b += 8) folded |= static_cast<uint8_t>(seen >> b);
  return std::max<uint8_t>(static_cast<uint8_t>(std::bit_width(folded)), 2);
}

std::size_t max_lzw_bytes(std::size_t count) noexcept {
  // Every stretch's worst case (see stretch_bytes), and room for the word-wide writes.
  return count * 3 / 2 + count / 2048 + 256;
}

namespace {

// The most bytes the codes of a stretch of `count` values take: a code of at most 12 bits for
// each value, a clear code at most every 3838 codes (a 4096-entry table from minimum code size
// 8 holds 3838 strings), the first clear, the last code and the end (or clear) code, and the
// bytes of the last word written.
[[nodiscard]] std::size_t stretch_bytes(std::size_t count) noexcept {
  return count * 3 / 2 + count / 2048 + 48;
}

// One stretch of an image's values coded with a table of its own. A stretch after the first
// starts where the one before it left the decoder, just after a clear code, so the stretches'
// codes joined are the image's codes; each but the last ends with a clear code, the last with
// the end code.
template <class Table>
class Coder {
 public:
  Coder(Table& table, uint8_t* out, uint8_t min_code_size, ClearPolicy policy) noexcept
      : table_(table),
        writer_(out),
        clear_code_(uint32_t{1} << min_code_size),
        first_free_(clear_code_ + 2),
        start_width_(min_code_size + 1u),
        width_(start_width_),
        next_code_(first_free_),
        policy_(policy) {}

  void begin(uint32_t first_value, bool first_stretch) noexcept {
    if (first_stretch) writer_.put(clear_code_, width_);
    segment_bits_ = writer_.total_bits();
    prefix_ = first_value;
  }

  // Codes values from `i` (1 and on) of the stretch at `in`, which holds `n`: one value, or a
  // whole run of one value. Returns where the next value is.
  [[gnu::always_inline]] std::size_t advance(const uint8_t* in, std::size_t i,
                                             std::size_t n) noexcept {
    const uint32_t value = in[i];
    if constexpr (Table::kRuns) {
      // The string so far is the root `value` and `value` comes again: a run.
      if (prefix_ == value) [[unlikely]]
        return run(in, i, n);
    }
    if constexpr (!Table::kRuns) {
      // Should value i end the string, value i + 1 is looked up after root `value`: its slot
      // is known now, before this lookup's outcome.
      if (i + 1 < n) table_.prefetch(value, in[i + 1]);
    }
    step(value, i);
    return i + 1;
  }

 private:
  [[gnu::always_inline]] void step(uint32_t value, std::size_t i) noexcept {
    uint32_t slot = 0;
    if (const uint32_t code = table_.find(prefix_, value, slot); code != 0) [[likely]] {
      prefix_ = code;
      return;
    }
    miss(slot, value, i);
  }

  // The string ends before value i, which does not extend it: its code is written, the string
  // extended by `value` added (while the table has room), and `value` starts the next string.
  [[gnu::always_inline]] void miss(uint32_t slot, uint32_t value, std::size_t i) noexcept {
    writer_.put(prefix_, width_);
    if (next_code_ < kLzwTableSize) {
      table_.put(slot, prefix_, value, next_code_);
      prefix_ = value;
      if (next_code_ == (uint32_t{1} << width_) && width_ < 12) ++width_;
      ++next_code_;
      if (next_code_ == kLzwTableSize) table_filled(i);
      return;
    }
    prefix_ = value;
    full_table_code(i);
  }

  // The string is the root in[i - 1] and in[i] repeats it. The run's values are matched against
  // v^1 .. v^m, the repeats the table holds, by their count: the codes written and the strings
  // added are those a lookup a value would give, and so is the string left at the run's end.
  [[gnu::noinline]] std::size_t run(const uint8_t* in, std::size_t i, std::size_t n) noexcept {
    const uint32_t value = prefix_;
    const std::size_t end = i + same_values(in + i, n - i, static_cast<uint8_t>(value));
    uint32_t have = 1;  // the string is value^have
    for (;;) {
      const uint32_t longest = table_.run_length(value);
      if (end - i <= longest - have) {
        prefix_ = table_.run_code(value, have + static_cast<uint32_t>(end - i));
        return end;
      }
      // value^longest, then value i + (longest - have) misses.
      i += longest - have;
      prefix_ = table_.run_code(value, longest);
      uint32_t slot = 0;
      (void)table_.find(prefix_, value, slot);
      miss(slot, value, i);
      ++i;
      have = 1;
    }
  }

  // How many of the `n` values at `p` are `value`, from the first.
  [[nodiscard]] static std::size_t same_values(const uint8_t* p, std::size_t n,
                                               uint8_t value) noexcept {
    const uint64_t pattern = uint64_t{value} * 0x0101010101010101u;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      uint64_t word = 0;
      std::memcpy(&word, p + k, 8);
      if (const uint64_t differ = word ^ pattern; differ != 0) {
        return k + static_cast<std::size_t>(std::countr_zero(differ) / 8);
      }
    }
    while (k < n && p[k] == value) ++k;
    return k;
  }

 public:
  // Writes the last code and the end code (or, `last` false, a clear code); returns the bits of
  // the stretch.
  uint64_t end(bool last) noexcept {
    writer_.put(prefix_, width_);
    // The decoder makes an entry as it reads this last code, which may widen the next one.
    if (next_code_ < kLzwTableSize && next_code_ == (uint32_t{1} << width_) && width_ < 12) {
      ++width_;
    }
    writer_.put(last ? clear_code_ + 1 : clear_code_, width_);
    const uint64_t bits = writer_.total_bits();
    (void)writer_.finish();
    return bits;
  }

 private:
  void table_filled(std::size_t i) noexcept {
    build_bits_ = writer_.total_bits() - segment_bits_;
    build_values_ = i - segment_start_;
    window_codes_ = 0;
    window_bits_ = writer_.total_bits();
    window_start_ = i;
    next_check_ = kFirstCheckCodes;
  }

  void full_table_code(std::size_t i) noexcept {
    bool clear = false;
    switch (policy_) {
      case ClearPolicy::WhenFull:
        clear = true;
        break;
      case ClearPolicy::Never:
        break;
      case ClearPolicy::Deferred:
        if (++window_codes_ == next_check_) {
          const uint64_t bits = writer_.total_bits() - window_bits_;
          const uint64_t values = i - window_start_;
          // Worse per value than while the table filled: a fresh table would do better.
          clear = bits * build_values_ > build_bits_ * values;
          if (next_check_ < kDeferredWindowCodes) {
            next_check_ *= 2;
          } else {
            window_codes_ = 0;
            window_bits_ = writer_.total_bits();
            window_start_ = i;
          }
        }
        break;
    }
    if (!clear) return;
    writer_.put(clear_code_, width_);
    table_.clear();
    width_ = start_width_;
    next_code_ = first_free_;
    segment_bits_ = writer_.total_bits();
    segment_start_ = i;
  }

  Table& table_;
  BitWriter writer_;
  const uint32_t clear_code_;
  const uint32_t first_free_;
  const uint32_t start_width_;
  uint32_t width_;
  uint32_t next_code_;
  ClearPolicy policy_;
  uint32_t prefix_ = 0;
  // How the table did while it filled (bits per value), then the stretch being measured.
  uint64_t segment_bits_ = 0;
  std::size_t segment_start_ = 0;
  uint64_t build_bits_ = 0;
  uint64_t build_values_ = 0;
  uint64_t window_codes_ = 0;
  uint64_t window_bits_ = 0;
  std::size_t window_start_ = 0;
  uint64_t next_check_ = kFirstCheckCodes;
};

// Appends `bits` bits at `from` to the stream of `at` bits at `out`, whose last byte's unused
// high bits are 0; `from` lies at or after the byte the stream would end in, so that bytes are
// read before they are written over.
void join_bits(uint8_t* out, uint64_t at, const uint8_t* from, uint64_t bits) noexcept {
  uint8_t* to = out + static_cast<std::size_t>(at / 8);
  const std::size_t bytes = static_cast<std::size_t>((bits + 7) / 8);
  const unsigned shift = static_cast<unsigned>(at % 8);
  if (shift == 0) {
    std::memmove(to, from, bytes);
    return;
  }
  uint8_t carry = static_cast<uint8_t>(*to & ((1u << shift) - 1));
  // Eight bytes a step: each word is read before the bytes it lands on are written, and those
  // lie at or before it.
  std::size_t k = 0;
  uint64_t wide = carry;
  for (; k + 8 <= bytes; k += 8) {
    uint64_t word = 0;
    std::memcpy(&word, from + k, 8);
    const uint64_t shifted = wide | word << shift;
    std::memcpy(to + k, &shifted, 8);
    wide = word >> (64 - shift);
  }
  carry = static_cast<uint8_t>(wide);
  for (; k < bytes; ++k) {
    const uint8_t b = from[k];
    to[k] = static_cast<uint8_t>(carry | (b << shift));
    carry = static_cast<uint8_t>(b >> (8 - shift));
  }
  to[bytes] = carry;
}

// The values cut into kStreams stretches, coded together in one loop: each stretch's lookups
// wait on its own table alone, so the processor overlaps the stretches' waits.
// A part of an image that is not `first` starts just after a clear code, one that is not `last`
// ends with one (see Coder). Returns the bits written.
template <class Table, std::size_t kStreams>
uint64_t encode_streams(std::array<Table*, kStreams> tables, std::span<const uint8_t> indices,
                        uint8_t min_code_size, std::span<uint8_t> out, ClearPolicy policy,
                        bool first, bool last) noexcept {
  const std::size_t n = indices.size();
  if constexpr (kStreams == 1) {
    // A local coder whose address goes nowhere: the compiler keeps its state in registers,
    // where one in `storage` below would be stored and loaded again around every code written.
    Coder<Table> coder(*tables[0], out.data(), min_code_size, policy);
    coder.begin(indices[0], first);
    const uint8_t* in = indices.data();
    for (std::size_t i = 1; i < n;) i = coder.advance(in, i, n);
    return coder.end(last);
  }
  const std::size_t length = n / kStreams;
  // Each stretch writes into its own region of `out`, the first at its start.
  std::array<std::size_t, kStreams> start{};
  std::array<std::size_t, kStreams> count{};
  for (std::size_t k = 0; k < kStreams; ++k) {
    start[k] = k * length;
    count[k] = k + 1 < kStreams ? length : n - start[k];
  }
  std::array<std::size_t, kStreams> region{};
  for (std::size_t k = 1; k < kStreams; ++k) {
    region[k] = region[k - 1] + stretch_bytes(count[k - 1]);
  }
  using StreamCoder = Coder<Table>;
  alignas(StreamCoder) std::array<std::byte, sizeof(StreamCoder) * kStreams> storage;
  auto* coders = reinterpret_cast<StreamCoder*>(storage.data());
  for (std::size_t k = 0; k < kStreams; ++k) {
    ::new (&coders[k]) StreamCoder(*tables[k], out.data() + region[k], min_code_size, policy);
    coders[k].begin(indices[start[k]], first && k == 0);
  }
  // Each stretch from its second value; side by side while none has ended (a run moves one
  // stretch on by many values), then each to its end.
  std::array<const uint8_t*, kStreams> in{};
  std::array<std::size_t, kStreams> at{};
  for (std::size_t k = 0; k < kStreams; ++k) {
    in[k] = indices.data() + start[k];
    at[k] = 1;
  }
  for (bool ended = false; !ended;) {
    for (std::size_t k = 0; k < kStreams; ++k) {
      at[k] = coders[k].advance(in[k], at[k], count[k]);
      ended |= at[k] == count[k];
    }
  }
  for (std::size_t k = 0; k < kStreams; ++k) {
    while (at[k] < count[k]) at[k] = coders[k].advance(in[k], at[k], count[k]);
  }
  uint64_t total = 0;
  for (std::size_t k = 0; k < kStreams; ++k) {
    const uint64_t bits = coders[k].end(last && k + 1 == kStreams);
    if (k > 0) join_bits(out.data(), total, out.data() + region[k], bits);
    total += bits;
    coders[k].~StreamCoder();
  }
  return total;
}

// Images of this many values and more are coded as kInterleaved stretches.
constexpr std::size_t kInterleaveValues = std::size_t{1} << 16;
constexpr std::size_t kInterleaved = 4;
constexpr std::size_t kHashStreams = 1;

template <class Table, std::size_t kStreams>
uint64_t encode_with(std::span<Table> tables, std::span<const uint8_t> indices,
                     uint8_t min_code_size, std::span<uint8_t> out, ClearPolicy policy, bool first,
                     bool last) noexcept {
  if constexpr (kStreams > 1) {
    if (indices.size() >= kInterleaveValues) {
      std::array<Table*, kStreams> each{};
      for (std::size_t k = 0; k < kStreams; ++k) each[k] = &tables[k];
      return encode_streams<Table, kStreams>(each, indices, min_code_size, out, policy, first,
                                             last);
    }
  }
  return encode_streams<Table, 1>({&tables[0]}, indices, min_code_size, out, policy, first, last);
}

// One part of an image's values (at least one) coded on this thread; returns the bits written.
// A long part on the array table is cut into `stretches` (1, 2 or kInterleaved).
uint64_t encode_part(std::span<const uint8_t> indices, uint8_t min_code_size,
                     std::span<uint8_t> out, ClearPolicy policy, bool first, bool last,
                     std::size_t stretches = kInterleaved) noexcept {
  if (min_code_size <= kDenseBits) {
    // Each thread keeps its arrays: the tables, all zero between calls, then their runs.
    constexpr std::size_t kEntries = std::size_t{kLzwTableSize} << kDenseBits;
    GIF_PER_THREAD std::unique_ptr<uint16_t[]> dense(new (std::nothrow)
                                                         uint16_t[2 * kEntries * kInterleaved]());
    if (dense) {
      // Side by side, each as long as this alphabet needs: the tables of a 4-value alphabet lie
      // in one stretch of memory, not at 128 KiB strides that would share their cache sets.
      const std::size_t used = std::size_t{kLzwTableSize} << min_code_size;
      uint16_t* const runs = dense.get() + kEntries * kInterleaved;
      std::array<DenseTable, kInterleaved> tables = [&]<std::size_t... K>(
          std::index_sequence<K...>) {
        return std::array<DenseTable, kInterleaved>{
            DenseTable(dense.get() + K * used, runs + K * used, min_code_size)...};
      }
      (std::make_index_sequence<kInterleaved>());
      switch (stretches) {
        case 1:
          return encode_with<DenseTable, 1>(tables, indices, min_code_size, out, policy, first,
                                            last);
        case 2:
          return encode_with<DenseTable, 2>(tables, indices, min_code_size, out, policy, first,
                                            last);
        default:
          return encode_with<DenseTable, kInterleaved>(tables, indices, min_code_size, out, policy,
                                                       first, last);
      }
    }
  }
  GIF_PER_THREAD std::array<HashTable, kHashStreams> kept;
  // Reached through a pointer the compiler cannot trace to the thread-local object: otherwise
  // it may work the object's address out again at every lookup, which in a shared library (the
  // addon) is a call to __tls_get_addr.
  std::array<HashTable, kHashStreams>* volatile opaque = &kept;
  std::array<HashTable, kHashStreams>& tables = *opaque;
  for (HashTable& t : tables) t.clear();
  return encode_with<HashTable, kHashStreams>(tables, indices, min_code_size, out, policy, first,
                                              last);
}

// Images of at least twice this many values are cut into parts of at least this many, up to two
// a thread, when threads are given: the threads take parts as they come free, so that a helper
// that wakes late holds up less of the call.
constexpr std::size_t kPartValues = std::size_t{1} << 17;

}  // namespace

std::size_t encode_lzw(std::span<const uint8_t> indices, uint8_t min_code_size,
                       std::span<uint8_t> out, ClearPolicy policy) noexcept {
  if (indices.empty()) {
    BitWriter writer(out.data());
    writer.put(uint32_t{1} << min_code_size, min_code_size + 1u);
    writer.put((uint32_t{1} << min_code_size) + 1, min_code_size + 1u);
    return writer.finish();
  }
  const uint64_t bits = encode_part(indices, min_code_size, out, policy, true, true);
  return static_cast<std::size_t>((bits + 7) / 8);
}

Result<std::size_t> encode_lzw(std::span<const uint8_t> indices, uint8_t min_code_size,
                               std::span<uint8_t> out, ClearPolicy policy, Workers& workers) {
  std::size_t parts = std::min<std::size_t>(2 * workers.size(), indices.size() / kPartValues);
  std::size_t stretches = 1;
  if (min_code_size <= kDenseBits) {
    // An image on the array table is cut in no more places than on one thread: its strings are
    // long (runs, flat areas), and every cut throws a table of them away. On 8 threads, 8 parts
    // of 4 stretches wrote the flat bench input in 77,941 bytes instead of 44,417.
    parts = std::min(parts, kInterleaved);
    stretches = kInterleaved / std::max<std::size_t>(parts, 1) >= 2 ? 2 : 1;
  }
  if (parts < 2) return encode_lzw(indices, min_code_size, out, policy);
  const std::size_t length = indices.size() / parts;
  std::vector<std::unique_ptr<uint8_t[]>> codes(parts);
  std::vector<uint64_t> bits(parts);
  GIF_TRY(workers.parallel_for(parts, [&](std::size_t j, unsigned) {
    const std::size_t begin = j * length;
    const std::size_t count = j + 1 < parts ? length : indices.size() - begin;
    const std::size_t capacity = max_lzw_bytes(count);
    codes[j] = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    bits[j] =
        encode_part(indices.subspan(begin, count), min_code_size,
                    std::span(codes[j].get(), capacity), policy, j == 0, j + 1 == parts, stretches);
  }));
  // The parts' codes joined, in order: each after the clear code that ends the one before.
  uint64_t total = 0;
  for (std::size_t j = 0; j < parts; ++j) {
    const std::size_t bytes = static_cast<std::size_t>((bits[j] + 7) / 8);
    if (total % 8 == 0) {
      std::memcpy(out.data() + static_cast<std::size_t>(total / 8), codes[j].get(), bytes);
    } else {
      join_bits(out.data(), total, codes[j].get(), bits[j]);
    }
    total += bits[j];
  }
  return static_cast<std::size_t>((total + 7) / 8);
}

void append_sub_blocks(std::span<const uint8_t> codes, std::vector<uint8_t>& out) {
  const std::size_t blocks = (codes.size() + 254) / 255;
  out.reserve(out.size() + codes.size() + blocks + 1);
  for (std::size_t pos = 0; pos < codes.size(); pos += 255) {
    const std::size_t k = std::min<std::size_t>(255, codes.size() - pos);
    out.push_back(static_cast<uint8_t>(k));
    out.insert(out.end(), codes.begin() + static_cast<std::ptrdiff_t>(pos),
               codes.begin() + static_cast<std::ptrdiff_t>(pos + k));
  }
  out.push_back(0);
}

Status append_lzw_sub_blocks(std::span<const uint8_t> indices, uint8_t min_code_size,
                             std::vector<uint8_t>& out, ClearPolicy policy, Workers* workers) {
  // Written before it is read: no need to clear it first.
  const std::size_t capacity = max_lzw_bytes(indices.size());
  const auto codes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  const std::span<uint8_t> room(codes.get(), capacity);
  std::size_t size = 0;
  if (workers != nullptr) {
    GIF_ASSIGN_OR_RETURN(size, encode_lzw(indices, min_code_size, room, policy, *workers));
  } else {
    size = encode_lzw(indices, min_code_size, room, policy);
  }
  append_sub_blocks(std::span<const uint8_t>(codes.get(), size), out);
  return {};
}

}  // namespace gif
