#include "agent/drive-core/src/webdav/xml_bodies.h"

namespace drive_core {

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

std::string http_date_or_epoch(const std::optional<std::string>&) {
  return "Thu, 01 Jan 1970 00:00:00 GMT";
}

std::string iso_date_or_epoch(const std::optional<std::string>&) {
  return "1970-01-01T00:00:00Z";
}

std::string propfind_entry(std::string_view, bool, std::uint64_t,
                           const std::optional<std::string>&,
                           const std::optional<std::string>&,
                           const std::optional<std::string>&,
                           std::string_view) {
  return {};
}

std::string multistatus(std::string_view, const std::vector<DriveNode>&,
                        std::string_view) {
  return std::string(kMultistatusOpen) + std::string(kMultistatusClose);
}

std::string ancestor_multistatus(std::string_view) { return {}; }

std::string proppatch_reply(std::string_view, std::string_view,
                            std::string_view) {
  return {};
}

}  // namespace drive_core
