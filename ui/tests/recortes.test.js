// What the page cuts and how: one-line texts keep the marks of accented capitals and the
// descenders inside their clip, the hero title shows three whole lines and nothing of a fourth,
// and the icon-only sidebar overflows in neither direction, its icons centred. At the program's
// two reference sizes, with screenshots of what is compared.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { abrirNavegador, ate, tituloDesenhado, Sessao } from './apoio.js';

let navegador;
before(async () => {
  // The scroll bars drawn, as in the window: the sidebar's overflow shows through them.
  navegador = await abrirNavegador({ barrasDeRolagem: true });
});
after(async () => {
  await navegador?.close();
});

async function abrir(t, opcoes) {
  const s = await Sessao.abrir(navegador, opcoes);
  t.after(() => s.fechar());
  return s;
}

const todas = { fichas: [], ordem: 'caminho', decrescente: false, limite: 300, deslocamento: 0 };
const tamanhos = [
  { largura: 1280, altura: 800 },
  { largura: 900, altura: 700 },
];

// The ink of an element as drawn: for each pixel row of its box, how many pixels stand clearly
// above the box's background (its median brightness). Decoded in a blank page of the session,
// out of reach of the page's own security policy.
// With `limiar`, what counts is brightness above that level instead; with `canto`, only the
// square of that side at the bottom right corner is read.
async function tintaPorLinha(s, locator, { limiar = null, canto = null } = {}) {
  const png = (await locator.screenshot()).toString('base64');
  const branca = s.paginaBranca ?? (s.paginaBranca = await s.contexto.newPage());
  return branca.evaluate(async ({ dados, limiar, canto }) => {
    const imagem = await createImageBitmap(await (await fetch(`data:image/png;base64,${dados}`)).blob());
    const tela = new OffscreenCanvas(imagem.width, imagem.height);
    const ctx = tela.getContext('2d');
    ctx.drawImage(imagem, 0, 0);
    const [x0, y0] = canto === null ? [0, 0] : [imagem.width - canto, imagem.height - canto];
    const { data, width, height } = ctx.getImageData(x0, y0, imagem.width - x0, imagem.height - y0);
    const brilho = (i) => 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
    const todos = [];
    for (let i = 0; i < data.length; i += 4) todos.push(brilho(i));
    const fundo = [...todos].sort((a, b) => a - b)[todos.length >> 1];
    const linhas = [];
    for (let y = 0; y < height; y++) {
      let n = 0;
      for (let x = 0; x < width; x++) if (todos[y * width + x] > (limiar ?? fundo + 30)) n++;
      linhas.push(n);
    }
    return linhas;
  }, { dados: png, limiar, canto });
}

// The same names with and without the accents of their capitals, read from the folders.
const acentuadas = [
  { caminho: 'Ésper Nogueira/Água Viva/01 Ébano.wav', segundos: 4, taxa: 8000 },
  { caminho: 'Esper Nogueira/Agua Viva/01 Ebano.wav', segundos: 4, taxa: 8000 },
];

// Every one-line text cut with overflow: hidden that is drawn, and whether its clip holds the
// ink of "ÉÁ" above its baseline and of "gjpq" below, in its own font.
function folgasDosRecortes() {
  const ctx = document.createElement('canvas').getContext('2d');
  const achados = [];
  for (const e of document.querySelectorAll('body *')) {
    const c = getComputedStyle(e);
    if (!(e instanceof HTMLElement) || c.overflowX !== 'hidden' || c.whiteSpace !== 'nowrap' || c.display === 'inline') continue;
    if (e.getClientRects().length === 0 || c.visibility !== 'visible' || !e.textContent.trim()) continue;
    ctx.font = `${c.fontStyle} ${c.fontWeight} ${c.fontSize} ${c.fontFamily}`;
    const acima = ctx.measureText('ÉÁ').actualBoundingBoxAscent;
    const abaixo = ctx.measureText('gjpq').actualBoundingBoxDescent;
    const sonda = document.createElement('span');
    sonda.style.cssText = 'display: inline-block; width: 0; height: 0; vertical-align: baseline';
    e.append(sonda);
    const base = sonda.getBoundingClientRect().bottom;
    sonda.remove();
    const topo = e.getBoundingClientRect().top + e.clientTop;
    achados.push({
      elemento: `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} "${e.textContent.trim().slice(0, 24)}"`,
      tamanho: c.fontSize,
      folgaAcima: Math.round((base - acima - topo) * 100) / 100,
      folgaAbaixo: Math.round((topo + e.clientHeight - base - abaixo) * 100) / 100,
    });
  }
  return achados;
}

