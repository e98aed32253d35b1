/*
 * Formats requests, replies and errors as single text lines and prints them to standard error when
 * the environment variable is present. The webdav_trace_* functions test the variable first, so a
 * disabled trace costs no formatting; the *_trace_line functions build the text without looking at
 * it. The request side walks the raw head through for_each_line, once for the request line and
 * once to filter headers.
 */
#include "agent/drive-core/src/webdav/trace.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/drive-core/src/webdav/text_bits.h"
#include "base/texto.h"

namespace drive_core {

namespace {

constexpr std::size_t kPreviewBytes = 600;

// Lines of the raw head, cut at "\n" with a closing "\r" dropped.
template <class F>
void for_each_line(std::string_view head, F&& f) {
  // A blank line is passed on as an empty view, but a head ending in "\n" yields no extra line
  // after it.
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    head.remove_prefix(nl + 1);
  }
}

std::string replace_all(std::string_view s, std::string_view from,
                        std::string_view to) {
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t at = s.find(from, start);
    // On the last round `at` is npos and the huge count is clamped by substr, which copies the
    // tail. `from` must not be empty, or `start` would stop advancing.
    out.append(s.substr(start, at - start));
    if (at == std::string_view::npos) break;
    out.append(to);
    start = at + from.size();
  }
  return out;
}

// One print call per line, so lines of different connections never mix.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool trace_enabled() { return std::getenv("LEXORIA_DRIVE_TRACE") != nullptr; }

bool is_trace_header(std::string_view line) {
  for (std::string_view word :
       {std::string_view("depth"), std::string_view("range"),
        std::string_view("content-length"), std::string_view("destination")}) {
    // Compares just the start of the line, ignoring case, so "RANGE: bytes=0-9" matches with its
    // colon and value.
    if (line.size() >= word.size() &&
        text::iequals_ascii(line.substr(0, word.size()), word)) {
      return true;
    }
  }
  return false;
}

// The views point into `head`, which has to outlive them.
std::vector<std::string_view> trace_headers(std::string_view head) {
  std::vector<std::string_view> lines;
  for_each_line(head, [&](std::string_view line) {
    if (is_trace_header(line)) lines.push_back(line);
    return true;
  });
  return lines;
}

std::string request_trace_line(std::string_view head) {
  std::string_view request_line;
  for_each_line(head, [&](std::string_view line) {
    request_line = line;
    // Returning false stops the walk after the first line; an empty head leaves the request line
    // empty.
    return false;
  });
  return fmt::format("[drive] {} {}\n", request_line,
                     fmt::join(trace_headers(head), " | "));
}

std::string response_trace_line(std::uint16_t status, std::string_view reason,
                                std::string_view extra_headers,
                                std::string_view body) {
  // The cut at 600 bytes can fall inside a multi-byte character, so the preview is decoded with
  // replacement instead of being printed raw.
  std::string preview = base::decodificar_utf8_com_perdas(body.substr(0, kPreviewBytes));
  // "A: 1\r\nB: 2\r\n" becomes "A: 1 | B: 2 | ", which keeps the reply on one line.
  return fmt::format("[drive]   -> {} {} {} {}\n", status, reason,
                     replace_all(extra_headers, "\r\n", " | "), preview);
}

std::string error_trace_line(const Erro& error) {
  return fmt::format("[drive]   !! {}\n", error.cadeia());
}

void webdav_trace_request(std::string_view head) {
  if (trace_enabled()) print_line(request_trace_line(head));
}

void webdav_trace_response(std::uint16_t status, std::string_view reason,
                           std::string_view extra_headers,
                           std::string_view body) {
  if (trace_enabled()) {
    print_line(response_trace_line(status, reason, extra_headers, body));
  }
}

void webdav_trace_error(const Erro& error) {
  if (trace_enabled()) print_line(error_trace_line(error));
}

}  // namespace drive_core
