/*
 * Tests absolute_url_path twice over: against a table of inputs with fixed answers, and against
 * the URL parser of Node on generated targets. Between the two, a test goes through request_path
 * and destination_path to show that the resolved path is what gets mapped under kPrefix. The
 * comparison writes the targets to a file as one JSON string a line, lets a node script answer
 * them and pairs the answers by position, so both sides must keep the same order.
 */
#include "agent/drive-core/src/webdav/whatwg_path.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/drive-core/src/webdav/request_path.h"

namespace drive_core {
namespace {

namespace fs = std::filesystem;

const std::string kPrefix = webdav_root_prefix("0123456789abcdef0123456789abcdef");

TEST(WhatwgPath, PathOfAnAbsoluteUrl) {
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:17818/a/../b", "/b"},
      {"http://h/a/%2e%2E/b/./c/.", "/b/c/"},
      {"HTTP://h\\a\\b?q#f", "/a/b"},
      {"http://h", "/"},
      {"http:h/x", "/x"},
      {"http://h/a b/ç\"", "/a%20b/%C3%A7%22"},
      {"  http://h/a\tb\n  ", "/ab"},
      {"http://user:pw@h:80/x", "/x"},
      {"http://h:65536/x", std::nullopt},
      {"http://h:8a/x", std::nullopt},
      {"http://@h/x", "/x"},
      {"http://u@/x", std::nullopt},
      {"http:///x", "/"},  // the slashes run into the host "x"
      {"http://a b/x", std::nullopt},
      {"http://[::1]:8080/x", "/x"},
      {"http://[::1/x", std::nullopt},
      {"http://999.1.1.1/x", std::nullopt},
      {"http://0x7f.1/x", "/x"},
      {"foo:/x/../y", "/y"},
      {"foo://h/x/./y", "/x/y"},
      {"foo://h", ""},
      {"foo:/a/../..", "/"},
      {"mailto:a b?c", "a b"},
      {"/drive/x", std::nullopt},
      {"drive/x", std::nullopt},
      {"1http://h/x", std::nullopt},
      {"", std::nullopt},
      {"file:///C|/a/../..", "/C:/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_url_path(c.input), c.want) << c.input;
  }
}

TEST(WhatwgPath, AbsoluteTargetsMapThroughTheUrlPath) {
  const std::string base = "http://127.0.0.1:17818" + kPrefix;
  EXPECT_EQ(request_path(base + "/a/../b", kPrefix), "b");
  EXPECT_EQ(request_path(base + "/a/%2e%2E/b", kPrefix), "b");
  // "a%2e%2E" is an ordinary segment and no dot segment, so it survives the URL step and is
  // decoded afterwards to "a..".
  EXPECT_EQ(request_path(base + "/a%2e%2E/b", kPrefix), "a../b");
  EXPECT_EQ(request_path(base + "/Nota fiscal.pdf", kPrefix), "Nota fiscal.pdf");
  EXPECT_EQ(request_path(base, kPrefix), "");
  // The dots climb out of the root before the prefix is compared, so nothing is left to map.
  EXPECT_EQ(request_path(base + "/../../x", kPrefix), std::nullopt);
  EXPECT_EQ(destination_path("http://localhost" + kPrefix + "/x?y", kPrefix), "x");
  EXPECT_EQ(destination_path(base + "/a%5Cb", kPrefix), std::nullopt);
}

// Targets built from pieces that exercise every branch of the parser.
std::vector<std::string> generated_targets() {
  const std::vector<std::string> schemes = {
      "http", "HTTP", "https", "ws", "wss", "ftp", "file", "foo", "a+b-c.d",
      "1x", "", "ht tp", "http2"};
  const std::vector<std::string> separators = {
      ":", "://", ":/", ":\\\\", "://user:pw@", ":///", "://@", ":\\/", "://u@"};
  const std::vector<std::string> hosts = {
      "127.0.0.1", "127.0.0.1:17818", "localhost", "LOCALHOST:80", "[::1]:8080",
      "[::1", "[1:2:3:4:5:6:7:8]", "[::ffff:1.2.3.4]", "[1::2::3]", "0x7f.1",
      "999.1.1.1", "1.2.3.4.5", "1.2.3.09", "1.2.3.08", "4294967295", "4294967296",
      "exa mple", "ex%41mple", "ex%2fmple", "xn--nxasmq6b", "xn--a", "bücher.de",
      "a..b", "", ":80", "h:99999", "h:8a", "h%00", "[v1.x]", "a_b", "a^b",
      "-a-.b", "ＡＢＣ", "h:", "a.b.", "%zz"};
  const std::vector<std::string> paths = {
      "", "/", "/a/../b", "/a/%2e%2E/b", "/./x", "/a b", "/ação", "\\x\\y",
      "/a?q#f", "/%zz", "/a/..", "/..", "/`{}^|\"<>", "/tab\there", "/C:/x",
      "//double", "/.%2e/x", "/%2e./x", "/x/.", "/x/..?q", "#frag", "?q",
      "/a%2Fb", "/C|/x/../..", "/\x01\x7f", "/~!$&'()*+,;=:@", "/é/%C3%A9"};
  const std::vector<std::string> around = {"", " ", "\t", "\x01", "\n"};

  std::vector<std::string> targets;
  std::mt19937 rng(7);  // fixed: the same targets on every run
  // Draws by modulo straight from rng(): the standard fixes the sequence of mt19937, but not that
  // of the library's distributions.
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[rng() % v.size()];
  };
  for (int i = 0; i < 4000; ++i) {
    std::string t = pick(around) + pick(schemes) + pick(separators) + pick(hosts);
    int segments = static_cast<int>(rng() % 4);
    // About one target in three gets the root prefix; zero to three path pieces follow. After a
    // piece such as "?q" the later ones fall into the query.
    if (rng() % 3 == 0) t += kPrefix;
    for (int s = 0; s < segments; ++s) t += pick(paths);
    t += pick(around);
    targets.push_back(std::move(t));
  }
  return targets;
}

TEST(WhatwgPath, AgreesWithNodeUrl) {
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed";
  }
  const std::vector<std::string> targets = generated_targets();
  fs::path input = fs::temp_directory_path() /
                   ("webdav-url-" + std::to_string(::getpid()) + ".jsonl");
  {
    // The inner scope closes the file, and so flushes it, before node reads it.
    std::ofstream out(input, std::ios::binary);
    // dump() escapes line breaks, so a target that holds "\n" still takes one line and the pairing
    // by position holds.
    for (const auto& t : targets) out << nlohmann::json(t).dump() << "\n";
  }
  std::string cmd = "node '" WEBDAV_TEST_DIR "/whatwg_url_oracle.js' < '" +
                    input.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[65536];
  // Reads to the end before pclose, so the script cannot block on a full pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  ASSERT_EQ(::pclose(pipe), 0) << output;
  fs::remove(input);