for (const { largura, altura } of tamanhos) {
  test(`as marcas das maiusculas acentuadas e as descendentes cabem no recorte, a ${largura}x${altura}`, async (t) => {
    const s = await abrir(t, { largura, altura });
    const p = s.pagina;
    const fonte = await s.invocar('adicionar_fonte', { caminho: s.biblioteca(acentuadas) });
    await s.invocar('varrer', { id: fonte.id });
    const faixas = (await s.invocar('consultar', { consulta: todas })).faixas;
    const com = faixas.find((f) => f.caminhoRel.startsWith('É'));
    const sem = faixas.find((f) => f.caminhoRel.startsWith('E'));
    assert.deepEqual([com.titulo, com.artista, com.album], ['Ébano', 'Ésper Nogueira', 'Água Viva']);
    const lista = await s.invocar('criar_playlist', { nome: 'Água de Ébano' });
    await s.invocar('adicionar_a_playlist', { id: lista, faixas: faixas.map((f) => f.id) });
    await s.invocar('tocar', { faixaId: com.id, fila: [] });
    await s.recarregar();
    await s.ocioso();
    const nav = (rotulo) => p.locator('.nav-principal').getByRole('button', { name: rotulo });

    // The row and the player bar with "Ésper" beside the same with "Esper": above the capitals
    // of the plain one, the accented one has ink (its marks), and no ink touches either edge of
    // its clip.
    await nav('Biblioteca').click();
    const linhas = p.locator('.tabela .linha.clicavel');
    await ate(async () => assert.equal(await linhas.count(), 2));
    const linhaCom = p.locator(`.tabela .linha[data-faixa-id="${com.id}"]`);
    const linhaSem = p.locator(`.tabela .linha[data-faixa-id="${sem.id}"]`);
    const celulas = [
      ['titulo da linha', (l) => l.locator('.faixa-titulo')],
      ['artista da linha', (l) => l.locator('.faixa-nome small')],
    ];
    if (largura > 1020) {
      celulas.push(['coluna artista', (l) => l.locator('.col-trunca').nth(0)], ['coluna album', (l) => l.locator('.col-trunca').nth(1)]);
    }
    const pares = celulas.map(([nome, celula]) => ({ nome, com: celula(linhaCom), sem: celula(linhaSem) }));
    const tintas = {};
    for (const { nome, com, sem } of pares) tintas[nome] = { com: await tintaPorLinha(s, com), sem: await tintaPorLinha(s, sem) };
    await s.foto(`acentos-${largura}x${altura}-biblioteca`);
    const sub = p.getByTestId('agora-sub');
    await ate(async () => assert.equal((await sub.textContent()).trim(), 'Ésper Nogueira'));
    const subCom = await tintaPorLinha(s, sub);
    await s.foto(`acentos-${largura}x${altura}-barra`);
    await s.invocar('tocar', { faixaId: sem.id, fila: [] });
    await ate(async () => assert.equal((await sub.textContent()).trim(), 'Esper Nogueira'));
    tintas['subtitulo da barra'] = { com: subCom, sem: await tintaPorLinha(s, sub) };

    for (const [nome, { com, sem }] of Object.entries(tintas)) {
      const capitais = sem.findIndex((n) => n > 0);
      assert.ok(capitais >= 0, `${nome}: sem tinta`);
      const marcas = com.slice(0, capitais).reduce((a, n) => a + n, 0);
      assert.ok(marcas > 0, `${nome}: nada acima das maiusculas (${com.join(' ')})`);
      for (const [qual, tinta] of [['com', com], ['sem', sem]]) {
        assert.equal(tinta[0], 0, `${nome} (${qual} acento): tinta na borda de cima (${tinta.join(' ')})`);
        assert.equal(tinta.at(-1), 0, `${nome} (${qual} acento): tinta na borda de baixo (${tinta.join(' ')})`);
      }
    }

    // Every cut one-line text of every view keeps the room, whatever it holds now.
    for (const { vista, ir, pronta } of [
      { vista: 'inicio', ir: () => nav('Inicio').click(), pronta: p.locator('.heroi') },
      { vista: 'biblioteca', ir: () => nav('Biblioteca').click(), pronta: linhas.first() },
      {
        vista: 'playlists',
        ir: async () => {
          await nav('Playlists').click();
          await p.locator('.cartao-lista').first().click();
        },
        pronta: linhas.first(),
      },
      { vista: 'pleniton', ir: () => nav('Pleniton').click(), pronta: p.getByTestId('cartao-cadeia') },
    ]) {
      await ir();
      await pronta.waitFor();
      await s.foto(`acentos-${largura}x${altura}-${vista}`);
      const achados = await p.evaluate(folgasDosRecortes);
      assert.ok(achados.length > 0, vista);
      const apertados = achados.filter((a) => a.folgaAcima < 0 || a.folgaAbaixo < 0);
      assert.deepEqual(apertados, [], `${vista}: ${JSON.stringify(apertados)}`);
    }
  });
}

// A title of many lines at every width, and one that fits.
const tituloLongo =
  'Longe de tudo, num Lugar sem nome, a gente cantava ao largo do rio grande ate o dia seguinte chegar de novo ao Lugar';

