/*
 * Pins down the mapping between targets and drive paths in both directions, mostly with tables run
 * against one fixed prefix. Refusals show up as an empty optional, which differs from the empty
 * text that stands for the root. The href test ends by feeding its results back through
 * `request_path`, tying the two directions together.
 */
#include "agent/drive-core/src/webdav/request_path.h"

#include <gtest/gtest.h>

namespace drive_core {
namespace {

const std::string kPrefix =
    webdav_root_prefix("0123456789abcdef0123456789abcdef");

TEST(RequestPath, RootPrefixHasTheMountIdAndProductWord) {
  EXPECT_EQ(webdav_root_prefix("abc"), "/drive/abc/Lexoria");
}

TEST(RequestPath, MapsTargetsUnderThePrefix) {
  struct Case {
    std::string suffix;  // appended to the prefix
    std::optional<std::string> want;
  };
  // Malformed escapes such as "%zz" stay as literal text and "+" is not a space, but "%FF" is
  // refused because it decodes to invalid UTF-8. Escaped slashes, backslashes and NULs are judged
  // after decoding. "X" lengthens the last prefix word to "LexoriaX", which is another name.
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"//Docs", "Docs"},
      {"/Docs/", "Docs/"},
      {"/Contratos/Minuta%20final.docx", "Contratos/Minuta final.docx"},
      {"/Relat%C3%B3rio.pdf", "Relatório.pdf"},
      {"/50%", "50%"},
      {"/a%zz", "a%zz"},
      {"/a%2", "a%2"},
      {"/a+b", "a+b"},
      {"/%FF", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a/./b", std::nullopt},
      {"/a%2F..%2Fb", std::nullopt},
      {"/..%5Cx", std::nullopt},
      {"/a%5Cb", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a%2Fb", "a/b"},
      {"?x=1", ""},
      {"/Docs#part", "Docs"},
      {"/a%3Fb", "a?b"},
      {"X", std::nullopt},
      {"/..", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_path(kPrefix + c.suffix, kPrefix), c.want) << c.suffix;
  }
}

TEST(RequestPath, RefusesOtherPrefixes) {
  // Near misses: targets above the prefix, a different letter case, another mount id, a longer
  // last word and an empty target.
  for (std::string target :
       {std::string("/"), std::string("/drive"),
        std::string("/drive/0123456789abcdef0123456789abcdef/lexoria/a"),
        std::string("/drive/ffffffffffffffffffffffffffffffff/Lexoria/a"),
        std::string("/drive/0123456789abcdef0123456789abcdef/LexoriaX"),
        std::string("")}) {
    EXPECT_EQ(request_path(target, kPrefix), std::nullopt) << target;
  }
}

TEST(RequestPath, PrefixAncestors) {
  struct Case {
    std::string target;
    bool want;
  };
  // "/dr" is a textual start of the prefix but ends inside a segment, and "/%64rive" would match
  // only if it were decoded. The prefix itself is the root and not its own ancestor.
  const Case cases[] = {
      {"/", true},
      {"", true},
      {"///", true},
      {"/drive", true},
      {"/drive/", true},
      {"/drive?x", true},
      {"/drive/0123456789abcdef0123456789abcdef", true},
      {"/drive/0123456789abcdef0123456789abcdef/", true},
      {kPrefix, false},
      {kPrefix + "/", false},
      {"/dr", false},
      {"/Drive", false},
      {"/%64rive", false},
      {kPrefix + "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefix_ancestor(c.target, kPrefix), c.want) << c.target;
  }
}

TEST(RequestPath, ParentAndLeaf) {
  struct Case {
    std::string path, parent, leaf;
  };
  // "a/" and "/a" show that a slash at either end still splits: the first leaves an empty leaf,
  // the second an empty parent.
  const Case cases[] = {
      {"a/b/c", "a/b", "c"}, {"a", "", "a"}, {"a/", "a", ""},
      {"", "", ""},          {"/a", "", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(leaf_name(c.path), c.leaf) << c.path;
  }
}

TEST(RequestPath, HrefsEncodeEachSegment) {
  EXPECT_EQ(path_href("", kPrefix), kPrefix + "/");
  EXPECT_EQ(path_href("Docs", kPrefix), kPrefix + "/Docs");
  EXPECT_EQ(path_href("Docs/", kPrefix), kPrefix + "/Docs/");
  // The separating slash stays as it is, while the space and each UTF-8 byte are escaped: "ç" is
  // C3 A7 and "õ" is C3 B5.
  EXPECT_EQ(path_href("Ações/Nota fiscal.pdf", kPrefix),
            kPrefix + "/A%C3%A7%C3%B5es/Nota%20fiscal.pdf");
  EXPECT_EQ(path_href("a+b&c'(d)~-._", kPrefix),
            kPrefix + "/a%2Bb%26c%27%28d%29~-._");
  // What an href names maps back to the same path.
  for (std::string path : {"Contas & Notas <2024>.xlsx", "50% off/x", "a+b"}) {
    // "50% off/x" checks that the percent sign itself is escaped to "%25"; otherwise decoding
    // could read it as the start of an escape.
    EXPECT_EQ(request_path(path_href(path, kPrefix), kPrefix), path);
  }
}

TEST(RequestPath, TrailingSlashDroppedOnce) {
  EXPECT_EQ(without_trailing_slash("Docs/"), "Docs");
  EXPECT_EQ(without_trailing_slash("Docs"), "Docs");
  // Just one slash goes, so a doubled one still leaves "Docs/".
  EXPECT_EQ(without_trailing_slash("Docs//"), "Docs/");
  EXPECT_EQ(without_trailing_slash(""), "");
}

}  // namespace
}  // namespace drive_core