  std::istringstream lines(output);
  std::string line;
  std::size_t i = 0, differences = 0;
  for (; std::getline(lines, line) && i < targets.size(); ++i) {
    auto expected = nlohmann::json::parse(line);
    std::optional<std::string> want;
    // A JSON null stands for a URL that Node rejects and stays distinct from an empty path.
    if (!expected.is_null()) want = expected.get<std::string>();
    auto got = absolute_url_path(targets[i]);
    // Node 20 serialises a non-special path emptied by ".." as "" where the
    // standard (and its own test suite: "non-spec:/.." has the pathname "/")
    // keeps "/". Neither maps under a root prefix.
    if (want == "" && got == "/") continue;
    // The counter grows on a mismatch only, and just the first 20 are printed: 50 mismatches give
    // 20 reports and a final count of 50.
    if (got != want && ++differences <= 20) {
      ADD_FAILURE() << nlohmann::json(targets[i]).dump() << "\n  node: "
                    << (want ? *want : "(fails)")
                    << "\n  ours: " << (got ? *got : "(fails)");
    }
  }
  // Catches a script that stops early, which would otherwise pass with no differences.
  EXPECT_EQ(i, targets.size());
  EXPECT_EQ(differences, 0u);
}

}  // namespace
}  // namespace drive_core