test('o titulo do heroi mostra tres linhas inteiras e nada da quarta, em toda largura', async (t) => {
  const s = await abrir(t, { largura: 1280, altura: 800 });
  const p = s.pagina;
  await s.fonteDireta(
    s.biblioteca([
      { caminho: 'longa.wav', titulo: tituloLongo, artista: 'Zeta', segundos: 2, taxa: 8000 },
      { caminho: 'curta.wav', titulo: 'Lugar', artista: 'Zeta', segundos: 2, taxa: 8000 },
    ]),
  );
  const faixas = (await s.invocar('consultar', { consulta: todas })).faixas;
  const heroi = p.locator('.heroi-titulo');
  for (const { titulo, esperado } of [
    { titulo: tituloLongo, esperado: { linhas: 3, cortado: true, recorte: 'visible' } },
    { titulo: 'Lugar', esperado: { linhas: 1, cortado: false, recorte: 'visible' } },
  ]) {
    await s.invocar('tocar', { faixaId: faixas.find((f) => f.titulo === titulo).id, fila: [] });
    await ate(async () => assert.equal(await heroi.getAttribute('title'), titulo));
    for (const largura of [900, 940, 1000, 1020, 1021, 1100, 1180, 1280, 1440, 1680]) {
      await p.setViewportSize({ width: largura, height: largura > 1020 ? 800 : 700 });
      await ate(async () => assert.deepEqual(await tituloDesenhado(heroi), esperado, `${largura} px`));
      // The whole title stays in the document and in the tooltip.
      assert.equal((await heroi.textContent()).trim(), titulo);
      if (titulo === tituloLongo && (largura === 900 || largura === 1280)) await s.foto(`heroi-${largura}-tres-linhas`);
    }
  }
});

// The icon-only sidebar, narrow window or collapsed, with enough sources and playlists to be
// taller than the window: it scrolls, overflows not at all sideways, keeps its icons at its
// centre, and shows no bright corner.
for (const { nome, largura, altura, recolher } of [
  { nome: 'a 900x700', largura: 900, altura: 700, recolher: false },
  { nome: 'recolhida a 1280x800', largura: 1280, altura: 800, recolher: true },
]) {
  test(`a barra lateral so de icones, ${nome}: sem estouro de lado, icones ao centro`, async (t) => {
    const s = await abrir(t, { largura, altura });
    const p = s.pagina;
    for (const prefixo of ['vellamor-um-', 'vellamor-dois-']) {
      const fonte = await s.invocar('adicionar_fonte', { caminho: s.biblioteca(undefined, prefixo) });
      await s.invocar('varrer', { id: fonte.id });
    }
    for (const lista of ['Manha', 'Tarde', 'Noite', 'Madrugada']) await s.invocar('criar_playlist', { nome: lista });
    await s.recarregar();
    await s.ocioso();
    const lateral = p.locator('aside.lateral');
    if (recolher) await lateral.getByRole('button', { name: 'Recolher menu' }).click();
    await ate(async () => assert.equal(Math.round((await lateral.boundingBox()).width), 76));
    await lateral.getByTitle('Madrugada', { exact: true }).waitFor();

    const medida = await lateral.evaluate((e) => {
      const caixa = e.getBoundingClientRect();
      const borda = parseFloat(getComputedStyle(e).borderRightWidth);
      // The centre of what the sidebar shows: its box without its right hairline.
      const centro = caixa.left + (caixa.width - borda) / 2;
      const fora = [...e.querySelectorAll('.nav-item, .marca > *')]
        .filter((i) => i.getClientRects().length > 0)
        .map((i) => {
          const r = i.getBoundingClientRect();
          return { item: i.getAttribute('title') ?? i.className, desvio: Math.round((r.left + r.width / 2 - centro) * 10) / 10 };
        })
        .filter((i) => Math.abs(i.desvio) > 0.6);
      return { largura: e.scrollWidth - e.clientWidth, altura: e.scrollHeight - e.clientHeight, fora };
    });
    assert.ok(medida.altura > 0, `a barra cabe na janela: ${JSON.stringify(medida)}`);
    assert.equal(medida.largura, 0, 'estouro de lado');
    assert.deepEqual(medida.fora, []);
    await s.foto(`lateral-icones-${largura}x${altura}${recolher ? '-recolhida' : ''}`);

    // It scrolls by the wheel, its icons staying where they were across.
    const x = (await lateral.getByTitle('Madrugada', { exact: true }).boundingBox()).x;
    const caixa = await lateral.boundingBox();
    await p.mouse.move(caixa.x + caixa.width / 2, caixa.y + caixa.height / 2);
    await p.mouse.wheel(0, 400);
    await ate(async () => assert.ok((await lateral.evaluate((e) => e.scrollTop)) > 0));
    assert.equal((await lateral.getByTitle('Madrugada', { exact: true }).boundingBox()).x, x);
    await s.foto(`lateral-icones-${largura}x${altura}${recolher ? '-recolhida' : ''}-rolada`);

    // No bright square at its bottom right, where two bars would meet.
    const canto = await tintaPorLinha(s, p.locator('aside.lateral'), { limiar: 160, canto: 14 });
    assert.deepEqual(canto.filter((n) => n > 0), [], 'canto claro');
  });
}
