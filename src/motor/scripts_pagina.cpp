/*
 * Builds the JavaScript programs for the court page as plain strings; running them is left to the
 * caller. Selectors, rules and targets pass through literal_js before fmt writes them into a
 * template, and modo_extracao picks the mode that script_extracao turns into a script body. The
 * {url, id, nome} objects that script_alvos_download's script returns have the shape baixarPdfs
 * reads, so that list can go on to script_baixar. Templates given to fmt double their JavaScript
 * braces, while the fragments inserted as arguments (kPrimeiroTexto, corpo, FONTE_BAIXAR_PDFS)
 * keep single ones, because fmt does not scan arguments again.
 */
#include "src/motor/scripts_pagina.h"

#include <fmt/format.h>

namespace lexoria {

std::string literal_js(const nlohmann::json& valor) {
  // The result carries its own quotes: a[title="x"] comes out as "a[title=\"x\"]". Templates
  // therefore put no quotes around a placeholder. The replace handler matters because the default
  // one throws on ill-formed UTF-8.
  return valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Shared by the probe and the target script: the first non-empty label of
// the element. A rendered text of only blanks is chosen (and trims to empty).
constexpr std::string_view kPrimeiroTexto = R"JS(
  const primeiroTexto = (valores) => {
    for (const v of valores) {
      if (v !== undefined && v !== null && String(v) !== '') return String(v);
    }
    return '';
  };)JS";

}  // namespace

// An index past the last match reads undefined from the node list and gives existe:false. The hit
// test takes the middle of the box: left 10, top 20, width 200, height 40 gives the point (110,
// 40). A hit on the element or a descendant counts as itself; a hit on anything else, even an
// ancestor, is described with the same fields. A form without an action contributes the document's
// base address, since an empty address resolves to it. The arguments after the template must keep
// the order of its four placeholders.
std::string script_sonda_clique(std::string_view seletor, std::size_t indice,
                                const std::vector<std::string>& nunca_clicar) {
  // What a click acts on is more than the element: the button around an
  // icon, the link or form it belongs to, and whatever lies on top of it at
  // the point the click lands. Each is described the same way.
  return fmt::format(R"JS((() => {{
  const seletor = {};
  const indice = {};
  const nuncaClicar = {};{}
  const el = document.querySelectorAll(seletor)[indice];
  if (!el) return {{ existe: false }};
  const interativo = 'a[href], area[href], button, input, select, textarea, label, summary, ' +
      '[role=button], [role=link], [role=menuitem], [role=tab], [onclick]';
  const rotulo = (e) => {{
    const img = e.querySelector('img[alt]');
    return primeiroTexto([
      e.innerText, e.value, e.getAttribute('aria-label'), e.title,
      img ? img.getAttribute('alt') : ''
    ]).trim();
  }};
  const absoluto = (u) => {{
    try {{ return new URL(u, document.baseURI).href; }} catch (x) {{ return String(u); }}
  }};
  const descrever = (e) => {{
    const acima = [];
    for (let p = e.parentElement; p; p = p.parentElement) {{
      if (p.matches(interativo)) acima.push(rotulo(p));
    }}
    const form = e.form || e.closest('form');
    const metodo = form ? String(form.getAttribute('method') || '').toLowerCase() : '';
    const casou = [];
    // A click on a label is a click on its control.
    const controle = (e.closest('label') || {{}}).control || null;
    for (const regra of nuncaClicar) {{
      let bate;
      // A rule the browser cannot parse refuses the click rather than letting it through.
      try {{
        bate = e.closest(regra) !== null || (controle !== null && controle.closest(regra) !== null);
      }} catch (x) {{ bate = true; }}
      if (bate) casou.push(regra);
    }}
    const destinos = [];
    const ancora = e.closest('a[href], area[href]');
    if (ancora) destinos.push(absoluto(ancora.getAttribute('href')));
    if (form) destinos.push(absoluto(form.getAttribute('action') || ''));
    const formaction = e.closest('[formaction]');
    if (formaction) destinos.push(absoluto(formaction.getAttribute('formaction')));
    return {{ texto: rotulo(e), acima, form_post: metodo === 'post', casou, destinos }};
  }};
  const alvo = descrever(el);
  // The element on top at the centre, when that point is in view (otherwise
  // the click itself checks once it has scrolled there).
  let atingido = null;
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  if (r.width > 0 && r.height > 0 && x >= 0 && y >= 0 && x < innerWidth && y < innerHeight) {{
    const h = document.elementFromPoint(x, y);
    if (h !== null) atingido = h === el || el.contains(h) ? true : descrever(h);
  }}
  return {{ existe: true, ...alvo, atingido }};
}})())JS",
                     literal_js(seletor), indice, literal_js(nunca_clicar), kPrimeiroTexto);
}

