/*
 * Checks how context layers wrap a failed result while a successful one passes through unchanged,
 * using a small helper that yields either outcome.
 */
#include "base/erro.h"

#include <gtest/gtest.h>

namespace base {
namespace {

Resultado<int> ler_porta(bool ok) {
  if (!ok) return falha("connection refused", TipoErro::transitorio);
  return 17818;
}

TEST(Erro, DisplayShowsOutermostAndKindSurvivesContext) {
  // The inner call runs first, so "heartbeat" ends up nearest the cause.
  auto r = contexto(contexto(ler_porta(false), "heartbeat"), "work loop");
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "work loop");
  EXPECT_EQ(r.error().causa(), "connection refused");
  EXPECT_EQ(r.error().cadeia(), "work loop: heartbeat: connection refused");
  EXPECT_TRUE(r.error().e(TipoErro::transitorio));

  auto ok = contexto(ler_porta(true), "unused");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 17818);
}

}  // namespace
}  // namespace base
