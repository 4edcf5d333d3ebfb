// The whole program end to end: the real executable with its real window on a virtual display
// (Xvfb, no window manager), driven through its page with the pointer and the keyboard
// (xdotool), heard on the null sink's monitor (parec), its index read after the window closed.
//
//   node --test ui/tests/e2e/janela.js
//
// Needs VELLAMOR_PROGRAMA (the program), VELLAMOR_FECHAR_JANELA (the close-button helper),
// the harness (as the browser tests find it) and a sound server in the environment (ctest's
// "pulse" fixture). Where to press is read from the same page laid out by Chromium at the
// window's size, so the test follows the page's layout instead of fixed numbers. Screenshots
// of every view go to test-artifacts/janela/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { abrirNavegador, criarBiblioteca, pastaArtefatos, pastaTemporaria, Sessao, ate } from '../apoio.js';

const exec = promisify(execFile);
const dormir = (ms) => new Promise((ok) => setTimeout(ok, ms));
const largura = 1180;
const altura = 760;

const programa = process.env.VELLAMOR_PROGRAMA;
const fecharJanela = process.env.VELLAMOR_FECHAR_JANELA;

// Two tracks long enough for the whole walk: A at 440 Hz, then E at 660 Hz.
const faixas = [
  { caminho: 'Tom/Teste/01 La.wav', titulo: 'La', artista: 'Tom', album: 'Teste', segundos: 16, freq: 440, taxa: 48000 },
  { caminho: 'Tom/Teste/02 Mi.wav', titulo: 'Mi', artista: 'Tom', album: 'Teste', segundos: 16, freq: 660, taxa: 48000 },
];

// ---- the page's layout, from Chromium -----------------------------------------------------

const centro = async (locator) => {
  const c = await locator.boundingBox();
  return { x: Math.round(c.x + c.width / 2), y: Math.round(c.y + c.height / 2) };
};

async function lerPosicoes(musica) {
  const navegador = await abrirNavegador();
  try {
    const s = await Sessao.abrir(navegador, { largura, altura });
    try {
      const p = s.pagina;
      const pos = {
        adicionar: await centro(p.locator('aside.lateral').getByRole('button', { name: 'Adicionar pasta' })),
        escolher: await centro(p.getByTestId('heroi-escolher')),
      };
      await s.fonteDireta(musica);
      const nav = p.locator('.nav-principal');
      for (const nome of ['Inicio', 'Biblioteca', 'Playlists', 'Pleniton'])
        pos[nome] = await centro(nav.getByRole('button', { name: nome }));
      await nav.getByRole('button', { name: 'Biblioteca' }).click();
      await ate(async () => assert.equal(await p.locator('.tabela .linha.clicavel').count(), faixas.length));
      pos.tocarTudo = await centro(p.getByRole('button', { name: 'Tocar tudo' }));
      return pos;
    } finally {
      await s.fechar();
    }
  } finally {
    await navegador.close();
  }
}

// ---- the display ------------------------------------------------------------------------------

class Tela {
  static async abrir() {
    const t = new Tela();
    t.xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    t.numero = await new Promise((ok, falha) => {
      let lido = '';
      t.xvfb.stdio[3].on('data', (d) => {
        lido += d;
        if (lido.includes('\n')) ok(lido.trim());
      });
      t.xvfb.on('exit', (c) => falha(new Error(`Xvfb saiu com ${c}`)));
    });
    t.display = `:${t.numero}`;
    return t;
  }

  env() {
    return { ...process.env, DISPLAY: this.display };
  }

  async xdotool(...args) {
    const { stdout } = await exec('xdotool', args.map(String), { env: this.env() });
    return stdout.trim();
  }

  // The program's windows with their sizes (the main window, its dialogs, and the 10 x 10
  // helper windows GTK makes).
  async janelas() {
    let ids = [];
    try {
      ids = (await this.xdotool('search', '--name', '^Vellamor$')).split('\n').filter(Boolean);
    } catch {
      return [];
    }
    const r = [];
    for (const id of ids) {
      try {
        const g = await this.xdotool('getwindowgeometry', id);
        const [w, h] = g.match(/Geometry: (\d+)x(\d+)/).slice(1).map(Number);
        r.push({ id, w, h });
      } catch {
        // gone meanwhile
      }
    }
    return r;
  }

  async esperarJanela(filtro, prazo = 20000) {
    const fim = Date.now() + prazo;
    for (;;) {
      const j = (await this.janelas()).find(filtro);
      if (j) return j;
      if (Date.now() > fim) throw new Error('janela nao apareceu');
      await dormir(100);
    }
  }

  async clicar(janela, { x, y }) {
    await this.xdotool('mousemove', '--window', janela.id, x, y, 'click', 1);
  }

