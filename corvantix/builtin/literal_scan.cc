#include "corvantix/builtin/literal_scan.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define VD_SIMD 1
#endif

namespace corvantix::inline builtin {

namespace {

// Bytes in the order of how often they show up in text and source code,
// the most common first; a byte not listed counts as rarer than all.
constexpr std::string_view kCommonFirst =
    " etn\naoisrhldcumpfg_,.();*/ywb=-\tvk\"01x><#TSEACIRNOLPDM2:'{}[]34586790FBHUGWVYKXjqz&|!+\\$%@?~^`JQZ\r";

// Higher for a more common byte (0 for the unlisted ones).
int Commonness(unsigned char b) {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (size_t k = 0; k < kCommonFirst.size(); ++k) {
      t[static_cast<unsigned char>(kCommonFirst[k])] = static_cast<uint8_t>(kCommonFirst.size() - k);
    }
    // Zero bytes fill binary files.
    t[0] = static_cast<uint8_t>(kCommonFirst.size() / 2);
    return t;
  }();
  return table[b];
}

// The offsets of the two least common bytes of `s` (the same offset twice
// for a single byte).
std::pair<size_t, size_t> RarestTwo(std::string_view s) {
  size_t a = 0;
  for (size_t k = 1; k < s.size(); ++k) {
    if (Commonness(static_cast<unsigned char>(s[k])) < Commonness(static_cast<unsigned char>(s[a]))) a = k;
  }
  if (s.size() == 1) return {a, a};
  size_t b = a == 0 ? 1 : 0;
  for (size_t k = 0; k < s.size(); ++k) {
    if (k != a && Commonness(static_cast<unsigned char>(s[k])) < Commonness(static_cast<unsigned char>(s[b]))) b = k;
  }
  return {a, b};
}

// How often a search for `s` stops at a false candidate: lower is better.
int Score(std::string_view s) {
  auto [a, b] = RarestTwo(s);
  int one = Commonness(static_cast<unsigned char>(s[a]));
  if (a == b) return 4 * 256 + one;  // one byte alone: every occurrence stops
  return one + Commonness(static_cast<unsigned char>(s[b]));
}

// The length of the UTF-8 sequence that starts with `c` (1 for any byte
// that starts none: RE2 refuses such a pattern before this is asked).
size_t SeqLen(unsigned char c) {
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

// Reads an expression left to right at its top level, collecting the runs
// of literal characters that every match holds in that order.
class Extractor {
 public:
  explicit Extractor(std::string_view p) : p_(p) {}

  // False when some syntax is not followed: no literal may be trusted.
  bool Run() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      switch (c) {
        case '|':
          return false;  // top-level alternation: no text is needed by every branch
        case ')':
          return false;
        case '(':
          if (!SkipGroup()) return false;
          Break();
          break;
        case '[':
          if (!SkipClass()) return false;
          Break();
          break;
        case '.':
        case '^':
        case '$':
          ++i_;
          Break();
          break;
        case '*':
        case '+':
        case '?':
        case '{':
          if (!Quantifier()) return false;
          break;
        case '\\':
          if (!Escape()) return false;
          break;
        default: {
          size_t len = SeqLen(static_cast<unsigned char>(c));
          if (i_ + len > p_.size()) return false;
          AddChar(p_.substr(i_, len));
          i_ += len;
        }
      }
    }
    Flush();
    return true;
  }

  const std::vector<std::string>& Runs() const { return runs_; }
  bool Pure() const { return pure_; }

 private:
  void Flush() {
    if (!cur_.empty()) runs_.push_back(std::move(cur_));
    cur_.clear();
    last_ = std::string::npos;
  }
  // Something other than a literal character: the run before it ends.
  void Break() {
    pure_ = false;
    Flush();
  }
  void AddChar(std::string_view ch) {
    last_ = cur_.size();
    cur_.append(ch);
  }

  bool Escape() {
    if (i_ + 1 >= p_.size()) return false;
    const unsigned char d = static_cast<unsigned char>(p_[i_ + 1]);
    i_ += 2;
    if (d >= 0x80) return false;
    if (std::isalnum(d) == 0) {
      AddChar(std::string_view(&p_[i_ - 1], 1));  // \. \( \\ ...: the character itself
      return true;
    }
    switch (d) {
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S':  // classes
      case 'b': case 'B': case 'A': case 'z':                      // empty-width
        Break();
        return true;
      case 'n': AddChar("\n"); return true;
      case 't': AddChar("\t"); return true;
      case 'r': AddChar("\r"); return true;
      case 'f': AddChar("\f"); return true;
      case 'v': AddChar("\v"); return true;
      default:
        return false;  // \x, \p, \Q, \C, octal and the rest
    }
  }

