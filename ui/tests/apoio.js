// What every browser test shares: generated audio files, a harness (the real back-end serving
// the page over HTTP on 127.0.0.1) on a fresh data folder, Chromium driven by Playwright, and
// screenshots under test-artifacts/.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, accessSync, constants } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, delimiter, dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const aqui = dirname(fileURLToPath(import.meta.url));
export const raizRepositorio = resolve(aqui, '..', '..');
export const pastaArtefatos = join(raizRepositorio, 'test-artifacts');

// ---- audio files ----------------------------------------------------------------------------

function pedacoRiff(id, dados) {
  const cabeca = Buffer.alloc(8);
  cabeca.write(id, 0, 'ascii');
  cabeca.writeUInt32LE(dados.length, 4);
  return dados.length % 2 ? Buffer.concat([cabeca, dados, Buffer.alloc(1)]) : Buffer.concat([cabeca, dados]);
}

// The RIFF INFO list: title, artist, album, as the tag reader finds them in a WAVE file.
function listaInfo({ titulo, artista, album }) {
  const campos = [
    ['INAM', titulo],
    ['IART', artista],
    ['IPRD', album],
  ].filter(([, v]) => v !== undefined && v !== null);
  if (campos.length === 0) return Buffer.alloc(0);
  const itens = campos.map(([id, v]) => pedacoRiff(id, Buffer.concat([Buffer.from(v, 'latin1'), Buffer.alloc(1)])));
  return pedacoRiff('LIST', Buffer.concat([Buffer.from('INFO', 'ascii'), ...itens]));
}

// A 16-bit PCM WAVE file with a sine of `freq` Hz on every channel, and optional tags.
export function wav({ segundos = 8, freq = 440, taxa = 22050, canais = 1, amplitude = 0.4, ...tags } = {}) {
  const quadros = Math.round(segundos * taxa);
  const amostras = Buffer.alloc(quadros * canais * 2);
  for (let i = 0; i < quadros; i++) {
    const v = Math.round(Math.sin((2 * Math.PI * freq * i) / taxa) * amplitude * 32767);
    for (let c = 0; c < canais; c++) amostras.writeInt16LE(v, (i * canais + c) * 2);
  }
  const fmt = Buffer.alloc(16);
  fmt.writeUInt16LE(1, 0);
  fmt.writeUInt16LE(canais, 2);
  fmt.writeUInt32LE(taxa, 4);
  fmt.writeUInt32LE(taxa * canais * 2, 8);
  fmt.writeUInt16LE(canais * 2, 12);
  fmt.writeUInt16LE(16, 14);
  const corpo = Buffer.concat([
    Buffer.from('WAVE', 'ascii'),
    pedacoRiff('fmt ', fmt),
    pedacoRiff('data', amostras),
    listaInfo(tags),
  ]);
  return pedacoRiff('RIFF', corpo);
}

// Writes `faixas` ({ caminho, ...wav options }) below `pasta`; answers `pasta`.
export function criarBiblioteca(pasta, faixas) {
  for (const { caminho, ...opcoes } of faixas) {
    const arquivo = join(pasta, caminho);
    mkdirSync(dirname(arquivo), { recursive: true });
    writeFileSync(arquivo, wav(opcoes));
  }
  return pasta;
}

// The library most tests use: two albums with full tags, one track known only by its file
// name with a version label, and one loose file at the root with no tags at all.
export const bibliotecaPadrao = [
  { caminho: 'Aurora/Alvorada/01 Amanhecer.wav', titulo: 'Amanhecer', artista: 'Aurora', album: 'Alvorada' },
  { caminho: 'Aurora/Alvorada/02 Brisa.wav', titulo: 'Brisa', artista: 'Aurora', album: 'Alvorada', freq: 660 },
  { caminho: 'Cobalto/Noturno/Cobalto - Crepusculo (slowed).wav', freq: 550 },
  { caminho: 'solta.wav', freq: 330 },
];

// ---- the harness ----------------------------------------------------------------------------

