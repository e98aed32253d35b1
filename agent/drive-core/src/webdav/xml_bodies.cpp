#include "agent/drive-core/src/webdav/xml_bodies.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/request_path.h"
#include "base/datas.h"
#include "base/texto.h"

namespace drive_core {

namespace {

constexpr std::string_view kEpochHttp = "Thu, 01 Jan 1970 00:00:00 GMT";
constexpr std::string_view kEpochIso = "1970-01-01T00:00:00Z";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The root has the empty path and so needs a fixed name; otherwise the last segment is used,
// "Docs/a.txt" giving "a.txt". The result may point into `path` and must not outlive it.
std::string_view display_name(std::string_view path) {
  if (path.empty()) return "Lexoria Drive";
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The length of the well-formed UTF-8 sequence at `i`, 0 when there is
// none; `allowed` tells whether XML 1.0 can hold its character (not U+FFFE
// or U+FFFF).
std::size_t utf8_length(std::string_view s, std::size_t i, bool& allowed) {
  // char may be signed, and then 0xC3 would compare as a negative number, so bytes are widened as
  // unsigned.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bound is tested before the byte is read: a sequence cut off by the end of the text yields
  // 0 instead of a read past it.
  auto continuation = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  allowed = true;
  const unsigned char c = byte(i);
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. ASCII itself
  // also gives 0 here, so the caller has to handle it first.
  if (c >= 0xC2 && c <= 0xDF) return continuation(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!continuation(i + 1) || !continuation(i + 2)) return 0;
    const unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    // U+FFFE is EF BF BE and U+FFFF is EF BF BF. The length stays 3, which lets the caller replace
    // the whole character with one U+FFFD.
    allowed = !(c == 0xEF && c1 == 0xBF && byte(i + 2) >= 0xBE);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    const unsigned char c1 = byte(i + 1);
    // Below F0 90 the form is overlong; from F4 90 on, the value lies above U+10FFFF, the last
    // code point.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void append_digits(std::string& out, std::uint64_t value) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615. to_chars writes no
  // terminator, hence the append by range.
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Writes the last two decimal digits only, 7 as "07"; a larger value loses its upper digits, so
// append_year splits the year first.
void append_two(std::string& out, unsigned value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

struct Civil {
  int year;
  unsigned month, day, weekday, hour, minute, second;
};

Civil civil(base::InstanteUtc instant) {
  using namespace std::chrono;
  // floor, not truncation, keeps the time of day from going negative before 1970: one second
  // before the epoch gives 31 December 1969 and 23:59:59. Fractions of a second are dropped when
  // the fields are read.
  const auto day = floor<days>(instant);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> time(instant - day);
  return {static_cast<int>(date.year()),
          static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),
          weekday(day).c_encoding(),
          static_cast<unsigned>(time.hours().count()),
          static_cast<unsigned>(time.minutes().count()),
          static_cast<unsigned>(time.seconds().count())};
}

void append_year(std::string& out, int year) {
  // Two pairs of digits cover just the years 0 to 9999, 2024 being 20 and 24; other years take the
  // slower formatter.
  if (year < 0 || year > 9999) {
    out += fmt::format("{:04}", year);
    return;
  }
  append_two(out, static_cast<unsigned>(year / 100));
  append_two(out, static_cast<unsigned>(year % 100));
}

// "Tue, 05 Mar 2024 14:07:09 GMT", written digit by digit: a listing writes
// two dates per entry, and formatting them dominated its cost.
void append_http_date(std::string& out, base::InstanteUtc instant) {
  // The names come from fixed tables in English, so no locale can change them. Sunday is first
  // because c_encoding counts it as 0.
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = civil(instant);
  out += kDays[c.weekday % 7];
  out += ", ";
  append_two(out, c.day);
  out += ' ';
  // Months count from 1: March gives (3 + 11) % 12 = 2, the third name, and January gives 0.
  out += kMonths[(c.month + 11) % 12];
  out += ' ';
  append_year(out, c.year);
  out += ' ';
  append_two(out, c.hour);
  out += ':';
  append_two(out, c.minute);
  out += ':';
  append_two(out, c.second);
  out += " GMT";
}

// "2024-03-05T14:07:09Z".
void append_iso_date(std::string& out, base::InstanteUtc instant) {
  const Civil c = civil(instant);
  append_year(out, c.year);
  out += '-';
  append_two(out, c.month);
  out += '-';
  append_two(out, c.day);
  out += 'T';
  append_two(out, c.hour);
  out += ':';
  append_two(out, c.minute);
  out += ':';
  append_two(out, c.second);
  out += 'Z';
}

// Remembers the last time text and its form: the children of one folder
// often share their times, and a listing reads each one twice.
class DateForms {
 public:
  void http(std::string& out, const std::optional<std::string>& rfc3339) {
    form(out, rfc3339, http_, kEpochHttp, append_http_date);
  }
  void iso(std::string& out, const std::optional<std::string>& rfc3339) {
    form(out, rfc3339, iso_, kEpochIso, append_iso_date);
  }

 private:
  struct Last {
    std::string in;
    std::string out;
    // Keeps an unused cache apart from one holding an empty text; without it an empty first input
    // would match the empty `in` and write nothing.
    bool set = false;
  };
  static void form(std::string& out, const std::optional<std::string>& rfc3339, Last& last,
                   std::string_view epoch, void (*write)(std::string&, base::InstanteUtc)) {
    // An absent time leaves the cache alone, so a child without one does not cost its next sibling
    // a hit.
    if (!rfc3339) {
      out += epoch;
      return;
    }
    if (!last.set || last.in != *rfc3339) {
      last.in = *rfc3339;
      // The writers append, so the former text has to go first.
      last.out.clear();
      // A text that fails to parse is remembered with the epoch form, so its repeats are not
      // parsed again either.
      if (auto instant = base::ler_rfc3339(*rfc3339)) write(last.out, *instant);
      else last.out = epoch;
      last.set = true;
    }
    out += last.out;
  }

  Last http_;
  Last iso_;
};

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // The three control characters that XML 1.0 allows pass unchanged; the others below 0x20
        // are replaced. 0x7F is allowed too and is copied.
        case '\t': case '\n': case '\r': out.push_back(c); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) out += kReplacement;
          else out.push_back(c);
      }
      ++i;
      continue;
    }
    bool allowed;
    if (std::size_t n = utf8_length(text, i, allowed)) {
      if (allowed) out.append(text.substr(i, n));
      else out += kReplacement;
      i += n;
    } else {
      out += kReplacement;
      // Steps over one byte only, so reading resumes at the next possible start: C3 followed by
      // "(" gives U+FFFD and then the bracket.
      ++i;
    }
  }
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_xml_escaped(out, text);
  return out;
}

