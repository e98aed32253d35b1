/*
 * Checks the exact bytes of WebDAV replies and the exact text of the trace lines that go with
 * them. The reply tests drive the writer coroutines against an in-memory scripted connection,
 * which can limit the size of a write or fail it, and compare what was written with literal
 * strings. Tracing hangs on a process-wide environment variable and is read back from captured
 * stderr, so tests that compare stderr set or clear the variable first. The formatting helpers are
 * also called directly, without a connection or the variable.
 */
#include "agent/drive-core/src/webdav/response_writer.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/dispatcher.h"
#include "agent/drive-core/src/webdav/test_connection.h"
#include "agent/drive-core/src/webdav/trace.h"

namespace drive_core {
namespace {

using testing::ScriptedConnection;
using testing::run_coroutine;

// Sets or clears LEXORIA_DRIVE_TRACE for one scope.
class TraceSwitch {
 public:
  explicit TraceSwitch(const char* value) {
    // Null and "" differ here: null removes the variable, while "" leaves it present with an empty
    // value, which still turns tracing on.
    if (value) {
      ::setenv("LEXORIA_DRIVE_TRACE", value, 1);
    } else {
      ::unsetenv("LEXORIA_DRIVE_TRACE");
    }
  }
  // Clears the variable rather than restoring an earlier value, so a setting inherited from the
  // shell is gone after the first scope ends.
  ~TraceSwitch() { ::unsetenv("LEXORIA_DRIVE_TRACE"); }
};

// Runs a writer coroutine and returns what it wrote and what it printed.
struct Written {
  std::string bytes;
  std::string trace;
  Result<void> result;
};

// The default limit is the largest size_t, so a reply is not split unless the caller asks for it.
template <class F>
Written capture(F make_task, std::size_t max_write = static_cast<std::size_t>(-1)) {
  ScriptedConnection c;
  c.max_write = max_write;
  ::testing::internal::CaptureStderr();
  // The task holds a reference to the local connection, so it must run to its end before this
  // function returns.
  Result<void> result = run_coroutine(make_task(c));
  // Also ends the capture. GoogleTest allows one stderr capture at a time, so calls to capture()
  // cannot be nested.
  std::string trace = ::testing::internal::GetCapturedStderr();
  return {c.written, trace, std::move(result)};
}

TEST(ResponseWriter, FixedRepliesAreExactBytes) {
  TraceSwitch off(nullptr);
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result<void>>(Connection&)> send;
    std::string want;
  };
  // Declared ahead of the table because the OPTIONS lambda holds it by reference and runs later,
  // in the loop.
  const std::string options_headers(kOptionsHeaders);
  // Lengths are in UTF-8 bytes: the read-only text has 34 characters, but é and ó take two bytes
  // each, giving 36.
  const Case cases[] = {
      {"204 without headers",
       [](Connection& c) { return webdav_write_response(c, 204, "No Content", "", ""); },
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"500 text reply",
       [](Connection& c) {
         return webdav_text_reply(c, 500, "Internal Server Error", "Drive request failed.");
       },
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 21\r\nConnection: close\r\n\r\nDrive request failed."},
      {"offline",
       [](Connection& c) { return webdav_offline_read_only(c); },
       "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\nContent-Length: 62\r\n"
       "Connection: close\r\n\r\n"
       "Offline copies are read-only. Reconnect before changing files."},
      {"read-only counts bytes, not characters",
       [](Connection& c) { return webdav_forbidden_read_only(c); },
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 36\r\nConnection: close\r\n\r\n"
       "Este item é só leitura no Lexoria."},
      {"HEAD keeps the caller's length and sends no body",
       [](Connection& c) {
         // The lower-case name shows that the caller's header is found whatever its case; a second
         // Content-Length of 0 would contradict the 1234.
         return webdav_write_response(c, 200, "OK",
                                      "ETag: \"x\"\r\ncontent-length: 1234", "");
       },
       "HTTP/1.1 200 OK\r\nETag: \"x\"\r\ncontent-length: 1234\r\nConnection: close\r\n\r\n"},
      {"OPTIONS",
       [&](Connection& c) { return webdav_write_response(c, 200, "OK", options_headers, ""); },
       "HTTP/1.1 200 OK\r\n" + options_headers +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte per write must give the same bytes as one write.
    for (std::size_t max_write : {std::size_t{1}, static_cast<std::size_t>(-1)}) {
      auto w = capture(c.send, max_write);
      ASSERT_TRUE(w.result.has_value());
      EXPECT_EQ(w.bytes, c.want);
      EXPECT_EQ(w.trace, "");
    }
  }
  // The OPTIONS row builds its expected text from this same constant, so a changed length would go
  // unnoticed there.
  EXPECT_EQ(kOptionsHeaders.size(), 184u);
}

TEST(ResponseWriter, WriteFailuresAreReported) {
  ScriptedConnection zero;
  // The connection takes no bytes yet reports no error; the writer has to turn that into a failure
  // instead of retrying forever.
  zero.max_write = 0;
  auto r = run_coroutine(webdav_write_response(zero, 204, "No Content", "", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "write response: write zero");

  ScriptedConnection broken;
  broken.write_error = std::make_error_code(std::errc::broken_pipe);
  r = run_coroutine(webdav_text_reply(broken, 400, "Bad Request", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(),
            "write response: " + std::make_error_code(std::errc::broken_pipe).message());
}

TEST(ResponseWriter, TraceFollowsTheVariableAtEveryReply) {
  auto send = [](Connection& c) {
    return webdav_write_response(c, 200, "OK", "DAV: 1, 2\r\nAllow: GET", "body");
  };
  {
    TraceSwitch off(nullptr);
    EXPECT_EQ(capture(send).trace, "");
  }
  // Presence alone counts, not the value. The expected line also shows the CRLF between headers
  // turned into " | ".
  for (const char* value : {"", "1", "anything"}) {
    TraceSwitch on(value);
    EXPECT_EQ(capture(send).trace,
              "[drive]   -> 200 OK DAV: 1, 2 | Allow: GET body\n")
        << "value '" << value << "'";
  }
  // Even a reply whose write fails is traced.
  TraceSwitch on("");
  ::testing::internal::CaptureStderr();
  // capture() makes its own connection with no write error set, so this case captures stderr by
  // hand.
  ScriptedConnection broken;
  broken.write_error = std::make_error_code(std::errc::broken_pipe);
  (void)run_coroutine(webdav_write_response(broken, 204, "No Content", "", ""));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[drive]   -> 204 No Content  \n");
}

TEST(Trace, ResponsePreviewIsCutAtByte600) {
  EXPECT_EQ(response_trace_line(204, "No Content", "", ""),
            "[drive]   -> 204 No Content  \n");
  std::string thousand(1000, 'a');
  EXPECT_EQ(response_trace_line(200, "OK", "", thousand),
            "[drive]   -> 200 OK  " + std::string(600, 'a') + "\n");
  // 599 bytes plus a two-byte é make 601. The cut at 600 leaves half of the é, which is printed as
  // U+FFFD, the three bytes EF BF BD.
  std::string straddling = std::string(599, 'b') + "é";
  EXPECT_EQ(response_trace_line(200, "OK", "", straddling),
            "[drive]   -> 200 OK  " + std::string(599, 'b') + "\xEF\xBF\xBD\n");
  // Each invalid byte gets its own replacement character, while the newline passes through
  // unchanged.
  EXPECT_EQ(response_trace_line(200, "OK", "", "x\xff\xfey\nz"),
            "[drive]   -> 200 OK  x\xEF\xBF\xBD\xEF\xBF\xBDy\nz\n");
}

TEST(Trace, RequestLineShowsOnlyFourHeaders) {
  EXPECT_EQ(request_trace_line("PROPFIND /a HTTP/1.1\r\nHost: x\r\nDepth: 1\r\n"
                               "Content-Type: text/xml\r\n\r\n"),
            "[drive] PROPFIND /a HTTP/1.1 Depth: 1\n");
  EXPECT_EQ(request_trace_line("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
            "[drive] GET / HTTP/1.1 \n");
  EXPECT_EQ(request_trace_line(""), "[drive]  \n");
  // Names match by prefix and without regard to case, so Depthless gets in. Kept headers retain
  // their order and spelling; the Authorization and Cookie values stay out of the trace.
  EXPECT_EQ(request_trace_line("MOVE /a HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n"
                               "DESTINATION: http://h/b\r\nrange: bytes=0-1\r\n"
                               "Content-Length: 0\r\nDepthless: y\r\nCookie: c\r\n\r\n"),
            "[drive] MOVE /a HTTP/1.1 DESTINATION: http://h/b | range: bytes=0-1 | "
            "Content-Length: 0 | Depthless: y\n");

  // The request line itself is tested too: one that begins with a traced
  // word shows up twice.
  EXPECT_EQ(trace_headers("Range x\r\nDepth: 0\r\n\r\n"),
            (std::vector<std::string_view>{"Range x", "Depth: 0"}));
  // The word has to begin the line; finding it in a header's value is not enough.
  EXPECT_FALSE(is_trace_header("Host: depth"));
  EXPECT_TRUE(is_trace_header("dEpTh: infinity"));
}

TEST(Trace, RequestAndErrorLinesFollowTheVariable) {
  base::Erro error =
      base::Erro("connection reset").com_contexto("read file").com_contexto("GET failed");
  {
    TraceSwitch off(nullptr);
    ::testing::internal::CaptureStderr();
    webdav_trace_request("GET / HTTP/1.1\r\n\r\n");
    webdav_trace_error(error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // The inner switch must be gone by now, since its destructor would clear the variable set here.
  TraceSwitch on("");
  ::testing::internal::CaptureStderr();
  webdav_trace_request("GET / HTTP/1.1\r\n\r\n");
  webdav_trace_error(error);
  // Contexts print outermost first: the one added last, "GET failed", leads and the root cause
  // ends the line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[drive] GET / HTTP/1.1 \n"
            "[drive]   !! GET failed: read file: connection reset\n");
}

}  // namespace
}  // namespace drive_core
