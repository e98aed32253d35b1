// The PROPPATCH reply: the body is scanned as text, never parsed, and every
// property it names is echoed once under 200. Nothing is stored.
//
// The scan must stay linear in the body: a client controls it, and a body of
// a megabyte full of unclosed or distinct elements used to pin a worker for
// minutes. Every search below either moves forward only or is answered from
// an index built in one pass.

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "agent/drive-core/src/webdav/request_path.h"
#include "agent/drive-core/src/webdav/xml_bodies.h"
#include "base/texto.h"

namespace drive_core {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// A "<" ends a name too: it cannot be part of one, and without it a body of
// nothing but "<" would hold a megabyte-long name at every byte.
bool ends_name(char c) {
  return c == '/' || c == '>' || c == '<' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n' || c == '\f' || c == '\v';
}

// Whether the part of `name` after its last ":" is "prop", without
// searching the name for that ":".
bool local_name_is_prop(std::string_view name) {
  return name.ends_with("prop") && (name.size() == 4 || name[name.size() - 5] == ':');
}

// The first position at or after `from` that satisfies a predicate,
// remembering the last answer: every position between the last query and its
// answer has the same answer, so queries that move forward cost one pass.
template <class Pred>
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, Pred pred) : text_(text), pred_(pred) {}

  std::size_t operator()(std::size_t from) {
    if (from >= from_ && from <= at_ && at_ != npos) return at_;
    if (from >= from_ && at_ == npos && searched_) return npos;
    std::size_t i = from;
    while (i < text_.size() && !pred_(text_[i])) ++i;
    from_ = from;
    at_ = i < text_.size() ? i : npos;
    searched_ = true;
    return at_;
  }

 private:
  std::string_view text_;
  Pred pred_;
  std::size_t from_ = 0;
  std::size_t at_ = npos;
  bool searched_ = false;
};

bool is_gt(char c) { return c == '>'; }
bool is_lt(char c) { return c == '<'; }

class PropertyScan {
 public:
  explicit PropertyScan(std::string_view body)
      : body_(body), name_end_(body, ends_name), gt_(body, is_gt) {}

  std::string run() {
    std::size_t pos = 0;
    for (;;) {
      std::size_t start = npos;
      for (std::size_t lt = body_.find('<', pos); lt != npos; lt = body_.find('<', lt + 1)) {
        if (local_name_is_prop(element_name(lt, body_.size()))) {
          start = lt;
          break;
        }
      }
      if (start == npos) break;
      std::size_t tag_end = gt_(start);
      if (tag_end == npos) break;

      std::size_t end = npos;
      for (std::size_t c = body_.find("</", start); c != npos; c = body_.find("</", c + 2)) {
        std::size_t gt = gt_(c + 2);
        std::string_view closing = body_.substr(c + 2, gt == npos ? npos : gt - c - 2);
        if (local_name_is_prop(closing)) {
          end = c;
          break;
        }
      }
      if (end == npos) break;
      // A closing tag inside the start tag itself leaves nothing to read.
      if (end > tag_end) collect(tag_end + 1, end);
      pos = end + 2;
    }
    return std::move(list_);
  }

 private:
  // The element name after the "<" at `lt`, up to white space, "/" or ">",
  // and never past `limit`. Only ASCII white space ends it: the bytes of a
  // multi-byte blank would not make a well-formed name anyway.
  std::string_view element_name(std::size_t lt, std::size_t limit) {
    std::size_t end = std::min(name_end_(lt + 1), limit);
    return lt + 1 >= end ? std::string_view{} : body_.substr(lt + 1, end - lt - 1);
  }

  // Appends "<name/>" for each property element directly inside
  // body_[begin, end), once per name, skipping the value of each.
  void collect(std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while ((i = body_.find('<', i)) != npos && i < end) {
      if (i + 1 < end && (body_[i + 1] == '/' || body_[i + 1] == '!' || body_[i + 1] == '?')) {
        ++i;
        continue;
      }
      std::string_view name = element_name(i, end);
      if (!name.empty() && seen_.insert(name).second) {
        list_ += '<';
        list_ += name;
        list_ += "/>";
      }
      std::size_t close = name.empty() ? npos : closing_tag(name, i + 1, end);
      i = close == npos ? i + 1 : close;
    }
  }

  // Where "</name>" first occurs at or after `from`, ending by `end`.
  std::size_t closing_tag(std::string_view name, std::size_t from, std::size_t end) {
    if (!indexed_) index_closing_tags();
    auto it = closing_.find(name);
    if (it == closing_.end()) return npos;
    Occurrences& found = it->second;
    while (found.next < found.at.size() && found.at[found.next] < from) ++found.next;
    if (found.next == found.at.size()) return npos;
    std::size_t at = found.at[found.next];
    return at + name.size() + 3 <= end ? at : npos;
  }

  // Every "</x>" of the body under its name x, in order: a name holds no
  // ">" and no "<", so the text between "</" and the next ">" is the only
  // name a closing tag starting there can have, and only when it holds no
  // "<".
  void index_closing_tags() {
    indexed_ = true;
    ForwardFinder gt(body_, is_gt);
    ForwardFinder lt(body_, is_lt);
    for (std::size_t c = body_.find("</"); c != npos; c = body_.find("</", c + 2)) {
      std::size_t close = gt(c + 2);
      if (close == npos) break;
      if (close > c + 2 && lt(c + 2) > close) {
        closing_[body_.substr(c + 2, close - c - 2)].at.push_back(c);
      }
    }
  }

  struct Occurrences {
    std::vector<std::size_t> at;
    std::size_t next = 0;  // queries for one name only move forward
  };

  std::string_view body_;
  ForwardFinder<bool (*)(char)> name_end_;
  ForwardFinder<bool (*)(char)> gt_;
  std::string list_;
  std::unordered_set<std::string_view> seen_;
  bool indexed_ = false;
  std::unordered_map<std::string_view, Occurrences> closing_;
};

// The declarations ("xmlns..." attributes) of the element holding the first
// "propertyupdate", each preceded by a blank.
std::string namespace_declarations(std::string_view body) {
  std::size_t at = body.find("propertyupdate");
  if (at == npos) return {};
  std::string_view tag = body.substr(at);
  std::size_t gt = tag.find('>');
  tag = gt == npos ? std::string_view{} : tag.substr(0, gt);
  std::string out;
  for (std::string_view piece : base::dividir_em_espacos(tag)) {
    if (!piece.starts_with("xmlns")) continue;
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    out += ' ';
    out += piece;
  }
  return out;
}

}  // namespace

std::string proppatch_reply(std::string_view path, std::string_view body,
                            std::string_view root_prefix) {
  std::string declarations = namespace_declarations(body);
  std::string_view dav_default =
      declarations.find("xmlns:D=") == std::string::npos ? " xmlns:D=\"DAV:\"" : "";
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus{}{}>"
      "<D:response><D:href>{}</D:href><D:propstat><D:prop>{}</D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
      "</D:multistatus>",
      dav_default, declarations, xml_escape(path_href(path, root_prefix)),
      PropertyScan(body).run());
}

}  // namespace drive_core
