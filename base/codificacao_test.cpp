/*
 * Checks the Base64, percent and form encoders against fixed texts, and both decoders on good and
 * malformed input.
 */
#include "base/codificacao.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, Rfc4648VectorsRoundTrip) {
  // The last case covers both symbols and a NUL: FB FF 00 splits into the six-bit groups 62, 63,
  // 60 and 0, giving "+/8A". Its explicit length keeps the NUL from ending the string early.
  const std::pair<std::string, std::string> casos[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, texto] : casos) {
    EXPECT_EQ(base64_codificar(bytes), texto);
    EXPECT_EQ(base64_decodificar(texto).value(), bytes) << texto;
  }
  EXPECT_EQ(base64_decodificar("Zm8").value(), "fo");  // padding omitted
}

TEST(Base64, RejectsMalformedText) {
  // "Zh==" fails although "Zg==" is valid: "h" is 33, so its low four bits, which belong to no
  // byte, are not zero.
  for (const char* ruim : {"Zg=", "Z", "Zm9v\n", "Zm-v", "Zg==Zg==", "=Zg=", "Zh==", "Zm9v==="}) {
    EXPECT_FALSE(base64_decodificar(ruim).has_value()) << ruim;
  }
}

TEST(Percent, KeepsOnlyUnreservedUppercaseHex) {
  EXPECT_EQ(percent_codificar("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_codificar("a b/c?d=e&f+g%h*"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25h%2A");
  EXPECT_EQ(percent_codificar("ação"), "a%C3%A7%C3%A3o");
  EXPECT_EQ(percent_codificar(std::string("\x00\xFF", 2)), "%00%FF");
}

TEST(Percent, DecodeLeavesInvalidEscapesAsTheyAre) {
  // In "%%41" the first "%" starts no escape and stays, then "%41" is decoded on its own.
  const std::pair<const char*, std::string> casos[] = {
      {"a%20b", "a b"},     {"%c3%a7", "ç"},  {"%", "%"},   {"%4", "%4"},
      {"%zz%41", "%zzA"},   {"100%", "100%"}, {"a+b", "a+b"}, {"%%41", "%A"},
      {"%00", std::string("\0", 1)},
  };
  for (const auto& [texto, bytes] : casos) EXPECT_EQ(percent_decodificar(texto), bytes) << texto;
}

TEST(Formulario, EncodesPairsInOrder) {
  EXPECT_EQ(formulario_codificar({{"q", "a b&c"}, {"página", "1/2*~"}, {"vazio", ""}}),
            "q=a+b%26c&p%C3%A1gina=1%2F2*%7E&vazio=");
  EXPECT_EQ(formulario_codificar({}), "");
}

}  // namespace
}  // namespace base
