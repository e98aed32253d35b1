#pragma once
// The single byte range a GET may ask for.

#include <cstdint>
#include <string_view>

namespace drive_core {

struct RangeOutcome {
  enum class Kind { satisfiable, unsatisfiable, ignored };
  Kind kind = Kind::ignored;
  std::uint64_t start = 0;  // satisfiable only: start <= end < size
  std::uint64_t end = 0;    // inclusive

  friend bool operator==(const RangeOutcome&, const RangeOutcome&) = default;
};

// Reads a Range header against a file of `size` bytes. Lists of ranges, other
// units and malformed values are ignored (the whole file is sent). Pure and
// allocation-free.
RangeOutcome parse_range(std::string_view value, std::uint64_t size);

}  // namespace drive_core
