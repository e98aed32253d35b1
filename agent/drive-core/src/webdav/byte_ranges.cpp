/*
 * Turns the value of a Range header into one inclusive span of a file of `size` bytes. A value it
 * cannot read, or one with several ranges, is ignored; a span that starts past the file is
 * unsatisfiable; an end past the last byte is cut back to it.
 */
#include "agent/drive-core/src/webdav/byte_ranges.h"

#include <optional>

#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/text_bits.h"
#include "base/texto.h"

namespace drive_core {

RangeOutcome parse_range(std::string_view value, std::uint64_t size) {
  using K = RangeOutcome::Kind;
  const RangeOutcome ignored{K::ignored};
  const RangeOutcome unsatisfiable{K::unsatisfiable};

  value = base::aparar(value);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return ignored;
  std::string_view ranges = value.substr(kUnit.size());
  if (ranges.find(',') != std::string_view::npos) return ignored;
  std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return ignored;
  std::string_view first = base::aparar(ranges.substr(0, dash));
  std::string_view last = base::aparar(ranges.substr(dash + 1));

  std::optional<std::uint64_t> first_n, last_n;
  if (!first.empty() && !(first_n = parse_decimal(first))) return ignored;
  if (!last.empty() && !(last_n = parse_decimal(last))) return ignored;

  std::uint64_t start, end;
  if (first_n) {
    std::uint64_t cap = size == 0 ? 0 : size - 1;
    start = *first_n;
    end = last_n ? std::min(*last_n, cap) : cap;
  } else {
    if (!last_n) return ignored;
    if (*last_n == 0) return unsatisfiable;
    if (size == 0) return ignored;
    // With size 100, "-30" gives 70 to 99, and "-500" gives the whole file.
    start = *last_n > size ? 0 : size - *last_n;
    end = size - 1;
  }
  // Also catches an empty file: "0-" has start 0, which is not below size 0.
  if (start >= size || start > end) return unsatisfiable;
  return RangeOutcome{K::satisfiable, start, end};
}

}  // namespace drive_core
