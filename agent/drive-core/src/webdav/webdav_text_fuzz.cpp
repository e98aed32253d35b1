// fuzz-sources: agent/drive-core/src/webdav/byte_ranges.cpp agent/drive-core/src/webdav/xml_bodies.cpp agent/drive-core/src/webdav/proppatch.cpp agent/drive-core/src/webdav/request_path.cpp agent/drive-core/src/webdav/whatwg_path.cpp agent/drive-core/src/webdav/headers.cpp base/texto.cpp base/codificacao.cpp base/datas.cpp base/erro.cpp
// fuzz-libs: -lfmt -licuuc
//
// The server's other readers of outside text: the Range header, the
// PROPPATCH body scan, and the mapping of targets to drive paths, which is
// the server's only path barrier. The first byte picks the reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/drive-core/src/webdav/byte_ranges.h"
#include "agent/drive-core/src/webdav/request_path.h"
#include "agent/drive-core/src/webdav/xml_bodies.h"
#include "base/texto.h"

namespace {

constexpr std::string_view kPrefix = "/drive/0123456789abcdef0123456789abcdef/Lexoria";

void check_range(std::string_view value) {
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000},
                             UINT64_MAX}) {
    auto r = drive_core::parse_range(value, size);
    if (r.kind == drive_core::RangeOutcome::Kind::satisfiable &&
        !(r.start <= r.end && r.end < size)) {
      std::abort();
    }
  }
}

void check_proppatch(std::string_view body) {
  std::string reply = drive_core::proppatch_reply("a b", body, kPrefix);
  if (!reply.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus") ||
      !reply.ends_with("</D:response></D:multistatus>")) {
    std::abort();
  }
}

void check_path(std::string_view target) {
  auto path = drive_core::request_path(target, kPrefix);
  if (!path) return;
  if (!base::utf8_valido(*path) || path->starts_with('/') ||
      path->find('\\') != std::string::npos ||
      path->find('\0') != std::string::npos) {
    std::abort();
  }
  std::string_view rest = *path;
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    std::string_view piece = rest.substr(start, slash - start);
    if (piece == "." || piece == "..") std::abort();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // What the server names in a reply maps back to the same item.
  if (drive_core::request_path(drive_core::path_href(*path, kPrefix), kPrefix) != *path) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_range(input); break;
    case 1: check_proppatch(input); break;
    default: check_path(input); break;
  }
  return 0;
}