ModoExtracao modo_extracao(const std::optional<std::string>& como) {
  if (!como) return ModoExtracao::texto;
  if (*como == "html") return ModoExtracao::html;
  if (*como == "hrefs") return ModoExtracao::hrefs;
  if (*como == "tabela") return ModoExtracao::tabela;
  if (*como == "campos") return ModoExtracao::campos;
  // The name "texto" has no branch of its own and arrives here together with unknown names, so
  // "HTML" in capitals extracts text instead of failing.
  return ModoExtracao::texto;
}

std::string script_extracao(ModoExtracao modo, std::string_view seletor) {
  std::string_view corpo;
  // A mode without a case here would leave corpo empty, and the script would then return undefined
  // instead of a list.
  switch (modo) {
    case ModoExtracao::texto:
      corpo = "return achados.map((e) => String(e.innerText ?? '').trim());";
      break;
    case ModoExtracao::html:
      corpo = "return achados.map((e) => e.outerHTML);";
      break;
    case ModoExtracao::hrefs:
      // The href property gives the resolved absolute address, where the attribute could hold a
      // relative one.
      corpo = "return achados.map((e) => e.href);";
      break;
    // The selector has to match the rows, not the table: every direct child of a match becomes one
    // cell, so a row of three cells gives an array of three strings.
    case ModoExtracao::tabela:
      corpo =
          "return achados.map((linha) => Array.from(linha.children, "
          "(c) => String(c.innerText ?? '').trim()));";
      break;
    // Looks only at descendants of the matches, not at the matches themselves. The key is the
    // whole class text, so class="valor total" is stored under "valor total". On SVG elements
    // className is an object, hence the detour through getAttribute.
    case ModoExtracao::campos:
      // A Map keeps class texts such as "__proto__" as plain keys; a later
      // element with the same class text replaces the earlier value.
      corpo = R"JS(const campos = new Map();
  for (const m of achados) {
    for (const d of m.querySelectorAll('[class]')) {
      const chave = typeof d.className === 'string' ? d.className : d.getAttribute('class');
      campos.set(chave, String(d.innerText ?? '').trim());
    }
  }
  return Object.fromEntries(campos);)JS";
      break;
  }
  return fmt::format(R"JS((() => {{
  const achados = Array.from(document.querySelectorAll({}));
  {}
}})())JS",
                     literal_js(seletor), corpo);
}

// The id prefers data-id over the element's own id and may end up empty, which baixarPdfs later
// turns into null. The fixed file name is used only when both the rendered text and the title are
// empty. The cuts at 120 and 255 count UTF-16 units.
std::string script_alvos_download(std::string_view seletor) {
  return fmt::format(R"JS((() => {{{}
  return Array.from(document.querySelectorAll({}), (el) => ({{
    url: el.href,
    id: primeiroTexto([el.getAttribute('data-id'), el.id]).slice(0, 120),
    nome: primeiroTexto([el.innerText, el.title, 'Documento do tribunal.pdf']).trim().slice(0, 255)
  }}));
}})())JS",
                     kPrimeiroTexto, literal_js(seletor));
}

