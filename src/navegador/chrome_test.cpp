// The court profile's preferences that the start of its Chrome adjusts.
#include "src/navegador/chrome.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace lexoria {
namespace {

Json ler(const std::filesystem::path& arquivo) {
  std::ifstream in(arquivo);
  return Json::parse(in, nullptr, false);
}

TEST(DesligarPrecarregamento, GuardaAsOutrasPreferenciasESubstituiUmArquivoIlegivel) {
  const auto pasta = std::filesystem::temp_directory_path() / ("lexoria-prefs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(pasta);
  const auto arquivo = pasta / "Default" / "Preferences";

  // A fresh profile gets the file.
  ASSERT_TRUE(desligar_precarregamento(pasta));
  EXPECT_EQ(ler(arquivo), Json::parse(R"({"net":{"network_prediction_options":2}})"));

  // An existing one keeps everything else, preloading turned back on included.
  std::ofstream(arquivo) << R"({"profile":{"name":"TJSP"},"net":{"network_prediction_options":0,"x":1}})";
  ASSERT_TRUE(desligar_precarregamento(pasta));
  EXPECT_EQ(ler(arquivo),
            Json::parse(R"({"profile":{"name":"TJSP"},"net":{"network_prediction_options":2,"x":1}})"));

  std::ofstream(arquivo) << "{corrompido";
  ASSERT_TRUE(desligar_precarregamento(pasta));
  EXPECT_EQ(ler(arquivo), Json::parse(R"({"net":{"network_prediction_options":2}})"));
  EXPECT_FALSE(std::filesystem::exists(pasta / "Default" / "Preferences.lexoria-tmp"));
  std::filesystem::remove_all(pasta);
}

}  // namespace
}  // namespace lexoria
