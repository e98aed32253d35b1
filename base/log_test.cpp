#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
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

TEST(Log, StderrLineIsOneLinePerEvent) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const auto quando = std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + std::chrono::hours(10) +
                      std::chrono::minutes(11) + std::chrono::seconds(12) +
                      std::chrono::milliseconds(345);
  EXPECT_EQ(linha_de_log({"drive_core::vfs::mount", NivelLog::aviso, "linha 1\r\nlinha 2"}, quando),
            "[2025-03-04 10:11:12.345] [WARN] [drive_core::vfs::mount] linha 1\\r\\nlinha 2\n");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace base
