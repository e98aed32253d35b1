/*
 * Feeds JSON bodies to the envelope reader and flattens each outcome into one string, so that
 * empty replies, parsed jobs and errors can share a single table of expectations.
 */
#include "src/registros/job_remoto.h"

#include <gtest/gtest.h>

namespace lexoria {
namespace {

// "" when the body reads as no job, "job <id> <tipo> <tribunal> <payload>"
// for a job, the error's text otherwise.
std::string ler(std::string_view corpo) {
  auto r = ler_envelope(corpo);
  // There are two layers to unwrap: the outer result says whether the body parsed, the inner
  // optional whether it held a job.
  if (!r) return r.error().mensagem();
  if (!*r) return "";
  return "job " + std::to_string((*r)->id) + " " + (*r)->tipo + " " + (*r)->tribunal_codigo + " " +
         (*r)->payload.dump();
}

TEST(LerEnvelope, FormasAceitasERecusadas) {
  struct Caso {
    std::string corpo;
    std::string esperado;  // exact, or the error's beginning when it ends in "…"
  };
  // Array forms follow the field order, so [-3,"consulta",...] is id, then tipo. Members with
  // unknown names are ignored. The payload must be present but may be null. The id is a signed
  // 64-bit integer: 9223372036854775807 passes, one more is an invalid value, and 12.0 is an
  // invalid type.
  const std::vector<Caso> casos = {
      {R"({"job":null})", ""},
      {R"({})", ""},
      {R"({"outro":[1,2]})", ""},
      {" \n[null]\t", ""},
      {R"({"job":{"id":7,"tipo":"consulta","tribunal_codigo":"TJSP","payload":{"a":1}}})",
       R"(job 7 consulta TJSP {"a":1})"},
      {R"({"job":[-3,"consulta","TJ\u0053P",null]})", "job -3 consulta TJSP null"},
      {R"([{"tribunal_codigo":"T","payload":[],"id":9223372036854775807,"tipo":"x","z":{}}])",
       "job 9223372036854775807 x T []"},
      {R"({"job":null,"job":null})", "duplicate field `job`…"},
      {R"({"job":{"id":1,"id":2,"tipo":"x","tribunal_codigo":"T","payload":1}})",
       "duplicate field `id`…"},
      {R"([])", "invalid length 0, expected struct Envelope with 1 element…"},
      {R"([null,null])", "…"},
      {R"({"job":[1,"x","T"]})", "invalid length 3, expected struct JobRemoto with 4 elements…"},
      {R"({"job":{"id":12.0,"tipo":"x","tribunal_codigo":"T","payload":1}})", "invalid type…"},
      {R"({"job":{"id":"12","tipo":"x","tribunal_codigo":"T","payload":1}})", "invalid type…"},
      {R"({"job":{"id":9223372036854775808,"tipo":"x","tribunal_codigo":"T","payload":1}})",
       "invalid value…"},
      {R"({"job":{"id":1,"tipo":"x","tribunal_codigo":"T"}})", "missing field `payload`…"},
      {R"({"job":{"id":1,"tribunal_codigo":"T"}})", "missing field `tipo`…"},
      {R"({"job":{}})", "missing field `id`…"},
      {R"({"job":{"id":1,"tipo":2,"tribunal_codigo":"T","payload":1}})", "invalid type…"},
      {R"({"job":"x"})", "invalid type: string \"x\", expected struct JobRemoto…"},
      {R"("x")", "invalid type: string \"x\", expected struct Envelope…"},
      {R"({"job":null} x)", "trailing characters…"},
      {"", "…"},
  };
  for (const auto& c : casos) {
    const std::string obtido = ler(c.corpo);
    if (c.esperado.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its size is measured instead of assumed to be
      // one.
      const std::string inicio = c.esperado.substr(0, c.esperado.size() - std::string("…").size());
      // A bare "…" leaves an empty prefix, which every string starts with. The other two
      // conditions then do the work: they rule out a reply without a job and a parsed job, leaving
      // only an error text.
      EXPECT_TRUE(obtido.starts_with(inicio) && !obtido.empty() && !obtido.starts_with("job "))
          << c.corpo << " → " << obtido;
    } else {
      EXPECT_EQ(obtido, c.esperado) << c.corpo;
    }
  }
}

}  // namespace
}  // namespace lexoria
