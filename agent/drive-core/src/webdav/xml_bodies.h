#pragma once
// Every XML text the server sends, filled from fixed one-line templates with
// the prefix D bound to "DAV:". No XML library: outside texts pass through
// `xml_escape`, and the only XML read (a PROPPATCH body) is scanned as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/drive-core/src/api/records.h"

namespace drive_core {

inline constexpr std::string_view kMultistatusOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:multistatus xmlns:D=\"DAV:\">";
inline constexpr std::string_view kMultistatusClose = "</D:multistatus>";
inline constexpr std::string_view kXmlContentType =
    "Content-Type: application/xml; charset=utf-8";

// The five XML characters as entities; what XML 1.0 cannot hold (control
// characters, U+FFFE, U+FFFF, bytes that are not UTF-8) becomes U+FFFD, so a
// document stays well-formed whatever names the service stores.
std::string xml_escape(std::string_view text);
void append_xml_escaped(std::string& out, std::string_view text);

// A node's size for a listing: a missing or negative size is 0.
std::uint64_t node_size(const DriveNode& node);

// RFC 3339 to "Tue, 05 Mar 2024 14:07:09 GMT"; the 1970 date when absent or
// unparsable.
std::string http_date_or_epoch(const std::optional<std::string>& rfc3339);
// RFC 3339 to "2024-03-05T14:07:09Z"; "1970-01-01T00:00:00Z" likewise.
std::string iso_date_or_epoch(const std::optional<std::string>& rfc3339);

// One <D:response> element.
std::string propfind_entry(std::string_view path, bool collection,
                           std::uint64_t size,
                           const std::optional<std::string>& etag,
                           const std::optional<std::string>& modified,
                           const std::optional<std::string>& created,
                           std::string_view root_prefix);

// The PROPFIND document of a folder and its children, in list order.
std::string multistatus(std::string_view folder_path,
                        const std::vector<DriveNode>& children,
                        std::string_view root_prefix);

// The stub collection for a target above the root prefix.
std::string ancestor_multistatus(std::string_view target);

// The PROPPATCH reply: every property named in the body, once, under 200.
std::string proppatch_reply(std::string_view path, std::string_view body,
                            std::string_view root_prefix);

}  // namespace drive_core
