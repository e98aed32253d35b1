// Runs one court job through the real job runner in Chromium and prints its
// ResultadoJob JSON on standard output.
//
//   roteiro --portal URL (--job JOB.json | --playbook PLAYBOOK.json --cnj NUMERO)
//           [--playbook PLAYBOOK.json] [--perfis PASTA] [--chrome-arg SWITCH]...
//
// A job without a carried playbook fetches it as the agent would, from a
// stand-in service inside this program that serves --playbook (or answers
// 404). --portal becomes the job's base_url. Each court gets a profile folder
// under --perfis (default: lexoria-roteiro-perfis in the temporary folder,
// kept between runs so a login made there lasts). --chrome-arg adds one
// Chromium switch (--headless=new, resolver rules, a certificate pin).
//
// Exit status: 0 when the result is ok, 1 when the job failed, 2 on bad usage.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "src/jobs/executar_job.h"
#include "src/navegador/chrome.h"
#include "src/registros/job_remoto_json.h"
#include "src/registros/resultado_json.h"
#include "tests/support/agente_api.h"

namespace {

using lexoria::JobRemoto;
using Json = nlohmann::json;

int uso(std::string_view motivo) {
  fmt::print(stderr,
             "roteiro: {}\n"
             "uso: roteiro --portal URL (--job JOB.json | --playbook PLAYBOOK.json --cnj NUMERO)\n"
             "             [--playbook PLAYBOOK.json] [--perfis PASTA] [--chrome-arg SWITCH]...\n",
             motivo);
  return 2;
}

std::optional<std::string> ler_arquivo(const std::string& caminho) {
  std::ifstream in(caminho, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> portal, arquivo_job, arquivo_playbook, cnj;
  std::filesystem::path perfis = std::filesystem::temp_directory_path() / "lexoria-roteiro-perfis";
  lexoria::GanchosTesteChrome chrome;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return uso(fmt::format("{} sem valor ou desconhecido", arg));
    const std::string valor = argv[++i];
    if (arg == "--portal") portal = valor;
    else if (arg == "--job") arquivo_job = valor;
    else if (arg == "--playbook") arquivo_playbook = valor;
    else if (arg == "--cnj") cnj = valor;
    else if (arg == "--perfis") perfis = valor;
    else if (arg == "--chrome-arg") chrome.argumentos_extras.push_back(valor);
    else return uso(fmt::format("opção desconhecida {}", arg));
  }
  if (!portal) return uso("falta --portal");
  if (!arquivo_job && !(arquivo_playbook && cnj)) return uso("falta --job, ou --playbook com --cnj");
  if (arquivo_job && cnj) return uso("--cnj só vale sem --job");

  std::optional<Json> playbook;
  if (arquivo_playbook) {
    auto texto = ler_arquivo(*arquivo_playbook);
    if (!texto) return uso(fmt::format("não consegui ler {}", *arquivo_playbook));
    playbook = Json::parse(*texto, nullptr, false);
    if (playbook->is_discarded() || !playbook->is_object()) {
      return uso(fmt::format("{} não é um playbook JSON", *arquivo_playbook));
    }
  }

  JobRemoto job;
  if (arquivo_job) {
    auto texto = ler_arquivo(*arquivo_job);
    if (!texto) return uso(fmt::format("não consegui ler {}", *arquivo_job));
    auto lido = base::ler_json<JobRemoto>(*texto);
    if (!lido) return uso(fmt::format("{}: {}", *arquivo_job, lido.error().mensagem()));
    job = std::move(*lido);
    if (!job.payload.is_object()) job.payload = Json::object();
  } else {
    job.id = 1;
    job.tipo = "consulta";
    job.tribunal_codigo = playbook->value("tribunal", std::string());
    job.payload = {{"numero_cnj", *cnj}, {"contrato", 1}, {"playbook", *playbook}};
  }
  job.payload["base_url"] = *portal;

  // The playbook a job without its own fetches, served as the service would.
  auto servico = lexoria::teste::ServicoLocal::iniciar();
  if (!servico) {
    fmt::print(stderr, "roteiro: {}\n", servico.error().mensagem());
    return 1;
  }
  auto agente = lexoria::teste::AgenteApiLocal::instalar(**servico);
  if (playbook) agente->definir_playbook(job.tribunal_codigo, playbook->dump());

  lexoria::definir_ganchos_teste_chrome(std::move(chrome));
  lexoria::ResultadoJob resultado;
  {
    base::Runtime runtime(2);
    const lexoria::ApiAgente api = lexoria::criar_cliente_jobs(agente->base_url(), "roteiro");
    lexoria::RegistroSessoes registro{perfis, {}};
    auto saida = boost::asio::co_spawn(runtime.executor(),
                                       lexoria::executar_job(api, registro, job),
                                       boost::asio::use_future)
                     .get();
    if (saida) {
      resultado = std::move(*saida);
    } else {
      fmt::print(stderr, "job {}: {}\n", job.id, saida.error());
      resultado = lexoria::resultado_falha_job(saida.error());
    }
    // Closing the court's Chrome before the runtime goes.
    registro.sessoes.clear();
  }
  fmt::print("{}\n", lexoria::escrever_resultado_job(resultado));
  std::fflush(stdout);
  return resultado.ok ? 0 : 1;
}