// Downloads one target at a time and returns all documents or throws, so a failure on the third
// discards the first two. A declared length allows an early refusal, but it may be missing or
// unreadable, so the bytes are counted again while streaming. Three files of exactly 10 MiB fit
// the total; one more byte does not. The 30 s timer covers headers and body, because it is cleared
// only in finally. Base64 input is built in slices of 32768 bytes, since apply passes every byte
// as an argument and engines limit how many a call may take.
const std::string_view FONTE_BAIXAR_PDFS = R"JS(async function baixarPdfs(alvos, cabecalhos) {
  const maxArquivo = 10 * 1024 * 1024;
  const maxTotal = 30 * 1024 * 1024;
  if (!Array.isArray(alvos) || alvos.length < 1 || alvos.length > 10) {
    throw new Error('A consulta precisa devolver entre 1 e 10 PDFs por coleta.');
  }
  // Every target is checked before the first request, so one foreign link
  // stops the whole collection before the page's login is sent anywhere.
  const enderecos = alvos.map((alvo) => {
    let u = null;
    try {
      if (alvo && typeof alvo.url === 'string') u = new URL(alvo.url, location.href);
    } catch (e) {
      u = null;
    }
    if (!u || u.protocol !== 'https:' || u.origin !== location.origin ||
        u.username !== '' || u.password !== '') {
      throw new Error('Download fora da origem autenticada do tribunal.');
    }
    return u.href;
  });
  const documentos = [];
  let total = 0;
  for (let i = 0; i < alvos.length; i++) {
    const controle = new AbortController();
    const limite = setTimeout(() => controle.abort(), 30000);
    try {
      const resposta = await fetch(enderecos[i], {
        method: 'GET',
        credentials: 'same-origin',
        redirect: 'error',
        headers: cabecalhos || {},
        signal: controle.signal
      });
      if (!resposta.ok || resposta.redirected || !resposta.body) {
        throw new Error('O tribunal não devolveu o documento solicitado.');
      }
      const declarado = resposta.headers.get('content-length');
      if (declarado !== null) {
        const n = Number(declarado);
        if (n > maxArquivo || total + n > maxTotal) {
          await resposta.body.cancel();
          throw new Error('Documento excede o limite de download (10 MB por PDF, 30 MB por consulta).');
        }
      }
      const leitor = resposta.body.getReader();
      const partes = [];
      let tamanho = 0;
      for (;;) {
        const { done, value } = await leitor.read();
        if (done) break;
        tamanho += value.byteLength;
        if (tamanho > maxArquivo || total + tamanho > maxTotal) {
          await leitor.cancel();
          throw new Error('Documento excede o limite de download.');
        }
        partes.push(value);
      }
      const bytes = new Uint8Array(tamanho);
      let pos = 0;
      for (const parte of partes) {
        bytes.set(parte, pos);
        pos += parte.byteLength;
      }
      const utf8 = new TextDecoder('utf-8');
      const cabeca = utf8.decode(bytes.subarray(0, 5));
      const cauda = utf8.decode(bytes.subarray(Math.max(0, tamanho - 2048)));
      if (!cabeca.startsWith('%PDF-') || !cauda.includes('%%EOF')) {
        throw new Error('A resposta não é um PDF completo; o tribunal pode ter encerrado a sessão.');
      }
      let binario = '';
      for (let k = 0; k < tamanho; k += 32768) {
        binario += String.fromCharCode.apply(null, bytes.subarray(k, k + 32768));
      }
      const id = alvos[i].id;
      documentos.push({
        id: id === undefined || id === null || id === '' ? null : id,
        nome: alvos[i].nome,
        conteudo_base64: btoa(binario)
      });
      total += tamanho;
    } finally {
      clearTimeout(limite);
    }
  }
  return documentos;
})JS";

// The await inside the try is needed: returning the bare promise would let its rejection bypass
// the catch. An array therefore means success and an object with erro means failure. An error
// without a message is turned into text, so erro is not left empty.
std::string script_baixar(const nlohmann::json& alvos) {
  return fmt::format(R"JS((async () => {{
  {}
  try {{
    return await baixarPdfs({});
  }} catch (e) {{
    return {{ erro: e && typeof e.message === 'string' && e.message !== '' ? e.message : String(e) }};
  }}
}})())JS",
                     FONTE_BAIXAR_PDFS, literal_js(alvos));
}

}  // namespace lexoria
