#!/usr/bin/python3
"""The whole agent, end to end, against the local stand-ins.

Starts the stand-in service (agent API, Drive API, release feed, pairing) and
the court portal stand-in on 127.0.0.1, then the real lexoria-helper with a
profile of its own under the demo folder (HOME, XDG folders, a private
session bus and keyring), and follows the journey: pairing, the queued court
job run in Chromium and its result posted, the Drive mounted and a file read
and written through the mount. The program leaves through its tray's "Sair",
activated over D-Bus, and nothing of it may be left behind.

Without a display (or with --xvfb) it runs under an Xvfb of its own, types
the pairing code into the window and saves screenshots; on a desktop the
user types the code. --once ends after the summary; otherwise Ctrl-C does.
Any failed check ends it with status 1; 77 means the machine cannot run it
(no /dev/fuse or no session bus), except in CI (CI set), where that fails.

Called by scripts/demo and by the end-to-end test.
"""

import argparse
import ctypes
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from gi.repository import Gio, GLib

RAIZ = Path(__file__).resolve().parent.parent
TITULO = "Lexoria Helper"
PULAR = 77
ARQUIVO_SEMEADO = ("Documentos/leia-me.txt", b"Arquivo de exemplo do Drive.\n")
ARQUIVO_ESCRITO = "Documentos/nota-da-demo.txt"
# The job the demo queues: the portal stand-in's process, under the court
# whose playbook the demo publishes.
CNJ = "0001234-56.2024.8.26.0100"
TRIBUNAL = "TJLX"


class Falha(Exception):
    pass


class Pular(Exception):
    pass


def dizer(texto):
    print(texto, flush=True)


def esperar(condicao, limite, descricao):
    """Polls `condicao` (serving D-Bus calls meanwhile) until it returns a
    true value, which it returns; a Falha naming `descricao` after `limite`
    seconds (None: no limit)."""
    fim = None if limite is None else time.monotonic() + limite
    contexto = GLib.MainContext.default()
    while True:
        while contexto.iteration(False):
            pass
        valor = condicao()
        if valor:
            return valor
        if fim is not None and time.monotonic() > fim:
            raise Falha(f"timed out waiting for {descricao}")
        time.sleep(0.1)


def porta_livre():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ferramenta(*argv, ambiente=None):
    r = subprocess.run(argv, capture_output=True, text=True, env=ambiente, timeout=30)
    if r.returncode != 0:
        raise Falha(f"{argv[0]} exited with {r.returncode}: {r.stderr.strip()}")
    return r.stdout