  // "*", "+", "?", "{n}", "{n,}", "{n,m}", each maybe followed by "?".
  bool Quantifier() {
    size_t min = 0;
    const char c = p_[i_];
    if (c == '{') {
      size_t j = i_ + 1, digits = 0;
      min = 0;
      while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j])) != 0) {
        if (min < 100000) min = min * 10 + static_cast<size_t>(p_[j] - '0');
        ++j;
        ++digits;
      }
      if (digits == 0) return false;  // "{" that is no repetition reads as itself: not followed here
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j])) != 0) ++j;
      }
      if (j >= p_.size() || p_[j] != '}') return false;
      i_ = j + 1;
    } else {
      min = c == '+' ? 1 : 0;
      ++i_;
    }
    if (i_ < p_.size() && p_[i_] == '?') ++i_;
    pure_ = false;
    // The repeated character: gone from the run when it may be absent; kept
    // when it must be there, but what follows is no longer next to it.
    if (last_ != std::string::npos && min == 0) cur_.resize(last_);
    Flush();
    return true;
  }

  // The end of the class at j ("[" ... "]"), or npos.
  size_t ClassEnd(size_t j) const {
    size_t k = j + 1;
    if (k < p_.size() && p_[k] == '^') ++k;
    if (k < p_.size() && p_[k] == ']') ++k;  // a "]" first is a member
    while (k < p_.size()) {
      if (p_[k] == '\\') {
        k += 2;
      } else if (p_.compare(k, 2, "[:") == 0) {
        size_t e = p_.find(":]", k + 2);
        if (e == std::string_view::npos) return std::string_view::npos;
        k = e + 2;
      } else if (p_[k] == ']') {
        return k + 1;
      } else {
        ++k;
      }
    }
    return std::string_view::npos;
  }

  bool SkipClass() {
    size_t e = ClassEnd(i_);
    if (e == std::string_view::npos) return false;
    i_ = e;
    return true;
  }

  // A group with everything inside it; case folding anywhere gives up.
  bool SkipGroup() {
    int depth = 0;
    size_t j = i_;
    while (j < p_.size()) {
      const char c = p_[j];
      if (c == '\\') {
        j += 2;
        continue;
      }
      if (c == '[') {
        size_t e = ClassEnd(j);
        if (e == std::string_view::npos) return false;
        j = e;
        continue;
      }
      if (c == '(') {
        if (p_.compare(j, 2, "(?") == 0 && j + 2 < p_.size() && p_[j + 2] != 'P' && p_[j + 2] != '<') {
          for (size_t k = j + 2; k < p_.size() && p_[k] != ':' && p_[k] != ')'; ++k) {
            if (p_[k] == 'i') return false;
          }
        }
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) {
          i_ = j + 1;
          return true;
        }
      }
      ++j;
    }
    return false;
  }

  std::string_view p_;
  size_t i_ = 0;
  std::vector<std::string> runs_;
  std::string cur_;
  size_t last_ = std::string::npos;  // where the last literal character starts in cur_
  bool pure_ = true;                 // nothing but literal characters so far
};

#if VD_SIMD
// Candidate starts i..i+31 at a time, for i + 31 <= last.
__attribute__((target("avx2"))) size_t FindAvx2(const char* s, size_t& i, size_t last, const std::string& nd,
                                                size_t o1, size_t o2) {
  const __m256i v1 = _mm256_set1_epi8(nd[o1]), v2 = _mm256_set1_epi8(nd[o2]);
  for (; i + 31 <= last; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + o1));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + o2));
    uint32_t mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, v1), _mm256_cmpeq_epi8(b, v2))));
    while (mask != 0) {
      size_t k = static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(s + i + k, nd.data(), nd.size()) == 0) return i + k;
      mask &= mask - 1;
    }
  }
  return std::string::npos;
}
#endif

}  // namespace

std::optional<RequiredLiteral> RequiredLiteralOf(std::string_view pattern) {
  Extractor x(pattern);
  if (!x.Run() || x.Runs().empty()) return std::nullopt;
  const std::string* best = nullptr;
  int bestScore = 0;
  for (const std::string& r : x.Runs()) {
    int s = Score(r);
    if (best == nullptr || s < bestScore || (s == bestScore && r.size() > best->size())) {
      best = &r;
      bestScore = s;
    }
  }
  return RequiredLiteral{*best, x.Pure() && x.Runs().size() == 1};
}

LiteralFinder::LiteralFinder(std::string needle) : needle_(std::move(needle)) {
  std::tie(o1_, o2_) = RarestTwo(needle_);
#if VD_SIMD
  avx2_ = __builtin_cpu_supports("avx2") != 0;
#endif
}

size_t LiteralFinder::Find(std::string_view hay, size_t from) const {
  const size_t n = hay.size(), m = needle_.size();
  if (from > n || n - from < m) return std::string_view::npos;
  const char* s = hay.data();
  if (m == 1) {
    const void* p = std::memchr(s + from, needle_[0], n - from);
    return p == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(p) - s);
  }
  const size_t last = n - m;  // the last place a match can start
  size_t i = from;
#if VD_SIMD
  if (avx2_) {
    size_t at = FindAvx2(s, i, last, needle_, o1_, o2_);
    if (at != std::string::npos) return at;
  }
  const __m128i v1 = _mm_set1_epi8(needle_[o1_]), v2 = _mm_set1_epi8(needle_[o2_]);
  for (; i + 15 <= last; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + o1_));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + o2_));
    uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
    while (mask != 0) {
      size_t k = static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(s + i + k, needle_.data(), m) == 0) return i + k;
      mask &= mask - 1;
    }
  }
#endif
  const char c1 = needle_[o1_], c2 = needle_[o2_];
  for (; i <= last; ++i) {
    if (s[i + o1_] == c1 && s[i + o2_] == c2 && std::memcmp(s + i, needle_.data(), m) == 0) return i;
  }
  return std::string_view::npos;
}

int64_t CountNewlines(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  int64_t count = 0;
#if VD_SIMD
  const __m128i nl = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    // Byte counters, summed before any of them can pass 255.
    __m128i acc = zero;
    size_t stop = std::min(n - 15, i + 255 * 16);
    for (; i < stop; i += 16) {
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), nl));
    }
    __m128i sums = _mm_sad_epu8(acc, zero);
    count += _mm_cvtsi128_si64(sums) + _mm_extract_epi16(sums, 4);
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

}  // namespace corvantix::builtin
