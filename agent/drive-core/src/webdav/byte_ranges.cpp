#include "agent/drive-core/src/webdav/byte_ranges.h"

#include <optional>

#include "agent/drive-core/src/webdav/text_bits.h"
#include "base/texto.h"

namespace drive_core {

namespace {

// "+"? digits, fitting in 64 bits; leading zeros never overflow.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

RangeOutcome parse_range(std::string_view value, std::uint64_t size) {
  using K = RangeOutcome::Kind;
  const RangeOutcome ignored{K::ignored};
  const RangeOutcome unsatisfiable{K::unsatisfiable};

  value = base::aparar(value);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return ignored;
  std::string_view spec = value.substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return ignored;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return ignored;
  std::string_view first = base::aparar(spec.substr(0, dash));
  std::string_view last = base::aparar(spec.substr(dash + 1));

  std::optional<std::uint64_t> first_n, last_n;
  if (!first.empty() && !(first_n = parse_number(first))) return ignored;
  if (!last.empty() && !(last_n = parse_number(last))) return ignored;

  std::uint64_t start, end;
  if (first_n) {
    std::uint64_t cap = size == 0 ? 0 : size - 1;
    start = *first_n;
    end = last_n ? std::min(*last_n, cap) : cap;
  } else {
    if (!last_n) return ignored;
    if (*last_n == 0) return unsatisfiable;
    if (size == 0) return ignored;
    start = *last_n > size ? 0 : size - *last_n;
    end = size - 1;
  }
  if (start >= size || start > end) return unsatisfiable;
  return RangeOutcome{K::satisfiable, start, end};
}

}  // namespace drive_core
