/*
 * Builds the addresses and the JavaScript of a process query on the platform. The script waits for
 * the bearer in window.__lexoriaBearer, fetches the list and then the detail, and takes from each
 * the entry whose digits equal the requested number. Documents come from the detail and are handed
 * to baixarPdfs; movements come from the list, or from the detail when the list has none. The
 * outcome is one object, holding either the process data or just `erro`.
 */
#include "src/motor/pdpj.h"

#include <fmt/format.h>

#include "src/motor/scripts_pagina.h"

namespace lexoria {

// Matches the first request of consultarPdpj, which builds its own address from location.origin,
// so a change of path or parameter has to be made in both places. `digitos` is inserted as it
// stands and must already be bare digits.
std::string url_lista_pdpj(std::string_view digitos) {
  return fmt::format("{}/api/v2/processos?numeroProcesso={}", ORIGEM_PDPJ, digitos);
}

// Matches the second request of consultarPdpj, with the number as a path segment. The script
// strips punctuation before it asks, so 0001234-56.2024.8.26.0100 has to arrive here as
// 00012345620248260100 for the two addresses to agree.
std::string url_detalhe_pdpj(std::string_view digitos) {
  return fmt::format("{}/api/v2/processos/{}", ORIGEM_PDPJ, digitos);
}

namespace {

// The query itself. `DJ` and `GOV` are declared by the caller's prelude.
constexpr std::string_view kConsultar = R"JS(async function consultarPdpj(cnj, baixarPdfs, tetoMs) {
  const maxArquivo = 10 * 1024 * 1024;
  const maxTotal = 30 * 1024 * 1024;
  const digitos = (v) => String(v ?? '').replace(/[^0-9]/g, '');
  const numero = digitos(cnj);
  if (numero.length !== 20) {
    return { erro: 'Número CNJ inválido para a consulta no ' + DJ + '.' };
  }

  // The bearer is the one the platform's own page sent; nothing else logs in.
  const espera = tetoMs > 0 ? tetoMs : 15000;
  const inicio = Date.now();
  while (!window.__lexoriaBearer && Date.now() - inicio < espera) {
    await new Promise((r) => setTimeout(r, 250));
  }
  const bearer = window.__lexoriaBearer;
  if (!bearer) {
    return { erro: 'Entre no ' + DJ + ' na janela do Lexoria Helper (' + GOV +
                   ' ou certificado digital) e peça a consulta de novo.' };
  }
  const cabecalhos = { 'Authorization': String(bearer), 'Accept': 'application/json' };

  const chamar = async (caminho) => {
    const controle = new AbortController();
    const limite = setTimeout(() => controle.abort(), 30000);
    let resposta;
    let texto;
    try {
      resposta = await fetch(location.origin + '/api/v2' + caminho, {
        headers: cabecalhos,
        credentials: 'same-origin',
        redirect: 'error',
        signal: controle.signal
      });
      texto = await resposta.text();
    } finally {
      clearTimeout(limite);
    }
    let corpo = null;
    try {
      corpo = JSON.parse(texto);
    } catch (e) {
      corpo = null;
    }
    const status = resposta.status;
    if (status >= 200 && status <= 299 && corpo !== null && corpo !== false &&
        corpo !== 0 && corpo !== '') {
      return corpo;
    }
    const motivo = corpo !== null && typeof corpo === 'object' &&
        corpo.message !== undefined && corpo.message !== null ? String(corpo.message) : '';
    if (motivo.toLowerCase().includes('não possui acesso')) {
      throw new Error('O login usado no ' + DJ +
          ' não tem acesso a este processo (o tribunal respondeu: ' + motivo.slice(0, 300) +
          '). Entre com o ' + GOV + ' ou certificado de quem atua no processo.');
    }
    if (status === 401) {
      throw new Error('A sessão do ' + DJ +
          ' expirou. Entre de novo na janela do Lexoria Helper e peça a consulta outra vez.');
    }
    throw new Error('O ' + DJ + ' não devolveu o processo (HTTP ' + status +
        (motivo !== '' ? ': ' + motivo.slice(0, 300) : '') + ').');
  };

  const lista = await chamar('/processos?numeroProcesso=' + numero);
  const resumos = lista && Array.isArray(lista.content) ? lista.content : [];
  const resumo = resumos.find((p) => p && digitos(p.numeroProcesso) === numero);

  const detalhe = await chamar('/processos/' + numero);
  const candidatos = Array.isArray(detalhe) ? detalhe : [detalhe];
  const processo = candidatos.find((p) => p && digitos(p.numeroProcesso) === numero);
  if (!processo || !processo.tramitacaoAtual) {
    return { erro: 'O ' + DJ + ' não encontrou este processo para o login usado.' };
  }
  const atual = processo.tramitacaoAtual;
  const primeira = (resumo && Array.isArray(resumo.tramitacoes) && resumo.tramitacoes[0]) || {};