  // One frame of the screen region (x, y, w, h) as RGB bytes.
  async quadro(x, y, w, h) {
    const { stdout } = await exec(
      'ffmpeg',
      ['-hide_banner', '-loglevel', 'error', '-f', 'x11grab', '-video_size', `${w}x${h}`, '-i', `${this.display}+${x},${y}`,
        '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
      { env: this.env(), encoding: 'buffer', maxBuffer: 64 << 20 },
    );
    return stdout;
  }

  async foto(nome) {
    const arquivo = join(pastaArtefatos, 'janela', `${nome}.png`);
    mkdirSync(join(pastaArtefatos, 'janela'), { recursive: true });
    await exec('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size',
      `${largura}x${altura}`, '-i', `${this.display}+0,0`, '-frames:v', '1', arquivo], { env: this.env() });
  }

  fechar() {
    this.xvfb.kill();
  }
}

// The accent colour (#ff583f) at a point: what a lit button or the large button shows.
const acento = ([r, g, b]) => r > 200 && g < 140 && b < 110;

// ---- sound --------------------------------------------------------------------------------

// Records the null sink's monitor, mono 48 kHz, for `ms`.
async function gravar(ms) {
  const parec = spawn('parec', ['-d', 'vellamor_test.monitor', '--format=s16le', '--rate=48000', '--channels=1', '--raw'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const partes = [];
  parec.stdout.on('data', (d) => partes.push(d));
  await dormir(ms);
  parec.kill();
  await new Promise((ok) => parec.once('exit', ok));
  const b = Buffer.concat(partes);
  return Int16Array.from({ length: b.length >> 1 }, (_, i) => b.readInt16LE(i * 2));
}

// The level and the frequency of a steady tone: rising zero crossings, each placed between its
// two samples, over everything after the first 100 ms; the frequency from the median period, so
// a dropped or repeated device buffer on a loaded machine does not move it.
function analisar(amostras) {
  const s = amostras.subarray(4800);
  let soma = 0;
  for (const v of s) soma += v * v;
  const rms = Math.sqrt(soma / Math.max(1, s.length));
  const cruzamentos = [];
  for (let i = 1; i < s.length; i++)
    if (s[i - 1] < 0 && s[i] >= 0) cruzamentos.push(i - 1 + -s[i - 1] / (s[i] - s[i - 1]));
  const periodos = cruzamentos.slice(1).map((c, i) => c - cruzamentos[i]).sort((a, b) => a - b);
  const hz = periodos.length > 2 ? 48000 / periodos[periodos.length >> 1] : 0;
  return { rms, hz, segundos: s.length / 48000 };
}

async function sql(banco, consulta) {
  const { stdout } = await exec('sqlite3', ['-readonly', banco, consulta]);
  return stdout.trim();
}

// ---- the test -----------------------------------------------------------------------------

let tela;
before(async () => {
  tela = await Tela.abrir();
});
after(() => tela?.fechar());

test('o programa inteiro: fonte, varredura, som, afinacao e a reproducao no indice', { timeout: 180000 }, async (t) => {
  assert.ok(programa && existsSync(programa), 'VELLAMOR_PROGRAMA');
  assert.ok(fecharJanela && existsSync(fecharJanela), 'VELLAMOR_FECHAR_JANELA');
  const raiz = pastaTemporaria('vellamor-e2e-');
  t.after(() => rmSync(raiz, { recursive: true, force: true }));
  const musica = criarBiblioteca(join(raiz, 'musica'), faixas);
  const pos = await lerPosicoes(musica);

  // A home of its own: data, webview cache, GTK settings (recent files off, so the folder
  // picker opens on a folder and takes a typed path).
  const casa = join(raiz, 'casa');
  mkdirSync(join(casa, 'config', 'gtk-3.0'), { recursive: true });
  writeFileSync(join(casa, 'config', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-recent-files-enabled=false\n');
  const banco = join(casa, 'dados', 'Vellamor', 'index.db');
  let saida = '';
  const vellamor = spawn(programa, [], {
    cwd: raiz,
    env: {
      ...tela.env(),
      HOME: casa,
      XDG_DATA_HOME: join(casa, 'dados'),
      XDG_CACHE_HOME: join(casa, 'cache'),
      XDG_CONFIG_HOME: join(casa, 'config'),
      GDK_BACKEND: 'x11',
      GSETTINGS_BACKEND: 'memory',
      NO_AT_BRIDGE: '1',
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  vellamor.stderr.on('data', (d) => (saida += d));
  const terminou = new Promise((ok) => vellamor.once('exit', (codigo, sinal) => ok({ codigo, sinal })));
  t.after(() => {
    if (vellamor.exitCode === null) vellamor.kill('SIGKILL');
    // The webview's own processes may outlive the program for a moment with our pipe open.
    vellamor.stderr.destroy();
  });

  // The window at its configured size, the page drawn in it.
  const janela = await tela.esperarJanela((j) => j.w === largura && j.h === altura);
  await tela.xdotool('windowfocus', '--sync', janela.id);
  await ate(async () => assert.ok(acento(await tela.quadro(pos.escolher.x, pos.escolher.y, 1, 1))), 20000);
  await tela.foto('inicio-vazio');

  // A source through the real folder picker, scanned.
  await tela.clicar(janela, pos.adicionar);
  const dialogo = await tela.esperarJanela((j) => j.id !== janela.id && j.w > 200 && j.h > 200);
  await tela.xdotool('windowfocus', '--sync', dialogo.id);
  await tela.xdotool('key', 'ctrl+l');
  await dormir(300);
  await tela.xdotool('key', 'ctrl+a');
  await tela.xdotool('type', '--delay', '5', musica);
  await dormir(500);
  // A completion the entry may have offered after the last name is selected text: drop it.
  await tela.xdotool('key', 'Delete');
  await dormir(200);
  await tela.xdotool('key', 'Return');
  await ate(async () => assert.equal(await sql(banco, 'select count(*) from tracks'), String(faixas.length)), 20000);
  assert.equal(await sql(banco, 'select node_id from sources'), musica);
  await dormir(800);
  await tela.foto('inicio-biblioteca');

  // Played from the library view ("Tocar tudo": both tracks, A first) and heard at 440 Hz.
  await tela.clicar(janela, pos.Biblioteca);
  await dormir(500);
  await tela.foto('biblioteca');
  await tela.clicar(janela, pos.tocarTudo);
  await dormir(1200);
  const antes = analisar(await gravar(1200));
  assert.ok(antes.rms > 1000, `nivel ${antes.rms}`);
  assert.ok(Math.abs(antes.hz - 440) < 1, `frequencia ${antes.hz}`);
  await tela.foto('biblioteca-tocando');

  // "Tocar tudo", clicked, keeps the focus: Space pauses all the same (silence) instead of
  // pressing it again, and plays on.
  await tela.xdotool('key', 'space');
  await dormir(600);
  const pausa = analisar(await gravar(800));
  assert.ok(pausa.rms < 50, `nivel em pausa ${pausa.rms}`);
  await tela.foto('biblioteca-pausa-por-espaco');
  await tela.xdotool('key', 'space');
  await dormir(800);
  const volta = analisar(await gravar(800));
  assert.ok(volta.rms > 1000, `nivel depois da pausa ${volta.rms}`);
  assert.ok(Math.abs(volta.hz - 440) < 1, `frequencia depois da pausa ${volta.hz}`);
  await tela.clicar(janela, pos.Inicio);
  await dormir(400);
  await tela.foto('inicio-tocando');
  await tela.clicar(janela, pos.Playlists);
  await dormir(400);
  await tela.foto('playlists');

  // The sound view: Alt with the right arrow twice goes 440 -> 444 -> 481.5 Hz, and the tone
  // moves by that ratio without restarting the track.
  await tela.clicar(janela, pos.Pleniton);
  await dormir(400);
  await tela.xdotool('key', 'alt+Right');
  await dormir(200);
  await tela.xdotool('key', 'alt+Right');
  await dormir(1200);
  const depois = analisar(await gravar(1200));
  assert.ok(depois.rms > 1000, `nivel ${depois.rms}`);
  const razao = depois.hz / antes.hz;
  assert.ok(Math.abs(razao - 481.5 / 440) < 0.003, `razao ${razao} (${antes.hz} -> ${depois.hz} Hz)`);
  await tela.foto('pleniton-481');

  // Track A plays to its end and the queue goes on to E; the index has A's play, not skipped.
  await ate(async () => assert.equal(await sql(banco, "select count(*) from plays p join tracks t on t.id = p.track_id where t.title = 'La' and p.skipped = 0"), '1'), 30000);
  await dormir(1500);
  const segunda = analisar(await gravar(1000));
  assert.ok(Math.abs(segunda.hz / depois.hz - 660 / 440) < 0.003, `segunda faixa ${segunda.hz} Hz`);

  // Closing the window ends the program; the play stays in the index, and E, left playing,
  // has none.
  await exec(fecharJanela, [janela.id], { env: tela.env() });
  let prazo;
  const fim = await Promise.race([terminou, new Promise((ok) => (prazo = setTimeout(ok, 15000, null)))]);
  clearTimeout(prazo);
  assert.ok(fim, 'o programa nao terminou ao fechar a janela');
  assert.equal(fim.codigo, 0, saida);
  assert.equal(
    await sql(banco, 'select t.title, p.skipped, p.seconds >= 14 from plays p join tracks t on t.id = p.track_id order by p.id'),
    'La|0|1',
  );
  assert.equal(await sql(banco, "select play_count from tracks where title = 'La'"), '1');
});
