/*
 * Checks which heads are served and how a refusal is worded. A table pairs header lines with the
 * server's port and the expected verdict, and a second test compares the whole reason text for a
 * Host with awkward bytes.
 */
#include "agent/drive-core/src/webdav/request_origin.h"

#include <gtest/gtest.h>

namespace drive_core {
namespace {

TEST(RequestOrigin, OnlyLoopbackNamesWithThisPortAndNoOrigin) {
  struct Case {
    std::string headers;
    std::uint16_t port;
    bool served;
  };
  // The served rows vary letter case, address form and the default port. The refused ones each
  // break a single rule, such as "localhost.evil.example", which only starts like an accepted
  // name.
  const Case cases[] = {
      {"Host: 127.0.0.1:17818\r\n", 17818, true},
      {"Host: localhost:17818\r\n", 17818, true},
      {"host: LocalHost:17818\r\n", 17818, true},
      {"Host: [::1]:17818\r\n", 17818, true},
      {"", 17818, true},  // no Host at all: not something a browser sends
      {"Host: 127.0.0.1\r\n", 80, true},
      {"Host: localhost\r\n", 80, true},
      {"Host: 127.0.0.1\r\n", 17818, false},  // the port left out means 80
      {"Host: 127.0.0.1:17819\r\n", 17818, false},
      {"Host: 127.0.0.1:+17818\r\n", 17818, false},
      {"Host: 127.0.0.1:\r\n", 17818, false},
      {"Host: evil.example:17818\r\n", 17818, false},  // DNS rebinding
      {"Host: localhost.evil.example:17818\r\n", 17818, false},
      {"Host: 127.0.0.2:17818\r\n", 17818, false},
      {"Host: [::1]\r\n", 17818, false},
      {"Host: 127.0.0.1:17818\r\nOrigin: http://evil.example:17818\r\n", 17818, false},
      {"Host: 127.0.0.1:17818\r\nOrigin: null\r\n", 17818, false},
  };
  for (const auto& c : cases) {
    std::string head = "PROPFIND /drive/x/Lexoria/ HTTP/1.1\r\n" + c.headers + "\r\n";
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(!foreign_request(head, c.port).has_value(), c.served);
  }
}

TEST(RequestOrigin, TheReasonShowsTheValueSafely) {
  // The control byte 0x01 and the quote each come out as a \x escape, while "b:1" is printable and
  // stays as it is.
  auto reason = foreign_request("GET / HTTP/1.1\r\nHost: a\x01\"b:1\r\n\r\n", 17818);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "a request for Host \"a\\x01\\x22b:1\"");
}

}  // namespace
}  // namespace drive_core
