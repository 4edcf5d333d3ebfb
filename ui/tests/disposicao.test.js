// Layout across the views: every change of view opens at the top (with a screenshot of each
// view at the program's two reference sizes), and the alignments and sizes that a long list, a
// long title or a wide window put to the test.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { abrirNavegador, ate, bibliotecaPadrao, texto, tituloDesenhado, Sessao } from './apoio.js';

let navegador;
before(async () => {
  navegador = await abrirNavegador();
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

// Forty short tracks by four artists: long enough for every view to scroll.
const quarenta = Array.from({ length: 40 }, (_, i) => {
  const n = String(i + 1).padStart(2, '0');
  const artista = `Artista ${(i % 4) + 1}`;
  return { caminho: `${artista}/Disco/${n}.wav`, titulo: `Faixa ${n}`, artista, album: `Disco ${(i % 4) + 1}`, segundos: 2, taxa: 8000 };
});

const rolagem = (p) => p.locator('.rolagem');
const topoDaRolagem = (p) => rolagem(p).evaluate((e) => e.scrollTop);

for (const { largura, altura } of [
  { largura: 1280, altura: 800 },
  { largura: 900, altura: 700 },
]) {
  test(`cada troca de vista comeca do topo, a ${largura}x${altura}`, async (t) => {
    const s = await abrir(t, { largura, altura });
    const p = s.pagina;
    const fonte = await s.invocar('adicionar_fonte', { caminho: s.biblioteca(quarenta) });
    await s.invocar('varrer', { id: fonte.id });
    const lista = await s.invocar('criar_playlist', { nome: 'Longa' });
    const faixas = (await s.invocar('consultar', { consulta: todas })).faixas;
    await s.invocar('adicionar_a_playlist', { id: lista, faixas: faixas.map((f) => f.id) });
    await s.recarregar();
    await s.ocioso();

    const lateral = p.locator('aside.lateral');
    const nav = (rotulo) => p.locator('.nav-principal').getByRole('button', { name: rotulo });
    await nav('Biblioteca').click();
    await ate(async () => assert.equal(await p.locator('.tabela .linha.clicavel').count(), 40));
    const quinta = p.locator('.tabela .linha.clicavel').nth(4);
    const titulo = await texto(quinta.locator('.faixa-titulo'));
    await quinta.dblclick();
    await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), titulo));
    await s.foto(`vista-${largura}x${altura}-biblioteca`);

    // From each view scrolled down, the next one opens at its top.
    for (const { vista, ir, pronta } of [
      { vista: 'inicio', ir: () => nav('Inicio').click(), pronta: p.locator('.heroi') },
      {
        vista: 'playlists',
        ir: () => lateral.getByTitle('Longa', { exact: true }).click(),
        pronta: p.locator('.tabela .linha.clicavel').nth(39),
      },
      { vista: 'pleniton', ir: () => nav('Pleniton').click(), pronta: p.getByTestId('cartao-cadeia') },
      { vista: 'biblioteca', ir: () => nav('Biblioteca').click(), pronta: p.locator('.tabela .linha.clicavel').nth(39) },
    ]) {
      await rolagem(p).evaluate((e) => {
        e.scrollTop = 1500;
      });
      const rolado = await topoDaRolagem(p);
      assert.ok(rolado > 100, `antes de ${vista}: ${rolado}`);
      await ir();
      await pronta.waitFor();
      await ate(async () => assert.equal(await topoDaRolagem(p), 0, vista));
      await s.foto(`vista-${largura}x${altura}-${vista}`);
    }
  });
}

// The library and a track with a very long title, playing, so that it is the hero's.
const tituloLongo =
  'Uma cancao de titulo tao comprido que nenhuma janela o mostraria inteiro sem virar um paragrafo de sete linhas no alto da pagina';