class Servico:
    """The stand-in service's HTTP control routes."""

    def __init__(self, endereco):
        self.endereco = endereco

    def pedir(self, metodo, caminho, corpo=None):
        dados = None if corpo is None else json.dumps(corpo).encode()
        pedido = urllib.request.Request(self.endereco + caminho, data=dados, method=metodo,
                                        headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(pedido, timeout=10) as r:
                return r.read()
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise Falha(f"{metodo} {caminho}: HTTP {e.code}") from e

    def json(self, caminho):
        corpo = self.pedir("GET", caminho)
        return None if corpo is None else json.loads(corpo)


class Vigia:
    """A StatusNotifierWatcher on the private bus: the program's tray item
    registers with it, and its dbusmenu is then driven from here."""

    XML = """<node><interface name='org.kde.StatusNotifierWatcher'>
      <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
      <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
      <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
      <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
      <property name='ProtocolVersion' type='i' access='read'/>
      <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
      <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
      <signal name='StatusNotifierHostRegistered'/>
    </interface></node>"""

    def __init__(self, endereco):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.conexao = Gio.DBusConnection.new_for_address_sync(endereco, flags, None, None)
        self.item = None  # (bus name, object path)
        info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        self.conexao.register_object("/StatusNotifierWatcher", info, self._metodo, self._propriedade, None)
        self._chamar("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                     GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)))

    def _metodo(self, _conexao, remetente, _caminho, _interface, metodo, parametros, chamada):
        if metodo == "RegisterStatusNotifierItem":
            servico = parametros.unpack()[0]
            self.item = (remetente, servico) if servico.startswith("/") else (servico, "/StatusNotifierItem")
        chamada.return_value(None)

    def _propriedade(self, _conexao, _remetente, _caminho, _interface, nome):
        if nome == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if nome == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", [f"{self.item[0]}{self.item[1]}"] if self.item else [])

    def _chamar(self, destino, caminho, interface, metodo, parametros):
        return self.conexao.call_sync(destino, caminho, interface, metodo, parametros, None,
                                      Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def clicar(self, rotulo):
        """Activates the tray menu item labelled `rotulo`, as a tray host does."""
        nome, caminho = self.item
        menu = self._chamar(nome, caminho, "org.freedesktop.DBus.Properties", "Get",
                            GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")))[0]
        _revisao, (_id, _props, filhos) = self._chamar(nome, menu, "com.canonical.dbusmenu", "GetLayout",
                                                       GLib.Variant("(iias)", (0, -1, [])))
        ids = {props.get("label"): id_ for id_, props, _ in filhos}
        if rotulo not in ids:
            raise Falha(f'the tray menu has no "{rotulo}": {sorted(k for k in ids if k)}')
        self._chamar(nome, menu, "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (ids[rotulo], "clicked", GLib.Variant("i", 0), 0)))


class Jornada:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build).resolve()
        self.pasta = Path(args.pasta).resolve()
        self.home = self.pasta / "home"
        self.logs = self.pasta / "logs"
        self.capturas = self.pasta / "capturas"
        self.ponto = self.home / "Lexoria Drive"
        # The agent writes its events to its own file in the XDG state
        # folder; its standard error (logs/lexoria-helper.log) holds little.
        self.registro_agente = self.home / ".local/state/lexoria-helper/lexoria-helper.log"
        self.filhos = {}  # name -> Popen, in start order
        self.ambiente = None
        self.xvfb = args.xvfb or not os.environ.get("DISPLAY")
        self.vigia = None
        self.servico = None
        self.janela = None
        self.resumo = []

    # -- processes ---------------------------------------------------------

    def iniciar(self, nome, argv, ambiente=None, entrada=None, saida=None):
        """A child in a session of its own, so Ctrl-C reaches only this
        driver; its output goes to logs/<nome>.log unless piped."""
        with open(self.logs / f"{nome}.log", "wb") as log:
            p = subprocess.Popen(argv, env=ambiente or self.ambiente, stdin=entrada,
                                 stdout=saida or log, stderr=log, start_new_session=True)
        self.filhos[nome] = p
        return p

    def parar_filhos(self):
        for p in reversed(list(self.filhos.values())):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        # After a failed run: what the program left behind goes too.
        for ponto in self.montagens():
            subprocess.run(["fusermount3", "-u", "-z", ponto], check=False)
        for _ in range(20):
            restos = self.restos()
            if not restos:
                break
            for resto in restos:
                try:
                    os.kill(int(resto.split()[0]), signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)

    # -- the stage ---------------------------------------------------------

    def preparar_pasta(self):
        # A mount left by an interrupted run would make the removal below
        # reach into the Drive.
        for ponto in self.montagens():
            subprocess.run(["fusermount3", "-u", "-z", ponto], check=False)
        marca = self.pasta / ".jornada"
        if self.pasta.exists() and any(self.pasta.iterdir()) and not marca.exists():
            raise Falha(f"{self.pasta} is not an earlier demo folder: choose another with --pasta")
        shutil.rmtree(self.pasta, ignore_errors=True)
        for p in (self.home, self.logs, self.capturas, self.pasta / "run"):
            p.mkdir(parents=True)
        marca.touch()
        os.chmod(self.pasta / "run", 0o700)
        self.ambiente = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": os.environ.get("LANG", "C.UTF-8"),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_STATE_HOME": str(self.home / ".local/state"),
            "XDG_RUNTIME_DIR": str(self.pasta / "run"),
            # GTK would otherwise look for an accessibility bus.
            "NO_AT_BRIDGE": "1",
        }

    def verificar_maquina(self):
        if not os.path.exists("/dev/fuse"):
            raise Pular("/dev/fuse is missing: the Drive cannot be mounted here")
        if not shutil.which("dbus-daemon"):
            raise Pular("dbus-daemon is not installed: no session bus")
        for programa in ("rclone", "fusermount3", "chromium", "xdotool", "import", "identify"):
            if not shutil.which(programa):
                raise Falha(f"{programa} is not installed (scripts/setup-deps installs it)")
        if self.xvfb and not shutil.which("Xvfb"):
            raise Falha("Xvfb is not installed (scripts/setup-deps installs it)")

    def iniciar_tela(self):
        if not self.xvfb:
            self.ambiente["DISPLAY"] = os.environ["DISPLAY"]
            if "XAUTHORITY" in os.environ:
                self.ambiente["XAUTHORITY"] = os.environ["XAUTHORITY"]
            return
        # Another test may take the same free number at the same moment:
        # then Xvfb ends at once and the next number is tried.
        n = 100 + os.getpid() % 100
        for _ in range(20):
            while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
                n += 1
            xvfb = self.iniciar("xvfb", ["Xvfb", f":{n}", "-screen", "0", "1280x900x24", "-nolisten", "tcp"])
            esperar(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or xvfb.poll() is not None, 10, "Xvfb")
            if xvfb.poll() is None:
                self.ambiente["DISPLAY"] = f":{n}"
                return
            n += 1
        raise Falha("Xvfb did not start (logs/xvfb.log)")

    def iniciar_barramento(self):
        # A session bus that activates no service: whatever runs on it was
        # started here or by the program, so what outlives the program is
        # the program's.
        soquete = self.pasta / "run" / "bus"
        config = self.pasta / "run" / "bus.conf"
        config.write_text(
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            f"<busconfig><type>session</type><listen>unix:path={soquete}</listen><auth>EXTERNAL</auth>"
            '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
            '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        bus = self.iniciar("dbus-daemon", ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"])
        try:
            esperar(lambda: soquete.exists() or bus.poll() is not None, 10, "the session bus")
        except Falha as e:
            raise Pular(f"no session bus: {e}") from e
        if bus.poll() is not None:
            raise Pular("dbus-daemon opened no session bus (logs/dbus-daemon.log)")
        self.ambiente["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={soquete}"
        self.vigia = Vigia(self.ambiente["DBUS_SESSION_BUS_ADDRESS"])

    def iniciar_chaveiro(self):
        """A Secret Service of its own on the private bus, unlocked with a
        password made for this run; without one the agent keeps its token
        in its encrypted file instead."""
        if not shutil.which("gnome-keyring-daemon"):
            dizer("(no gnome-keyring: the agent keeps its token in its encrypted file)")
            return
        p = self.iniciar("gnome-keyring", ["gnome-keyring-daemon", "--foreground", "--unlock",
                                           "--components=secrets"], entrada=subprocess.PIPE)
        p.stdin.write(secrets.token_hex(16).encode())
        p.stdin.close()

        def aberto():
            try:
                alias = self.vigia._chamar("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                           "org.freedesktop.Secret.Service", "ReadAlias",
                                           GLib.Variant("(s)", ("default",)))[0]
                return alias != "/"
            except GLib.Error:
                return p.poll() is not None

        esperar(aberto, 15, "the keyring")
        if p.poll() is not None:
            raise Falha("gnome-keyring-daemon ended (logs/gnome-keyring.log)")

    def iniciar_servico(self):
        p = self.iniciar("servico-local", [str(self.build / "tools/servico-local/servico-local"), "--portal"],
                         saida=subprocess.PIPE)
        linhas = [p.stdout.readline().decode().strip() for _ in range(4)]
        if p.poll() is not None or not linhas[0].startswith("http://127.0.0.1:"):
            raise Falha(f"servico-local did not start (logs/servico-local.log): {linhas}")
        endereco, portal, args_chrome, codigo = linhas
        self.servico = Servico(endereco)
        self.codigo = codigo.rsplit(" ", 1)[-1]
        # The pipe stays open (the program prints a line per new code) but is
        # not read again; a few lines fit in its buffer.
        playbook = json.loads((RAIZ / "tests/support/roteiros/portal_tribunal.json").read_text())
        self.nunca_url = playbook["interdicoes"]["nunca_url"]
        self.servico.pedir("PUT", f"/teste/playbooks/{TRIBUNAL}", playbook)
        self.servico.pedir("POST", "/teste/jobs", {
            "id": 1, "tipo": "consulta", "tribunal_codigo": TRIBUNAL,
            "payload": {"numero_cnj": CNJ, "base_url": portal}})
        chrome = json.loads(args_chrome)
        if self.xvfb:
            chrome.append("--headless=new")
        self.ambiente["LEXORIA_BASE_API"] = endereco + "/api/v1/agent"
        self.ambiente["LEXORIA_CHROME_ARGS"] = json.dumps(chrome)
        dizer(f"stand-in service: {endereco}   court portal: {portal}")
        dizer(f"pairing code: {self.codigo}")

    def configurar_drive(self):
        # A free port for the Drive's loopback server, so the demo never
        # meets another agent on this machine.
        pasta = self.home / ".lexoria-helper" / "drive"
        pasta.mkdir(parents=True)
        (pasta / "config.json").write_text(json.dumps(
            {"mount_point": "J:", "webdav_port": porta_livre(), "auto_mount": True}, indent=2))

    def iniciar_programa(self):
        self.programa = self.iniciar("lexoria-helper", [str(self.build / "src/app/lexoria-helper")])
        esperar(lambda: self.vigia.item or self.programa.poll() is not None, 20, "the tray icon")
        self.exigir_programa_vivo()

    def exigir_programa_vivo(self):
        if self.programa.poll() is not None:
            raise Falha(f"lexoria-helper exited with {self.programa.returncode}"
                        f" (logs/lexoria-helper.log, {self.registro_agente})")

    # -- the journey -------------------------------------------------------

    def janela_visivel(self):
        saida = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITULO}$"],
                               capture_output=True, text=True, env=self.ambiente).stdout.split()
        return saida[0] if saida else None

    def capturar(self, nome):
        if not self.xvfb:
            return
        # The page paints a moment after the window maps or changes, later
        # still on a busy machine.
        time.sleep(2)
        arquivo = self.capturas / nome

        def pintada():
            ferramenta("import", "-window", self.janela, str(arquivo), ambiente=self.ambiente)
            return int(ferramenta("identify", "-format", "%k", str(arquivo))) >= 16

        esperar(pintada, 20, f"the window painted for {arquivo}")

    def parear(self):
        self.janela = esperar(self.janela_visivel, 30, "the Lexoria Helper window")
        self.capturar("1-nao-pareado.png")
        if self.xvfb:
            ferramenta("xdotool", "windowfocus", self.janela, ambiente=self.ambiente)
            time.sleep(0.3)
            ferramenta("xdotool", "type", "--delay", "40", self.codigo, ambiente=self.ambiente)
            ferramenta("xdotool", "key", "Return", ambiente=self.ambiente)
        else:
            dizer("type the code into the Lexoria Helper window")

        def pareado():
            self.exigir_programa_vivo()
            return self.servico.json("/teste/pareamentos")

        pareados = esperar(pareado, 30 if self.xvfb else None, "the pairing")
        self.resumo.append(f"paired as {pareados[0]['nome']}")
        dizer(self.resumo[-1])
        self.capturar("2-pareado.png")

    def conferir_job(self):
        def entregue():
            self.exigir_programa_vivo()
            return self.servico.json("/teste/entregas")

        entrega = esperar(entregue, 90, "the job's result")[0]
        r = entrega["resultado"]
        if not r or not r.get("ok"):
            raise Falha(f"job {entrega['id']} failed: {r and r.get('erro')}")
        documentos = r["metricas"]["pecas_baixadas"]
        if documentos < 1:
            raise Falha(f"job {entrega['id']}: no document downloaded")
        pedidos = self.servico.json("/teste/portal/pedidos")
        proibidos = [p for p in pedidos
                     if p["metodo"] not in ("GET", "HEAD") or any(u in p["alvo"] for u in self.nunca_url)]
        if proibidos:
            raise Falha(f"the portal received forbidden requests: {proibidos}")
        self.resumo.append(f"job {entrega['id']}: ok, {documentos} documents")
        dizer(self.resumo[-1])

    def montagens(self):
        prefixo = str(self.pasta)
        pontos = []
        with open("/proc/self/mountinfo") as f:
            for linha in f:
                # Octal escapes stand for blanks and the like in the mount point.
                ponto = linha.split()[4].encode().decode("unicode_escape").encode("latin-1").decode()
                if ponto == prefixo or ponto.startswith(prefixo + "/"):
                    pontos.append(ponto)
        return pontos

    def conferir_drive(self):
        esperar(lambda: self.exigir_programa_vivo() or str(self.ponto) in self.montagens(), 60,
                f"the Drive's mount on {self.ponto}")
        self.resumo.append(f"Drive mounted at {self.ponto}")
        dizer(self.resumo[-1])

        caminho, conteudo = ARQUIVO_SEMEADO
        lido = esperar(lambda: (self.ponto / caminho).is_file() and (self.ponto / caminho).read_bytes(), 30,
                       f"{caminho} in the mounted Drive")
        if lido != conteudo:
            raise Falha(f"{caminho} read through the mount differs from the service's: {lido!r}")
        escrito = f"Escrito pela demonstração em {time.strftime('%Y-%m-%d %H:%M:%S')}.\n".encode()
        (self.ponto / ARQUIVO_ESCRITO).write_bytes(escrito)
        consulta = "/teste/drive/arquivo?caminho=" + urllib.parse.quote(ARQUIVO_ESCRITO)
        esperar(lambda: self.servico.pedir("GET", consulta) == escrito, 60, f"{ARQUIVO_ESCRITO} on the service")
        self.resumo.append("file round trip ok")
        dizer(self.resumo[-1])

        if self.xvfb:
            # Scrolls the window's main area down to the Drive panel.
            ferramenta("xdotool", "mousemove", "--window", self.janela, "320", "400", "click", "--repeat", "15",
                       "--delay", "30", "5", ambiente=self.ambiente)
            self.capturar("3-painel-drive.png")

    # -- the exit ----------------------------------------------------------

    def sair(self):
        """The tray's "Sair" over D-Bus, or with --sinal the signal a logout
        or shutdown sends; the program must end within about 10 s, leaving
        no mount and no process of its own behind."""
        vivos = sorted(set(self.descendentes(self.programa.pid)))
        inicio = time.monotonic()
        if self.args.sinal:
            self.programa.send_signal(getattr(signal, f"SIG{self.args.sinal}"))
        else:
            self.vigia.clicar("Sair")
        try:
            status = self.programa.wait(15)
        except subprocess.TimeoutExpired:
            raise Falha('lexoria-helper had not ended 15 s after "Sair"') from None
        passou = time.monotonic() - inicio
        if status != 0:
            raise Falha(f'lexoria-helper exited with {status} after "Sair"')
        if passou > 12:
            raise Falha(f'lexoria-helper took {passou:.1f} s to end after "Sair"')
        if self.montagens():
            raise Falha(f"mounts left behind: {self.montagens()}")
        # Chrome's helpers may take a moment to follow their browser.
        fim = time.monotonic() + 5
        while (restos := self.restos()) and time.monotonic() < fim:
            time.sleep(0.2)
        if restos:
            raise Falha(f"processes left behind: {restos}")
        como = f"SIG{self.args.sinal}" if self.args.sinal else '"Sair"'
        dizer(f'{como} ended Lexoria Helper in {passou:.1f} s with its processes ({", ".join(vivos)}):'
              " nothing mounted, no process left")

    def conferir_registro(self):
        """The agent's log file: written, private to the user, and free of
        the device token's bearer header."""
        arquivo = self.registro_agente
        if not arquivo.is_file() or arquivo.stat().st_size == 0:
            raise Falha(f"the agent wrote no log file at {arquivo}")
        for caminho, esperado in ((arquivo, 0o600), (arquivo.parent, 0o700)):
            modo = caminho.lstat().st_mode & 0o7777
            if modo != esperado:
                raise Falha(f"{caminho} has mode {modo:o}, not {esperado:o}")
        if b"Bearer " in arquivo.read_bytes():
            raise Falha(f"{arquivo} holds a bearer header")
        self.resumo.append(f"log written to {arquivo} (mode 600)")
        dizer(self.resumo[-1])

    @staticmethod
    def descendentes(raiz):
        """The command names of every process below `raiz`."""
        filhos = {}
        for d in Path("/proc").iterdir():
            if not d.name.isdigit():
                continue
            try:
                comando, resto = (d / "stat").read_text().rsplit(")", 1)
            except (OSError, ValueError):
                continue
            filhos.setdefault(int(resto.split()[1]), []).append((int(d.name), comando.split("(", 1)[1]))
        pendentes, nomes = [raiz], []
        while pendentes:
            for pid, nome in filhos.get(pendentes.pop(), []):
                pendentes.append(pid)
                nomes.append(nome)
        return nomes

    def restos(self):
        """Processes of the program still alive. This driver is a subreaper,
        so whatever the program leaves running (Chrome, rclone) becomes a
        child of this driver once the program has ended."""
        nossos = {p.pid for p in self.filhos.values() if p.poll() is None}
        restos = []
        for d in Path("/proc").iterdir():
            if not d.name.isdigit() or int(d.name) in nossos or int(d.name) == os.getpid():
                continue
            try:
                stat = (d / "stat").read_text()
                linha = (d / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            estado, ppid = stat.rsplit(")", 1)[1].split()[:2]
            if estado == "Z" and int(ppid) == os.getpid():
                os.waitpid(int(d.name), os.WNOHANG)
                continue
            if int(ppid) == os.getpid():
                restos.append(f"{d.name} {linha[:120]}")
        return restos

    # -- the whole ---------------------------------------------------------

    def executar(self):
        self.verificar_maquina()
        self.preparar_pasta()
        # Orphans of the program come to this driver, so none escapes the
        # check at the end.
        ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
        self.iniciar_tela()
        self.iniciar_barramento()
        self.iniciar_chaveiro()
        self.iniciar_servico()
        self.configurar_drive()
        self.iniciar_programa()
        self.parear()
        self.conferir_job()
        self.conferir_drive()
        self.conferir_registro()
        dizer("")
        dizer("summary:")
        for linha in self.resumo:
            dizer(f"  {linha}")
        if self.xvfb:
            dizer(f"  window screenshots in {self.capturas}")
        dizer(f"  the other programs' output: {self.logs}")
        if not self.args.once:
            dizer("")
            dizer(f"The Drive is on {self.ponto}. More jobs: POST {self.servico.endereco}/teste/jobs "
                  "(see the README). Ctrl-C ends the demo.")
            try:
                esperar(lambda: self.exigir_programa_vivo(), None, "Ctrl-C")
            except KeyboardInterrupt:
                dizer("")
        self.sair()


def main():
    opcoes = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    opcoes.add_argument("--build", default=str(RAIZ / "build-demo"),
                        help="the build folder (Release, desktop, test settings)")
    opcoes.add_argument("--pasta", help="the demo folder, emptied first (default: BUILD/demo)")
    opcoes.add_argument("--once", action="store_true", help="leave after the summary")
    opcoes.add_argument("--xvfb", action="store_true", help="run under an Xvfb of its own even on a desktop")
    opcoes.add_argument("--sinal", choices=("TERM", "INT", "HUP"),
                        help='leave by sending this signal to the program instead of the tray\'s "Sair"')
    args = opcoes.parse_args()
    args.pasta = args.pasta or str(Path(args.build) / "demo")
    jornada = Jornada(args)
    # Ctrl-C (even when started with SIGINT ignored) and SIGTERM (ctest's
    # time-out) end the journey through the program's own exit.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        jornada.executar()
        return 0
    except Pular as e:
        if os.environ.get("CI", "") not in ("", "false", "0"):
            print(f"journey: cannot run in CI: {e}", file=sys.stderr)
            return 1
        print(f"journey: skipped: {e}", file=sys.stderr)
        return PULAR
    except Falha as e:
        print(f"journey: FAILED: {e}", file=sys.stderr)
        print(f"journey: logs in {jornada.logs} and {jornada.registro_agente}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("journey: interrupted", file=sys.stderr)
        return 130
    finally:
        programa = jornada.filhos.get("lexoria-helper")
        if programa and programa.poll() is None and jornada.vigia and jornada.vigia.item:
            try:
                jornada.vigia.clicar("Sair")
                programa.wait(15)
            except (Falha, GLib.Error, subprocess.TimeoutExpired):
                pass
        jornada.parar_filhos()


if __name__ == "__main__":
    sys.exit(main())