function executavel(caminho) {
  try {
    accessSync(caminho, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

export function acharChromium() {
  if (process.env.CHROMIUM && executavel(process.env.CHROMIUM)) return process.env.CHROMIUM;
  if (executavel('/usr/bin/chromium')) return '/usr/bin/chromium';
  for (const pasta of (process.env.PATH ?? '').split(delimiter)) {
    for (const nome of ['chromium', 'chromium-browser']) {
      const c = join(pasta, nome);
      if (pasta && executavel(c)) return c;
    }
  }
  throw new Error('chromium nao encontrado (defina CHROMIUM)');
}

export function acharHarness() {
  const candidatos = [
    process.env.VELLAMOR_HARNESS,
    join(raizRepositorio, 'build-harness', 'app', 'vellamor_harness'),
    join(raizRepositorio, 'build', 'app', 'vellamor_harness'),
  ];
  for (const c of candidatos) if (c && executavel(c)) return c;
  throw new Error('vellamor_harness nao encontrado (defina VELLAMOR_HARNESS)');
}

export function pastaTemporaria(prefixo = 'vellamor-ui-') {
  return mkdtempSync(join(tmpdir(), prefixo));
}

// Starts the harness over `dados` (a data folder, fresh unless given) and waits for the line
// that carries its address.
export async function iniciarHarness(dados) {
  const processo = spawn(acharHarness(), [dados], { stdio: ['pipe', 'pipe', 'pipe'] });
  let erros = '';
  processo.stderr.on('data', (d) => {
    erros += d;
  });
  const linhas = createInterface({ input: processo.stdout });
  const url = await new Promise((ok, falha) => {
    const prazo = setTimeout(() => falha(new Error(`harness sem endereco: ${erros}`)), 20000);
    linhas.on('line', (linha) => {
      if (linha.startsWith('http://')) {
        clearTimeout(prazo);
        ok(linha.trim());
      }
    });
    processo.on('exit', (codigo) => {
      clearTimeout(prazo);
      falha(new Error(`harness saiu com ${codigo}: ${erros}`));
    });
  });
  return {
    url,
    processo,
    erros: () => erros,
    async parar() {
      if (processo.exitCode !== null) return;
      const fim = new Promise((ok) => processo.once('exit', ok));
      processo.stdin.end();
      const forcar = setTimeout(() => processo.kill('SIGKILL'), 5000);
      await fim;
      clearTimeout(forcar);
    },
  };
}

// `barrasDeRolagem`: draw the scroll bars as a window does (headless Chromium hides them).
export async function abrirNavegador({ barrasDeRolagem = false } = {}) {
  return chromium.launch({
    executablePath: acharChromium(),
    ignoreDefaultArgs: barrasDeRolagem ? ['--hide-scrollbars'] : [],
    args: [
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

// Retries `verificar` (assertions) until it passes or `prazo` ms have gone by; then throws its
// last failure. The page redraws after replies and events arrive, so what a test asserts
// about the screen holds only after a moment.
export async function ate(verificar, prazo = 8000) {
  const fim = Date.now() + prazo;
  for (;;) {
    try {
      return await verificar();
    } catch (e) {
      if (Date.now() > fim) throw e;
      await new Promise((ok) => setTimeout(ok, 25));
    }
  }
}

// The text of an element as the document holds it (before any CSS upper-casing), blanks
// collapsed.
export async function texto(locator) {
  return ((await locator.textContent()) ?? '').replace(/\s+/g, ' ').trim();
}

export async function textos(locator) {
  return (await locator.allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
}

// How the hero title is drawn: its lines (those of the text drawn, the ellipsis included),
// whether it is cut (what is drawn is the start of the title and an ellipsis, and nothing of
// the rest), and the element's own clip, which must leave the glyphs of its lines whole.
export async function tituloDesenhado(locator) {
  return locator.evaluate((e) => {
    const topos = new Set();
    const texto = document.createRange();
    texto.selectNodeContents(e);
    for (const caixa of texto.getClientRects()) if (caixa.width > 0) topos.add(Math.round(caixa.top));
    const reticencias = getComputedStyle(e, '::after').content;
    const desenhado = e.innerText.trim();
    const inteiro = e.getAttribute('title') ?? desenhado;
    const cortado = reticencias === '"…"' && desenhado.length < inteiro.length && inteiro.startsWith(desenhado);
    // The ellipsis is drawn after the text: a line of its own counts too.
    if (reticencias !== 'none' && reticencias !== 'normal') {
      const marca = document.createElement('span');
      e.append(marca);
      topos.add(Math.round(marca.getBoundingClientRect().top));
      marca.remove();
    }
    return { linhas: topos.size, cortado, recorte: getComputedStyle(e).overflowY };
  });
}

// Runs in the page before its own script: counts the calls that are out, so a test can wait
// until the page has stopped calling (the page's own clock, no latency of the test's view of
// the requests).
function contarChamadas() {
  const original = window.fetch.bind(window);
  const estado = { total: 0, pendentes: 0, ultima: performance.now() };
  window.__chamadasDaPagina = estado;
  window.fetch = (recurso, opcoes) => {
    const url = new URL(typeof recurso === 'string' ? recurso : recurso.url, location.href);
    const resposta = original(recurso, opcoes);
    if (!url.pathname.startsWith('/ipc/')) return resposta;
    estado.total++;
    estado.pendentes++;
    estado.ultima = performance.now();
    const fim = () => {
      estado.pendentes--;
      estado.ultima = performance.now();
    };
    resposta.then(fim, fim);
    return resposta;
  };
}

// ---- one test's session: harness + page -----------------------------------------------------

export class Sessao {
  // `navegador`: a Chromium from abrirNavegador. Options: `largura` and `altura` of the window
  // (1180 x 760 by default, the program's window), `dados`: a data folder to reuse,
  // `instrumentar`: one more script to run in the page before its own.
  static async abrir(navegador, { largura = 1180, altura = 760, dados, instrumentar } = {}) {
    const s = new Sessao();
    s.temporarias = [];
    s.dados = dados ?? s.temporaria('vellamor-dados-');
    s.harness = await iniciarHarness(s.dados);
    s.contexto = await navegador.newContext({ viewport: { width: largura, height: altura } });
    s.contexto.setDefaultTimeout(10000);
    s.pagina = await s.contexto.newPage();
    s.chamadasFeitas = [];
    s.chamadasVistas = 0;
    s.alertas = [];
    s.errosPagina = [];
    s.pagina.on('request', (pedido) => {
      const url = new URL(pedido.url());
      if (!url.pathname.startsWith('/ipc/')) return;
      let args = null;
      try {
        args = JSON.parse(pedido.postData() ?? 'null');
      } catch {
        args = pedido.postData();
      }
      s.chamadasFeitas.push({ nome: decodeURIComponent(url.pathname.slice(5)), args });
      s.chamadasVistas++;
    });
    await s.contexto.addInitScript(contarChamadas);
    if (instrumentar) await s.contexto.addInitScript(instrumentar);
    s.pagina.on('dialog', (d) => {
      s.alertas.push(d.message());
      d.dismiss().catch(() => {});
    });
    s.pagina.on('pageerror', (e) => s.errosPagina.push(String(e)));
    await s.recarregar();
    return s;
  }

  temporaria(prefixo = 'vellamor-ui-') {
    const p = pastaTemporaria(prefixo);
    this.temporarias.push(p);
    return p;
  }

  // A folder of generated audio files (bibliotecaPadrao unless given).
  biblioteca(faixas = bibliotecaPadrao, prefixo = 'vellamor-musica-') {
    return criarBiblioteca(this.temporaria(prefixo), faixas);
  }

  // Opens the page and waits until its start sequence has subscribed to the events.
  async recarregar() {
    this.chamadasVistas = 0;
    const eventos = this.pagina.waitForResponse((r) => new URL(r.url()).pathname === '/events');
    await this.pagina.goto(this.harness.url);
    await eventos;
  }

  // The calls the page made so far, optionally of one command only.
  chamadas(nome) {
    return nome === undefined ? [...this.chamadasFeitas] : this.chamadasFeitas.filter((c) => c.nome === nome);
  }

  esquecerChamadas() {
    this.chamadasFeitas.length = 0;
  }

  // Calls a command directly, as the page would; resolves with the reply or rejects with the
  // error text.
  async invocar(nome, args = {}) {
    const r = await fetch(`${this.harness.url}ipc/${nome}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const valor = await r.json();
    if (!r.ok) throw new Error(valor);
    return valor;
  }

  // The answer of the next folder picker: a path, or null for a cancel.
  async proximaPasta(caminho) {
    const r = await fetch(`${this.harness.url}__harness/pasta`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(caminho),
    });
    if (!r.ok) throw new Error(await r.text());
  }

  // Adds `pasta` as a source through the sidebar's button and the picker, and waits until the
  // scan and the reload that follows it are over.
  async adicionarFonte(pasta) {
    await this.proximaPasta(pasta);
    const antes = this.chamadas('varrer').length;
    await this.pagina.getByRole('button', { name: 'Adicionar pasta' }).click();
    await this.esperarChamada('varrer', antes + 1);
    await this.pagina.getByTitle(pasta, { exact: true }).waitFor();
    await this.ocioso();
  }

  // Adds and scans `pasta` through the commands themselves, then opens the page again; for
  // tests where the way a source comes in is not what they look at.
  async fonteDireta(pasta) {
    const fonte = await this.invocar('adicionar_fonte', { caminho: pasta });
    await this.invocar('varrer', { id: fonte.id });
    await this.recarregar();
    await this.ocioso();
    return fonte;
  }

  async esperarChamada(nome, quantas = 1) {
    const prazo = Date.now() + 10000;
    while (this.chamadas(nome).length < quantas) {
      if (Date.now() > prazo) throw new Error(`a pagina nao chamou ${nome} ${quantas} vez(es)`);
      await new Promise((ok) => setTimeout(ok, 20));
    }
  }

  // Waits until no call of the page has been out for `quieto` ms (the event stream is not a
  // call), and until every call it made has been recorded here.
  async ocioso(quieto = 60) {
    await this.pagina.waitForFunction(
      (q) => {
        const e = window.__chamadasDaPagina;
        return e.pendentes === 0 && performance.now() - e.ultima > q;
      },
      quieto,
      { polling: 10 },
    );
    const total = await this.pagina.evaluate(() => window.__chamadasDaPagina.total);
    const prazo = Date.now() + 5000;
    while (this.chamadasVistas < total && Date.now() < prazo) await new Promise((ok) => setTimeout(ok, 5));
  }

  async foto(nome) {
    const arquivo = join(pastaArtefatos, 'browser', `${nome}.png`);
    mkdirSync(dirname(arquivo), { recursive: true });
    await this.pagina.screenshot({ path: arquivo });
  }

  async fechar() {
    await this.contexto?.close().catch(() => {});
    await this.harness?.parar();
    for (const p of this.temporarias) rmSync(p, { recursive: true, force: true });
  }
}

export { existsSync, basename };
