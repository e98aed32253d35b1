/*
 * Compares digests with known values and checks the shape of the random identifiers.
 */
#include "base/cripto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace base {
namespace {

TEST(Sha256, KnownDigestsOfBytesAndFiles) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Larger than one read piece, so the streamed path is the one checked.
  const auto caminho = std::filesystem::temp_directory_path() / ("sha-" + token_hex(8));
  // 200000 bytes take four reads of at most 65536, the last one of 3392.
  const std::string conteudo(200000, 'a');
  // The temporary stream closes at the end of this statement, so the content is written out before
  // it is hashed.
  std::ofstream(caminho, std::ios::binary) << conteudo;
  EXPECT_EQ(sha256_hex_arquivo(caminho).value(), sha256_hex(conteudo));
  std::filesystem::remove(caminho);

  // The file is gone by now, so opening it must give an error value.
  EXPECT_FALSE(sha256_hex_arquivo(caminho).has_value());
}

TEST(Uuid, Version4FormsAreWellFormedAndDistinct) {
  const std::regex hifenizado("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Without hyphens the version is digit 12 and the variant digit 16, counting from zero.
  const std::regex simples("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> vistos;
  for (int i = 0; i < 200; ++i) {
    const auto a = uuid_v4();
    const auto b = uuid_v4_simples();
    EXPECT_TRUE(std::regex_match(a, hifenizado)) << a;
    EXPECT_TRUE(std::regex_match(b, simples)) << b;
    vistos.insert(a);
  }
  EXPECT_EQ(vistos.size(), 200u);
  EXPECT_EQ(token_hex(16).size(), 32u);
  EXPECT_EQ(hex_minusculo(std::string("\x00\xAB\xFF", 3)), "00abff");
}

}  // namespace
}  // namespace base
