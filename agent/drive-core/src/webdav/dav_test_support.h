#pragma once
// Helpers for the server's tests: a Drive fixture on a temporary folder, one
// raw request through the reader and the dispatcher, and the reply parsed
// back into its parts.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/testing/temp_files.h"
#include "agent/drive-core/src/webdav/dispatcher.h"
#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/request_path.h"
#include "agent/drive-core/src/webdav/request_reader.h"
#include "agent/drive-core/src/webdav/test_connection.h"
#include "tests/fake_drive/fake_drive.h"

namespace drive_core::testing {

struct Reply {
  int status = 0;
  std::string reason;
  std::string head;  // status line and header lines, up to the empty line
  std::string body;
  bool failed = false;     // the dispatcher returned an error
  std::string error;       // its outermost message

  std::optional<std::string> header(std::string_view name) const {
    // header_value skips the first line, which here is the status line.
    return header_value(head, name);
  }
  int count_header(std::string_view name) const {
    int n = 0;
    std::size_t at = 0;
    std::string needle = fmt::format("\r\n{}:", name);
    while ((at = head.find(needle, at)) != std::string::npos) {
      ++n;
      at += needle.size();
    }
    return n;
  }
  int count(std::string_view text) const {
    int n = 0;
    for (std::size_t at = body.find(text); at != std::string::npos;
         at = body.find(text, at + text.size()))
      ++n;
    return n;
  }
};

inline Reply parse_reply(std::string_view raw) {
  Reply reply;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return reply;
  reply.head = std::string(raw.substr(0, end + 4));
  reply.body = std::string(raw.substr(end + 4));
  auto first_space = raw.find(' ');
  auto second_space = raw.find(' ', first_space + 1);
  auto line_end = raw.find("\r\n");
  reply.status = std::atoi(std::string(raw.substr(first_space + 1, 3)).c_str());
  reply.reason = std::string(raw.substr(second_space + 1, line_end - second_space - 1));
  return reply;
}

// A fresh folder for one test, removed with everything in it.
struct TempFolder : TempDir {
  TempFolder() : TempDir("dav-test") {}
};

inline constexpr std::string_view kMountId = "0123456789abcdef0123456789abcdef";

// A Drive behind a fresh server context (prefix /drive/<kMountId>/Lexoria).
class DavFixture : public ::testing::Test {
 protected:
  DavFixture()
      : drive(std::make_shared<FakeDrive>(folder.path() / "drive")),
        shared{drive, webdav_root_prefix(kMountId), std::string(kMountId),
               std::make_shared<LockTable>()} {}

  std::string prefix() const { return shared.root_prefix; }
  std::string url(std::string_view path) const { return fmt::format("{}/{}", prefix(), path); }

  // Sends `method url(path)` with the extra header lines (each ending in
  // CRLF) and the body.
  Reply send(std::string_view method, std::string_view target, std::string_view headers = "",
             std::string_view body = "") {
    std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", method, target,
                                  headers);
    if (!body.empty() || method == "PUT") raw += fmt::format("Content-Length: {}\r\n", body.size());
    raw += "\r\n";
    raw += body;
    return send_raw(raw);
  }
  Reply at(std::string_view method, std::string_view path, std::string_view headers = "",
           std::string_view body = "") {
    return send(method, url(path), headers, body);
  }

  Reply send_raw(std::string_view raw) {
    ScriptedConnection connection({std::string(raw)});
    auto request = run_coroutine(webdav_read_request(connection, folder.path()));
    EXPECT_TRUE(request.has_value()) << "request did not read: " << raw;
    if (!request) return {};
    auto handled = run_coroutine(webdav_handle(connection, *request, shared));
    Reply reply = parse_reply(connection.written);
    if (!handled) {
      reply.failed = true;
      reply.error = handled.error().mensagem();
    }
    return reply;
  }

  std::filesystem::path local_only() const { return folder.path() / "drive" / "cache" / "local-only"; }

  TempFolder folder;
  std::shared_ptr<FakeDrive> drive;
  ServerShared shared;
};

}  // namespace drive_core::testing
