'use strict';
// The window's page: pairing, the connected panel and the Drive panel. It
// keeps nothing but what the agent last answered, and reaches the agent only
// through the bridge the shell installs (`comando` for the commands, `abridor`
// for opening the service's panel in the browser).

const ENDERECO_PAINEL = document.body.dataset.painel;
const INTERVALO_DRIVE_MS = 2000;

const $ = (id) => document.getElementById(id);

// The shell answers each call with the command's value, or rejects it with
// the command's error text.
function textoDoErro(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function invocar(comando, argumentos) {
  return window.webkit.messageHandlers.comando
    .postMessage({ comando, argumentos: argumentos || {} })
    .catch((e) => { throw textoDoErro(e); });
}

function abrirNoNavegador(url) {
  return window.webkit.messageHandlers.abridor.postMessage({ url })
    .catch((e) => { throw textoDoErro(e); });
}

function definirStatus(elemento, texto, erro) {
  elemento.textContent = texto;
  elemento.classList.toggle('erro', !!erro);
}

// Pairing panel ---------------------------------------------------------

async function abrirPainel() {
  try {
    await abrirNoNavegador(ENDERECO_PAINEL);
  } catch (_) {
    definirStatus($('status'), 'Não consegui abrir o navegador. Acesse ' + ENDERECO_PAINEL, true);
  }
}

function irParaConectado(nome) {
  if (nome !== undefined) $('nome-do-pc').textContent = nome;
  $('painel-parear').hidden = true;
  $('painel-conectado').hidden = false;
  if (driveIniciado) {
    // Paired again after a revocation: the panel comes back up to date.
    $('painel-drive').hidden = false;
    atualizarDrive();
    carregarPastas();
  } else {
    iniciarDrive();
  }
}

// A revoked computer has lost its token: once the service revoked it and
// the agent confirms it is no longer paired, the pairing panel comes back so
// it can pair again. A passing "not paired" (a keyring still locked) is not
// a revocation.
async function verificarRevogacao() {
  let e;
  try {
    e = await invocar('estado');
  } catch (_) {
    return;
  }
  if (!e || e.pareado || $('painel-conectado').hidden) return;
  $('painel-conectado').hidden = true;
  $('painel-drive').hidden = true;
  $('painel-parear').hidden = false;
  $('codigo').value = '';
  $('parear').disabled = false;
  definirStatus($('status'), 'Pareamento revogado. Pareie este computador de novo no painel.', true);
}

async function verificarPareamento() {
  if ($('painel-parear').hidden) return;
  let e;
  try {
    e = await invocar('estado');
  } catch (_) {
    return;
  }
  if (e && e.pareado && !$('painel-parear').hidden) irParaConectado(e.nome);
}

async function parear(evento) {
  if (evento) evento.preventDefault();
  const codigo = $('codigo').value.trim();
  if (!/^[0-9]{8}$/.test(codigo)) {
    definirStatus($('status'), 'Código deve ter 8 dígitos numéricos.', true);
    return;
  }
  const botao = $('parear');
  botao.disabled = true;
  definirStatus($('status'), 'Pareando...', false);
  try {
    await invocar('parear', { codigo });
  } catch (erro) {
    await falhaAoParear(erro);
    return;
  }
  // The computer's name comes with the state; the panel shows it.
  let nome;
  try {
    nome = (await invocar('estado')).nome;
  } catch (_) { /* the default name stays */ }
  irParaConectado(nome);
}

// A failed pairing on a computer that turns out to be paired shows the
// connected panel instead of the error.
async function falhaAoParear(erro) {
  let e = null;
  try {
    e = await invocar('estado');
  } catch (_) { /* the pairing's own error is what the user sees */ }
  if (e && e.pareado) {
    irParaConectado(e.nome);
  } else {
    definirStatus($('status'), 'Falha: ' + erro, true);
    $('parear').disabled = false;
  }
}

// Drive panel -----------------------------------------------------------

let driveIniciado = false;
let ultimoEstado = null;
let estadoAplicado = null;  // the reply last drawn, as text

function textoDoEstado(e) {
  if (e.revogado) return ['Pareamento revogado. Pareie este computador de novo no painel.', true];
  if (e.montando) return ['Montando o Drive…', false];
  if (e.erro !== null && e.erro !== undefined && !e.montado) return [e.erro, true];
  if (e.montado && e.online && e.fase === 'error') {
    return ['Montado. Última sincronização falhou: ' + e.detalhe, true];
  }
  if (e.montado && e.online) {
    return ['Montado em ' + e.ponto_de_montagem + '. ' + e.ultima_sync + '.', false];
  }
  if (e.montado) return ['Montado, sem conexão: só as pastas offline abrem.', true];
  return ['Drive desmontado.', false];
}

function aplicarEstado(e) {
  ultimoEstado = e;
  if (e.revogado && !$('painel-conectado').hidden) verificarRevogacao();
  // The same reply every 2 s is the usual case: writing it again would have
  // the web view lay out and paint an unchanged panel each time.
  const texto = JSON.stringify(e);
  if (texto === estadoAplicado) return;
  estadoAplicado = texto;
  desenharEstado(e);
}

function desenharEstado(e) {
  const [texto, erro] = textoDoEstado(e);
  definirStatus($('drive-status'), texto, erro);
  $('drive-ponto').textContent = e.ponto_de_montagem;

  const detalhes = [];
  if (e.fase === 'syncing' && e.detalhe) detalhes.push(e.detalhe);
  if (e.uso_offline) detalhes.push(e.uso_offline);
  $('drive-detalhe').textContent = detalhes.join(' · ');

  const barra = $('drive-barra');
  barra.hidden = !(e.fase === 'syncing' && e.total > 0);
  if (e.total > 0) barra.firstElementChild.style.width = Math.round((100 * e.feito) / e.total) + '%';

  const montar = $('drive-montar');
  montar.textContent = e.montado ? 'Desmontar' : 'Montar o Drive';
  montar.disabled = !!(e.montando || e.revogado);
  $('drive-abrir').disabled = !e.montado;
  $('drive-auto').checked = !!e.auto_montar;
}

async function atualizarDrive() {
  let e;
  try {
    e = await invocar('drive_estado');
  } catch (_) {
    return;
  }
  aplicarEstado(e);
}

function linhaDaPasta(pasta) {
  const linha = document.createElement('li');
  const nome = document.createElement('span');
  nome.textContent = pasta.nome;
  const rotulo = document.createElement('label');
  const caixa = document.createElement('input');
  caixa.type = 'checkbox';
  caixa.checked = !!pasta.fixada;
  caixa.dataset.caminho = pasta.caminho;
  caixa.addEventListener('change', async () => {
    const fixar = caixa.checked;
    try {
      await invocar('drive_fixar', { caminho: pasta.caminho, fixar });
    } catch (erro) {
      caixa.checked = !fixar;
      $('drive-pastas-msg').textContent = erro;
    }
  });
  rotulo.append(caixa, ' Manter offline');
  linha.append(nome, rotulo);
  return linha;
}

async function carregarPastas() {
  const mensagem = $('drive-pastas-msg');
  let pastas;
  try {
    pastas = await invocar('drive_pastas');
  } catch (erro) {
    mensagem.textContent = erro;
    return;
  }
  $('drive-pastas').replaceChildren(...pastas.map(linhaDaPasta));
  mensagem.textContent = pastas.length > 0
    ? 'Pastas marcadas ficam neste computador e abrem mesmo sem internet.'
    : 'Nenhuma pasta no Drive ainda.';
}

function iniciarDrive() {
  if (driveIniciado) return;
  driveIniciado = true;
  $('painel-drive').hidden = false;
  atualizarDrive();
  carregarPastas();
  // A hidden or minimized window does not poll.
  setInterval(() => {
    if (document.visibilityState === 'visible') atualizarDrive();
  }, INTERVALO_DRIVE_MS);
}

async function alternarMontagem() {
  const botao = $('drive-montar');
  botao.disabled = true;
  // The button was changed by hand: the next reply is drawn even if equal.
  estadoAplicado = null;
  try {
    await invocar(ultimoEstado && ultimoEstado.montado ? 'drive_desmontar' : 'drive_montar');
  } catch (_) { /* the state refresh shows what happened */ }
  await atualizarDrive();
}

async function abrirPastaDoDrive() {
  try {
    await invocar('drive_abrir');
  } catch (erro) {
    definirStatus($('drive-status'), erro, true);
    estadoAplicado = null;
  }
}

async function alternarAutoMontagem() {
  const caixa = $('drive-auto');
  const ativo = caixa.checked;
  try {
    await invocar('drive_auto_montar', { ativo });
  } catch (erro) {
    caixa.checked = !ativo;
    $('drive-status').textContent = erro;
    estadoAplicado = null;
  }
}

// Wiring ----------------------------------------------------------------

$('form-parear').addEventListener('submit', parear);
$('abrir-painel').addEventListener('click', abrirPainel);
$('abrir-painel-conectado').addEventListener('click', abrirPainel);
$('drive-montar').addEventListener('click', alternarMontagem);
$('drive-abrir').addEventListener('click', abrirPastaDoDrive);
$('drive-auto').addEventListener('change', alternarAutoMontagem);
window.addEventListener('focus', verificarPareamento);

// Where the session has no tray, the window itself offers "Sair".
if (window.webkit.messageHandlers.sair) {
  $('sair').hidden = false;
  $('onde-sair').textContent = '"Sair" no alto desta janela.';
  $('sair').addEventListener('click', () => {
    window.webkit.messageHandlers.sair.postMessage({}).catch(() => {});
  });
}

$('codigo').focus();
verificarPareamento();
