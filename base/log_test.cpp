#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Log, OneLoggerPerTargetAndCaptureSeesEveryLevel) {
  auto sync = logger("drive_core::sync");
  EXPECT_EQ(sync, logger("drive_core::sync"));
  EXPECT_NE(sync, logger("drive_core::webdav::server"));

  CapturaLog captura;
  sync->error("falhou {}", 1);
  sync->warn("aviso");
  logger("drive_core::webdav::server")->info("ouvindo em {}", "127.0.0.1:1234");
  sync->debug("detalhe");

  EXPECT_EQ(captura.eventos(),
            (std::vector<EventoLog>{{"drive_core::sync", NivelLog::erro, "falhou 1"},
                                    {"drive_core::sync", NivelLog::aviso, "aviso"},
                                    {"drive_core::webdav::server", NivelLog::info,
                                     "ouvindo em 127.0.0.1:1234"},
                                    {"drive_core::sync", NivelLog::depuracao, "detalhe"}}));
  EXPECT_EQ(captura.eventos("drive_core::webdav::server").size(), 1u);
  EXPECT_TRUE(captura.contem("127.0.0.1"));
}

TEST(Log, CaptureEndsWithItsScopeAndIsThreadSafe) {
  auto alvo = logger("lexoria::teste");
  {
    CapturaLog captura;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) alvo->info("t{} e{}", t, i);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(captura.eventos().size(), 1000u);
  }
  CapturaLog depois;
  alvo->info("só este");
  EXPECT_EQ(depois.eventos().size(), 1u);
}

}  // namespace
}  // namespace base
