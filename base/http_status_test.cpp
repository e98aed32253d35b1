/*
 * Pins the exact texts of `exibir_status` and the slash handling of `juntar_url`, both pure
 * functions that need no connection.
 */
#include <gtest/gtest.h>

#include "base/http_status.h"

namespace {

TEST(FraseStatus, RegistradasEDesconhecidas) {
  struct Caso {
    int status;
    const char* exibido;
  };
  // The unknown cases are not just out-of-range numbers: 306 sits among registered codes, while 0,
  // -1 and 1000 check that any int is accepted.
  const Caso casos[] = {
      {200, "200 OK"},
      {100, "100 Continue"},
      {304, "304 Not Modified"},
      {401, "401 Unauthorized"},
      {413, "413 Payload Too Large"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {0, "0 <unknown status code>"},
      {-1, "-1 <unknown status code>"},
      {1000, "1000 <unknown status code>"},
  };
  for (const auto& c : casos) EXPECT_EQ(base::exibir_status(c.status), c.exibido);
}

TEST(JuntarUrl, UmaBarraEntreBaseECaminho) {
  EXPECT_EQ(base::juntar_url("http://h/api", "tree"), "http://h/api/tree");
  // Whole runs of slashes collapse at the joint, while the "//" after the scheme stays.
  EXPECT_EQ(base::juntar_url("http://h/api///", "//tree"), "http://h/api/tree");
  EXPECT_EQ(base::juntar_url("http://h/api/", "a/b?x=1"), "http://h/api/a/b?x=1");
}

}  // namespace
