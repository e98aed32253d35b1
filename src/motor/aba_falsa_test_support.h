#pragma once
// A scripted court tab for the executor's tests: it records every operation,
// answers the probe from a table of elements and hands every other script to
// the test.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/relogio.h"
#include "src/motor/falha_passo.h"
#include "src/motor/operacoes_aba.h"

namespace lexoria::teste {

// The kind of page script, told apart by what only that script holds.
inline std::string tipo_script(const std::string& s) {
  if (s.find("consultarPdpj(") != std::string::npos) return "pdpj";
  if (s.find("return await baixarPdfs(") != std::string::npos) return "baixar";
  if (s.find("existe: false") != std::string::npos) return "sonda";
  if (s.find("data-id") != std::string::npos) return "alvos";
  return "extrair";
}

// The value written after "const <nome> = " in a script, read back as JSON:
// proves the value went in as a literal.
inline nlohmann::json valor_no_script(const std::string& script, const std::string& nome) {
  const std::string marca = "const " + nome + " = ";
  const auto i = script.find(marca);
  if (i == std::string::npos) return nullptr;
  const auto inicio = i + marca.size();
  const auto fim = script.find(";\n", inicio);
  return nlohmann::json::parse(script.substr(inicio, fim - inicio));
}

// What the probe reports about one element; `casou` none leaves the key out.
struct ElementoFalso {
  std::string texto;
  bool form_post = false;
  std::optional<std::vector<std::string>> casou = std::vector<std::string>{};
  // Labels of the controls around it, its link and form addresses, and what
  // lies at its centre (true, null or another description).
  std::vector<std::string> acima = {};
  std::vector<std::string> destinos = {};
  Json atingido = true;
};

class AbaFalsa : public OperacoesAba {
 public:
  // Selector → elements matching it, in document order.
  std::map<std::string, std::vector<ElementoFalso>> elementos;
  // Answers every script that is not the probe; the default answers null.
  std::function<base::Resultado<Json>(const std::string& tipo, const std::string& script)>
      ao_avaliar;
  std::optional<base::Erro> erro_navegar;
  // Makes the probe script fail as a page exception would.
  std::optional<base::Erro> erro_sonda;
  // How long each element query takes before it answers, on this sleeper.
  std::chrono::milliseconds demora_busca{0};
  base::Dormidor* dormidor = &base::dormidor_real();

  std::vector<std::string> chamadas;
  std::vector<std::string> scripts;
  int buscas = 0;

  Tarefa<base::Resultado<void>> navegar(std::string url) override {
    chamadas.push_back("navegar " + url);
    if (erro_navegar) co_return std::unexpected(*erro_navegar);
    co_return base::Resultado<void>{};
  }
  Tarefa<base::Resultado<Elemento>> buscar_elemento(std::string seletor) override {
    chamadas.push_back("buscar " + seletor);
    ++buscas;
    if (demora_busca.count() > 0) co_await dormidor->dormir(demora_busca);
    auto it = elementos.find(seletor);
    if (it == elementos.end() || it->second.empty()) {
      co_return base::falha("nenhum elemento casa com " + seletor);
    }
    co_return Elemento{1, 1, seletor};
  }
  Tarefa<ResultadoPasso> clicar(const Elemento& e, const Interdicoes&) override {
    chamadas.push_back("clicar " + e.id_objeto);
    co_return ResultadoPasso{};
  }
  Tarefa<base::Resultado<void>> focar(const Elemento& e) override {
    chamadas.push_back("focar " + e.id_objeto);
    co_return base::Resultado<void>{};
  }
  Tarefa<base::Resultado<void>> inserir_texto(std::string texto) override {
    chamadas.push_back("inserir " + texto);
    co_return base::Resultado<void>{};
  }
  Tarefa<base::Resultado<Json>> avaliar(std::string script) override {
    const std::string tipo = tipo_script(script);
    scripts.push_back(script);
    if (tipo == "sonda") {
      const auto seletor = valor_no_script(script, "seletor").get<std::string>();
      const auto indice = valor_no_script(script, "indice").get<std::size_t>();
      chamadas.push_back("sonda " + seletor + " " + std::to_string(indice));
      if (erro_sonda) co_return std::unexpected(*erro_sonda);
      co_return resposta_sonda(seletor, indice);
    }
    chamadas.push_back("avaliar " + tipo);
    if (ao_avaliar) co_return ao_avaliar(tipo, script);
    co_return Json(nullptr);
  }

 private:
  Json resposta_sonda(const std::string& seletor, std::size_t indice) const {
    auto it = elementos.find(seletor);
    if (it == elementos.end() || indice >= it->second.size()) return {{"existe", false}};
    const ElementoFalso& e = it->second[indice];
    Json r = {{"existe", true}, {"texto", e.texto}, {"form_post", e.form_post},
              {"acima", e.acima}, {"destinos", e.destinos}, {"atingido", e.atingido}};
    if (e.casou) r["casou"] = *e.casou;
    return r;
  }
};

// Runs one coroutine to completion on a fresh context.
template <class T>
T rodar(std::function<Tarefa<T>()> corpo) {
  boost::asio::io_context io;
  std::optional<T> saida;
  boost::asio::co_spawn(
      io, [&]() -> Tarefa<void> { saida.emplace(co_await corpo()); }, boost::asio::detached);
  io.run();
  return std::move(*saida);
}

// "ok", "NaoCumpriu <resumo> <senao>", "Interdicao <texto>" or "Erro <texto>".
inline std::string descrever(const ResultadoPasso& r) {
  if (r) return "ok";
  if (const auto* n = std::get_if<NaoCumpriu>(&r.error())) {
    return "NaoCumpriu " + n->resumo + " " + std::string(nome_exibicao(n->senao));
  }
  if (const auto* i = std::get_if<Interdicao>(&r.error())) return "Interdicao " + i->texto;
  return "Erro " + std::get<base::Erro>(r.error()).mensagem();
}

}  // namespace lexoria::teste