std::string http_date_or_epoch(const std::optional<std::string>& rfc3339) {
  std::string out;
  DateForms().http(out, rfc3339);
  return out;
}

std::string iso_date_or_epoch(const std::optional<std::string>& rfc3339) {
  std::string out;
  DateForms().iso(out, rfc3339);
  return out;
}

namespace {

// Holds views and references, not copies. It is built inside the call that uses it and must not be
// kept beyond the values it was made from.
struct PropfindItem {
  std::string_view path;
  bool collection;
  std::uint64_t size;
  const std::optional<std::string>& etag;
  const std::optional<std::string>& modified;
  const std::optional<std::string>& created;
};

bool xml_safe_etag(const std::optional<std::string>& etag) {
  if (!etag) return false;
  // Bytes from 0x80 up pass here and are left to append_xml_escaped. An empty tag passes too and
  // is listed as a bare pair of quotes.
  for (unsigned char c : *etag) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

void append_propfind_entry(std::string& out, const PropfindItem& item,
                           std::string_view root_prefix, DateForms& dates) {
  out += "<D:response><D:href>";
  append_path_href(out, item.path, root_prefix);
  out += "</D:href><D:propstat><D:prop><D:displayname>";
  append_xml_escaped(out, display_name(item.path));
  out += item.collection ? "</D:displayname><D:resourcetype><D:collection/></D:resourcetype>"
                         : "</D:displayname><D:resourcetype/>";
  out += "<D:getcontentlength>";
  append_digits(out, item.size);
  out += "</D:getcontentlength><D:getlastmodified>";
  dates.http(out, item.modified);
  out += "</D:getlastmodified><D:creationdate>";
  dates.iso(out, item.created);
  out += "</D:creationdate>";
  // An entity tag with control characters would make the document invalid
  // XML; such a tag is treated as absent, as in the ETag header.
  if (xml_safe_etag(item.etag)) {
    out += "<D:getetag>\"";
    append_xml_escaped(out, *item.etag);
    out += "\"</D:getetag>";
  }
  out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

}  // namespace

std::string propfind_entry(std::string_view path, bool collection,
                           std::uint64_t size,
                           const std::optional<std::string>& etag,
                           const std::optional<std::string>& modified,
                           const std::optional<std::string>& created,
                           std::string_view root_prefix) {
  std::string out;
  DateForms dates;
  append_propfind_entry(out, {path, collection, size, etag, modified, created}, root_prefix,
                        dates);
  return out;
}

// The sign is tested before the cast, which would turn -1 into 18446744073709551615.
std::uint64_t node_size(const DriveNode& node) {
  // A negative size from the service is no size at all.
  return node.size && *node.size > 0 ? static_cast<std::uint64_t>(*node.size) : 0;
}

std::string multistatus(std::string_view folder_path,
                        const std::vector<DriveNode>& children,
                        std::string_view root_prefix) {
  std::string out;
  // A guess of 512 bytes an entry, with one more for the folder itself, that saves regrowth;
  // longer entries still fit because the string can grow.
  out.reserve(kMultistatusOpen.size() + (children.size() + 1) * 512);
  out += kMultistatusOpen;
  DateForms dates;
  const std::optional<std::string> none;
  // The folder is known by its path alone, so its own entry has size 0, the epoch dates and no
  // entity tag.
  append_propfind_entry(out, {folder_path, true, 0, none, none, none}, root_prefix, dates);
  for (const DriveNode& child : children) {
    // Only the exact type "folder" makes a collection; another type, such as "link", is listed as
    // a plain resource.
    append_propfind_entry(out,
                          {child.path, child.type == "folder", node_size(child), child.etag,
                           child.updated_at, child.created_at},
                          root_prefix, dates);
  }
  out += kMultistatusClose;
  return out;
}

std::string ancestor_multistatus(std::string_view target) {
  // The href stops before a query or fragment: "/drive?x=1#y" gives "/drive". With neither,
  // find_first_of returns npos and substr keeps the whole target.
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

}  // namespace drive_core