test('a 1280 px: contagens em linha, Tempo a direita, heroi em tres linhas, cartoes lado a lado', async (t) => {
  const s = await abrir(t, { largura: 1280, altura: 800 });
  const p = s.pagina;
  await s.fonteDireta(
    s.biblioteca([...bibliotecaPadrao, { caminho: 'Zeta/longa.wav', titulo: tituloLongo, artista: 'Zeta', album: 'Z' }]),
  );
  const faixas = (await s.invocar('consultar', { consulta: todas })).faixas;
  const longa = faixas.find((f) => f.titulo === tituloLongo);
  await s.invocar('tocar', { faixaId: longa.id, fila: [] });
  const direitaDoTexto = (l) =>
    l.evaluate((e) => {
      const r = document.createRange();
      r.selectNodeContents(e);
      return r.getBoundingClientRect().right;
    });

  // The counts of the sidebar stand at one right edge: sources, navigation and folders.
  const lateral = p.locator('aside.lateral');
  await p.getByTestId('secao-pastas').getByRole('button', { name: 'Dobrar pastas' }).click();
  const contagens = {
    fonte: lateral.locator('.linha-fonte .nav-item b'),
    biblioteca: lateral.locator('.nav-item[title="Biblioteca"] b'),
    pasta: p.getByTestId('secao-pastas').locator('.nav-item b').first(),
  };
  const bordas = {};
  for (const [nome, l] of Object.entries(contagens)) bordas[nome] = Math.round(await direitaDoTexto(l));
  assert.equal(new Set(Object.values(bordas)).size, 1, JSON.stringify(bordas));
  // Under the pointer the remove button takes the count's place instead of covering it.
  await lateral.locator('.linha-fonte').hover();
  const tirar = lateral.locator('.tirar-fonte');
  await ate(async () => assert.equal(await tirar.evaluate((e) => getComputedStyle(e).opacity), '1'));
  assert.equal(await contagens.fonte.evaluate((e) => getComputedStyle(e).visibility), 'hidden');
  await s.foto('disposicao-1280-fonte-sob-o-ponteiro');

  // The hero shows three lines of the title at most, with all of it in the tooltip.
  const heroi = p.locator('.heroi-titulo');
  await ate(async () => assert.equal(await texto(heroi), tituloLongo));
  assert.equal(await heroi.getAttribute('title'), tituloLongo);
  await ate(async () => assert.deepEqual(await tituloDesenhado(heroi), { linhas: 3, cortado: true, recorte: 'visible' }));
  await s.foto('disposicao-1280-heroi-longo');
  // A title that fits is drawn whole.
  await s.invocar('tocar', { faixaId: faixas.find((f) => f.titulo === 'Crepusculo').id, fila: [] });
  await ate(async () => assert.equal(await texto(heroi), 'Crepusculo'));
  await ate(async () => assert.deepEqual(await tituloDesenhado(heroi), { linhas: 1, cortado: false, recorte: 'visible' }));
  await s.invocar('tocar', { faixaId: longa.id, fila: [] });
  await ate(async () => assert.deepEqual(await tituloDesenhado(heroi), { linhas: 3, cortado: true, recorte: 'visible' }));

  // "Tempo" lines up with the times beneath it, sortable or not.
  for (const { vista, tabela } of [
    { vista: 'Inicio', tabela: p.getByTestId('secao-nunca').locator('.tabela') },
    { vista: 'Biblioteca', tabela: p.locator('.tabela') },
  ]) {
    await p.locator('.nav-principal').getByRole('button', { name: vista }).click();
    await tabela.locator('.linha.clicavel').first().waitFor();
    const cabeca = await direitaDoTexto(tabela.locator('.linha.cabeca .col-tempo'));
    const tempo = await direitaDoTexto(tabela.locator('.linha.clicavel .col-tempo').first());
    assert.ok(Math.abs(cabeca - tempo) <= 1, `${vista}: ${cabeca} e ${tempo}`);
  }

  // The sound view's tuning and speed cards share their row.
  await p.locator('.nav-principal').getByRole('button', { name: 'Pleniton' }).click();
  const grade = await p.getByTestId('cartao-afinacao').locator('..').boundingBox();
  const afinacao = await p.getByTestId('cartao-afinacao').boundingBox();
  const velocidade = await p.getByTestId('cartao-velocidade').boundingBox();
  assert.equal(afinacao.y, velocidade.y);
  assert.ok(Math.abs(velocidade.x + velocidade.width - (grade.x + grade.width)) <= 1, JSON.stringify({ grade, velocidade }));
  await s.foto('disposicao-1280-pleniton');
});