  // The list reply carries `sequencia`, a stable identifier the detail lacks.
  const movimentos = Array.isArray(primeira.movimentos) && primeira.movimentos.length > 0
      ? primeira.movimentos
      : (Array.isArray(atual.movimentos) ? atual.movimentos : []);
  const movimentacoes = movimentos
      .filter((m) => m && m.dataHora && m.descricao)
      .sort((a, b) => String(b.dataHora).localeCompare(String(a.dataHora)))
      .slice(0, 500)
      .map((m) => [
        String(m.dataHora).slice(0, 10),
        String(m.descricao).slice(0, 10000),
        m.sequencia === undefined || m.sequencia === null ? null : String(m.sequencia)
      ]);

  // Only PDF files: HTML documents stay represented by their docket entries.
  const documentos = (Array.isArray(atual.documentos) ? atual.documentos.slice() : [])
      .filter((d) => d && typeof d === 'object')
      .sort((a, b) => String(b.dataHoraJuntada ?? '').localeCompare(String(a.dataHoraJuntada ?? '')));
  const alvos = [];
  let total = 0;
  for (const d of documentos) {
    const arquivo = d.arquivo && typeof d.arquivo === 'object' ? d.arquivo : {};
    const tamanho = typeof arquivo.tamanho === 'number' && Number.isFinite(arquivo.tamanho)
        ? arquivo.tamanho : 0;
    if (arquivo.tipo !== 'application/pdf' || !d.hrefBinario || tamanho > maxArquivo) continue;
    if (alvos.length >= 10 || total + tamanho > maxTotal) break;
    total += tamanho;
    const idBruto = [d.idOrigem, d.idCodex].find(
        (v) => v !== undefined && v !== null && String(v) !== '');
    const id = idBruto === undefined ? '' : String(idBruto).slice(0, 120);
    let nome = [d.nome, d.tipo && d.tipo.nome].find(
        (v) => v !== undefined && v !== null && String(v) !== '');
    nome = nome === undefined ? 'Documento do tribunal' : String(nome);
    if (!/\.pdf$/i.test(nome)) nome += '.pdf';
    alvos.push({ url: '/api/v2' + d.hrefBinario, id: id === '' ? null : id, nome: nome.slice(0, 255) });
  }
  const pecas = alvos.length > 0 ? await baixarPdfs(alvos, cabecalhos) : [];

  const primeiroItem = (v) => (Array.isArray(v) ? v[0] : v);
  const textoDe = (v) => (v === undefined || v === null ? '' : String(v));
  const fonte = (chave) => (atual[chave] !== undefined && atual[chave] !== null
      ? atual[chave] : primeira[chave]);
  const resposta = { numero_cnj: [processo.numeroProcesso] };
  const classe = textoDe(primeiroItem(fonte('classe'))?.descricao);
  if (classe !== '') resposta.capa_classe = [classe];
  const assunto = textoDe(primeiroItem(fonte('assunto'))?.descricao);
  if (assunto !== '') resposta.capa_assunto = [assunto];
  const vara = textoDe(fonte('orgaoJulgador')?.nome);
  if (vara !== '') resposta.capa_vara = [vara];
  resposta.movimentacoes = movimentacoes;
  resposta.pecas = pecas;
  return resposta;
})JS";

}  // namespace

// The function goes through documents newest first. One that is not a PDF, has no hrefBinario or
// declares more than 10 MiB is skipped, but the first one that would be an eleventh target or take
// the total past 30 MiB ends the loop, even if a smaller one follows. After 25 MiB, for example, a
// 6 MiB file stops the selection. An undeclared size counts as 0. Movements without date or
// description are dropped, and the rest are sorted newest first and capped at 500.
std::string fonte_consultar_pdpj() { return std::string(kConsultar); }

// The arguments fill the placeholders in order: the two names, the source of baixarPdfs, the
// query, the number and the wait. Doubled braces come out as single ones, while the braces inside
// the inserted sources are left alone because fmt does not parse arguments. Text values pass
// through literal_js to become JavaScript literals. A `teto_ms` of 0 makes the query wait 15000 ms
// for the bearer. The catch also receives what `chamar` throws: a request aborted after 30
// seconds, a redirect, a bad status. There a "não possui acesso" message is tested before status
// 401, so it gets its own explanation.
std::string script_consulta_pdpj(std::string_view cnj, std::uint64_t teto_ms) {
  return fmt::format(R"JS((async () => {{
  const DJ = {};
  const GOV = {};
  {}
  {}
  try {{
    return await consultarPdpj({}, baixarPdfs, {});
  }} catch (e) {{
    return {{ erro: e && typeof e.message === 'string' && e.message !== '' ? e.message : String(e) }};
  }}
}})())JS",
                     literal_js(DOMINIO_JUDICIARIO), literal_js(DOMINIO_LOGIN_GOVERNO),
                     FONTE_BAIXAR_PDFS, kConsultar, literal_js(cnj), teto_ms);
}

}  // namespace lexoria
