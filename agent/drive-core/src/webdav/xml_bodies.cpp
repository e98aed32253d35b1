#include "agent/drive-core/src/webdav/xml_bodies.h"

#include <fmt/format.h>

#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/request_path.h"
#include "base/datas.h"
#include "base/texto.h"

namespace drive_core {

namespace {

constexpr std::string_view kEpochHttp = "Thu, 01 Jan 1970 00:00:00 GMT";
constexpr std::string_view kEpochIso = "1970-01-01T00:00:00Z";

std::string display_name(std::string_view path) {
  if (path.empty()) return "Lexoria Drive";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

bool ends_name(char c) {
  return c == '/' || c == '>' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n' || c == '\f' || c == '\v';
}

// The element name after a "<" at `lt`: up to white space, "/" or ">".
// Only ASCII white space can end it: the bytes of a multi-byte blank would
// not be a well-formed name anyway, and the scan stays byte-wise.
std::string_view element_name(std::string_view s, std::size_t lt) {
  std::size_t start = lt + 1, end = start;
  while (end < s.size() && !ends_name(s[end])) ++end;
  return s.substr(start, end - start);
}

std::string_view local_name(std::string_view name) {
  std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The declarations ("xmlns..." attributes) of the element holding the first
// "propertyupdate", each preceded by a blank.
std::string namespace_declarations(std::string_view body) {
  std::size_t at = body.find("propertyupdate");
  if (at == std::string_view::npos) return {};
  std::string_view tag = body.substr(at);
  std::size_t gt = tag.find('>');
  tag = gt == std::string_view::npos ? std::string_view{} : tag.substr(0, gt);
  std::string out;
  for (std::string_view piece : base::dividir_em_espacos(tag)) {
    if (!piece.starts_with("xmlns")) continue;
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    out += ' ';
    out += piece;
  }
  return out;
}

// Appends "<name/>" for each property element directly inside `content`,
// once per distinct name, skipping the value of each.
void collect_properties(std::string_view content, std::string& list) {
  std::size_t i = 0;
  while ((i = content.find('<', i)) != std::string_view::npos) {
    if (i + 1 < content.size() &&
        (content[i + 1] == '/' || content[i + 1] == '!' ||
         content[i + 1] == '?')) {
      ++i;
      continue;
    }
    std::string_view name = element_name(content, i);
    if (!name.empty()) {
      std::string empty_element = fmt::format("<{}/>", name);
      if (list.find(empty_element) == std::string::npos) list += empty_element;
    }
    std::size_t close = name.empty()
                            ? std::string_view::npos
                            : content.find(fmt::format("</{}>", name), i + 1);
    i = close == std::string_view::npos ? i + 1 : close;
  }
}

std::string property_list(std::string_view body) {
  std::string list;
  std::string_view rest = body;
  for (;;) {
    std::size_t start = std::string_view::npos;
    for (std::size_t lt = rest.find('<'); lt != std::string_view::npos;
         lt = rest.find('<', lt + 1)) {
      if (local_name(element_name(rest, lt)) == "prop") {
        start = lt;
        break;
      }
    }
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t tag_end = rest.find('>');
    if (tag_end == std::string_view::npos) break;

    std::size_t end = std::string_view::npos;
    for (std::size_t c = rest.find("</"); c != std::string_view::npos;
         c = rest.find("</", c + 2)) {
      std::string_view closing = rest.substr(c + 2);
      closing = closing.substr(0, closing.find('>'));
      if (local_name(closing) == "prop") {
        end = c;
        break;
      }
    }
    if (end == std::string_view::npos) break;
    // A closing tag inside the start tag itself leaves nothing to read.
    if (end > tag_end) {
      collect_properties(rest.substr(tag_end + 1, end - tag_end - 1), list);
    }
    rest.remove_prefix(end + 2);
  }
  return list;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string http_date_or_epoch(const std::optional<std::string>& rfc3339) {
  if (!rfc3339) return std::string(kEpochHttp);
  auto instant = base::ler_rfc3339(*rfc3339);
  return instant ? base::formatar_data_http(*instant) : std::string(kEpochHttp);
}

std::string iso_date_or_epoch(const std::optional<std::string>& rfc3339) {
  if (!rfc3339) return std::string(kEpochIso);
  auto instant = base::ler_rfc3339(*rfc3339);
  return instant ? base::formatar_rfc3339(*instant) : std::string(kEpochIso);
}

std::string propfind_entry(std::string_view path, bool collection,
                           std::uint64_t size,
                           const std::optional<std::string>& etag,
                           const std::optional<std::string>& modified,
                           const std::optional<std::string>& created,
                           std::string_view root_prefix) {
  std::string etag_element;
  // An entity tag with control characters would make the document invalid
  // XML; such a tag is treated as absent.
  if (auto tag = safe_etag(etag)) {
    etag_element = fmt::format("<D:getetag>\"{}\"</D:getetag>", xml_escape(*tag));
  }
  return fmt::format(
      "<D:response><D:href>{}</D:href><D:propstat><D:prop>"
      "<D:displayname>{}</D:displayname>{}"
      "<D:getcontentlength>{}</D:getcontentlength>"
      "<D:getlastmodified>{}</D:getlastmodified>"
      "<D:creationdate>{}</D:creationdate>{}</D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
      xml_escape(path_href(path, root_prefix)), xml_escape(display_name(path)),
      collection ? "<D:resourcetype><D:collection/></D:resourcetype>"
                 : "<D:resourcetype/>",
      size, http_date_or_epoch(modified), iso_date_or_epoch(created),
      etag_element);
}

std::string multistatus(std::string_view folder_path,
                        const std::vector<DriveNode>& children,
                        std::string_view root_prefix) {
  std::string out(kMultistatusOpen);
  out += propfind_entry(folder_path, true, 0, std::nullopt, std::nullopt,
                        std::nullopt, root_prefix);
  for (const DriveNode& child : children) {
    // A negative size from the service is no size at all.
    std::uint64_t size =
        child.size && *child.size > 0 ? static_cast<std::uint64_t>(*child.size) : 0;
    out += propfind_entry(child.path, child.type == "folder", size, child.etag,
                          child.updated_at, child.created_at, root_prefix);
  }
  out += kMultistatusClose;
  return out;
}

std::string ancestor_multistatus(std::string_view target) {
  std::string_view cut = target.substr(0, target.find_first_of("?#"));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>{}</D:href>"
      "<D:propstat><D:prop><D:displayname>{}</D:displayname>"
      "<D:resourcetype><D:collection/></D:resourcetype>"
      "<D:getcontentlength>0</D:getcontentlength>"
      "<D:getlastmodified>{}</D:getlastmodified></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
      "</D:multistatus>",
      xml_escape(cut), "Lexoria Drive", kEpochHttp);
}

std::string proppatch_reply(std::string_view path, std::string_view body,
                            std::string_view root_prefix) {
  std::string declarations = namespace_declarations(body);
  std::string_view dav_default =
      declarations.find("xmlns:D=") == std::string::npos ? " xmlns:D=\"DAV:\""
                                                          : "";
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus{}{}>"
      "<D:response><D:href>{}</D:href><D:propstat><D:prop>{}</D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
      "</D:multistatus>",
      dav_default, declarations, xml_escape(path_href(path, root_prefix)),
      property_list(body));
}

}  // namespace drive_core
