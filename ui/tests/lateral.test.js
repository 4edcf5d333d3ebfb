// The sidebar: sources (none, two, one removed through its confirmation), the inbox chips,
// collapsing; and the narrow and wide layouts around 1020 px.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { basename, join } from 'node:path';
import { abrirNavegador, ate, texto, textos, bibliotecaPadrao, Sessao } from './apoio.js';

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

const titulos = async (p) => textos(p.locator('.tabela .linha.clicavel .faixa-titulo'));
const tituloPainel = async (p) => texto(p.locator('.painel .painel-titulo').first());
const fichas = async (p) => textos(p.locator('.fichas .ficha > span'));

const segunda = [
  { caminho: 'Delta/Onda/01 Mar.wav', titulo: 'Mar', artista: 'Delta', album: 'Onda', segundos: 3 },
  { caminho: 'Delta/Onda/02 Rio.wav', titulo: 'Rio', artista: 'Delta', album: 'Onda', segundos: 3 },
];

test('a barra lateral sem fonte e com duas; tirar uma fonte pela confirmacao', async (t) => {
  const s = await abrir(t);
  const p = s.pagina;
  const lateral = p.locator('aside.lateral');
  const fontes = p.getByTestId('secao-fontes');
  await ate(async () => assert.equal(await fontes.locator('.sem-fonte').count(), 1));
  assert.equal(await fontes.locator('.linha-fonte').count(), 0);

  const primeira = s.biblioteca();
  const outra = s.biblioteca(segunda);
  await s.adicionarFonte(primeira);
  await s.adicionarFonte(outra);

  // Two rows in the order of the sources, titled with their folders; the library item counts
  // all tracks; the folders are those of the first source, folded at start.
  await ate(async () => assert.equal(await fontes.locator('.linha-fonte').count(), 2));
  assert.equal(await fontes.locator('.sem-fonte').count(), 0);
  const linhas = fontes.locator('.linha-fonte .nav-item');
  assert.deepEqual(
    await linhas.evaluateAll((ls) => ls.map((l) => l.title)),
    [primeira, outra],
  );
  assert.deepEqual(
    await textos(linhas.locator('.texto')),
    [basename(primeira), basename(outra)],
  );
  assert.deepEqual(await textos(linhas.locator('b')), ['4', '2']);
  assert.equal(await texto(lateral.locator('.nav-item[title="Biblioteca"] b')), '6');
  assert.equal(await texto(lateral.getByTitle('Varrer de novo')), 'varrer de novo');
  const pastas = p.getByTestId('secao-pastas');
  assert.equal(await pastas.locator('.nav-item').count(), 0);
  await pastas.getByRole('button', { name: 'Dobrar pastas' }).click();
  const rotulosPastas = await textos(pastas.locator('.nav-item .texto'));
  assert.ok(rotulosPastas.includes('Aurora/Alvorada'), rotulosPastas.join(', '));
  assert.ok(!rotulosPastas.some((r) => r.startsWith('Delta')), rotulosPastas.join(', '));
  assert.match(await texto(p.locator('.sobrancelha')), /6 faixas · 2 fontes$/);
  await s.foto('lateral-duas-fontes');

  // A playlist with tracks of both sources, and the first source as a chip.
  const lista = await s.invocar('criar_playlist', { nome: 'Mista' });
  const todas = await s.invocar('consultar', {
    consulta: { fichas: [], ordem: 'caminho', decrescente: false, limite: 300, deslocamento: 0 },
  });
  await s.invocar('adicionar_a_playlist', { id: lista, faixas: todas.faixas.map((f) => f.id) });
  await linhas.first().click();
  await ate(async () => assert.deepEqual(await fichas(p), [`fonte: ${basename(primeira)}`]));
  await ate(async () => assert.equal(await tituloPainel(p), '4 faixas'));

  // The remove button asks first; a press on the other source's button moves the question;
  // "Cancelar" sends nothing.
  const tirar = (pasta) => fontes.getByRole('button', { name: `Tirar ${basename(pasta)} do Vellamor` });
  s.esquecerChamadas();
  await tirar(primeira).click();
  const confirma = fontes.locator('.confirma');
  await ate(async () =>
    assert.equal(
      await texto(confirma.locator('p')),
      `Tirar ${basename(primeira)} do Vellamor? As 4 faixas saem da biblioteca e das playlists. Nenhum arquivo e apagado do disco.`,
    ),
  );
  assert.equal(await texto(confirma.locator('b')), basename(primeira));
  await tirar(outra).click();
  await ate(async () => assert.match(await texto(confirma), new RegExp(`^Tirar ${basename(outra)} do Vellamor\\? As 2 faixas`)));
  assert.equal(await fontes.locator('.confirma').count(), 1);
  await confirma.getByRole('button', { name: 'Cancelar' }).click();
  assert.equal(await fontes.locator('.confirma').count(), 0);
  await s.ocioso();
  assert.equal(s.chamadas('remover_fonte').length, 0);

  await tirar(primeira).click();
  await s.foto('lateral-confirmacao');
  await confirma.getByRole('button', { name: 'Tirar', exact: true }).click();
  await ate(async () => assert.equal(await fontes.locator('.linha-fonte').count(), 1));
  await s.ocioso();
  assert.equal(s.chamadas('remover_fonte').length, 1);

  // Its chip is gone before the query that follows; its tracks left the table, the home view
  // and the playlist; its files are still on disk.
  const consultas = () => s.chamadas('consultar').filter((c) => c.args.consulta.limite === 300);
  await ate(async () => assert.ok(consultas().length >= 1));
  const depois = consultas();
  for (const c of depois) assert.deepEqual(c.args.consulta.fichas, []);
  assert.deepEqual(await fichas(p), []);
  assert.deepEqual(await titulos(p), ['Mar', 'Rio']);
  assert.equal(await tituloPainel(p), '2 faixas');
  assert.equal(await texto(lateral.locator('.nav-item[title="Biblioteca"] b')), '2');
  assert.equal(await texto(p.getByTestId('secao-playlists').locator('.nav-item b')), '2');
  assert.deepEqual(
    (await s.invocar('playlist_faixas', { id: lista })).map((f) => f.titulo),
    ['Mar', 'Rio'],
  );
  for (const f of bibliotecaPadrao) assert.ok(existsSync(join(primeira, f.caminho)), f.caminho);
  await p.locator('.nav-principal').getByRole('button', { name: 'Inicio' }).click();
  await ate(async () => assert.match(await texto(p.locator('.sobrancelha')), /2 faixas · 1 fonte$/));
});

test('os filtros da caixa de entrada', async (t) => {
  const s = await abrir(t);
  const p = s.pagina;
  await s.adicionarFonte(s.biblioteca());
  const entrada = p.getByTestId('secao-entrada');
  const item = (rotulo) => entrada.getByRole('button', { name: rotulo });

  await item('sem tag completa').click();
  await ate(async () => assert.deepEqual(await titulos(p), ['solta']));
  assert.deepEqual(await fichas(p), ['sem: tag completa']);
  assert.equal(await item('sem tag completa').getAttribute('aria-pressed'), 'true');
  assert.equal(await texto(p.locator('.titulo-vista')), 'Biblioteca escopo e faixas');

  // Two chips narrow together; nothing is both untagged and labelled.
  await item('tem rotulo de versao').click();
  await ate(async () => assert.equal(await tituloPainel(p), '0 faixas'));
  assert.deepEqual(await fichas(p), ['sem: tag completa', 'tem: rotulo de versao']);
  assert.equal(await texto(p.locator('.tabela .nada')), 'Nada dentro deste escopo. Tire uma ficha para abrir.');

  // A second press takes a chip away again.
  await item('sem tag completa').click();
  await ate(async () => assert.deepEqual(await titulos(p), ['Crepusculo']));
  assert.deepEqual(await fichas(p), ['tem: rotulo de versao']);
  assert.equal(await item('sem tag completa').getAttribute('aria-pressed'), 'false');

  await item('tem rotulo de versao').click();
  await item('nunca tocada').click();
  await ate(async () => assert.equal(await tituloPainel(p), '4 faixas'));
  assert.deepEqual(await fichas(p), ['nunca: tocada']);
  const ultima = s.chamadas('consultar').at(-1).args.consulta;
  assert.deepEqual(ultima.fichas, [{ tipo: 'nunca_tocada', negar: false }]);
  await s.foto('lateral-caixa-de-entrada');

  // Folding hides the items and keeps the chips; the arrow turns a quarter left while folded
  // and back when open.
  const dobra = entrada.getByRole('button', { name: 'Dobrar caixa de entrada' });
  const giro = () => dobra.locator('.icone').evaluate((e) => getComputedStyle(e).transform);
  assert.equal(await giro(), 'none');
  await dobra.click();
  assert.equal(await entrada.locator('.nav-item').count(), 0);
  assert.deepEqual(await fichas(p), ['nunca: tocada']);
  await ate(async () => assert.equal(await giro(), 'matrix(0, -1, 1, 0, 0, 0)'));
  await dobra.click();
  assert.equal(await entrada.locator('.nav-item').count(), 3);
  await ate(async () => assert.equal(await giro(), 'none'));
});

test('recolher e expandir a barra lateral', async (t) => {
  const s = await abrir(t);
  const p = s.pagina;
  await s.adicionarFonte(s.biblioteca());
  const lateral = p.locator('aside.lateral');
  const larguraAberta = (await lateral.boundingBox()).width;

  await lateral.getByRole('button', { name: 'Recolher menu' }).click();
  await ate(async () => assert.match((await p.locator('.shell').getAttribute('class')) ?? '', /\brecolhida\b/));
  assert.equal(await lateral.getByRole('button', { name: 'Expandir menu' }).isVisible(), true);
  for (const seletor of ['.marca-nome', '.nav-item .texto', '.rotulo-secao', '.rodape-lateral']) {
    const visiveis = await lateral.locator(seletor).evaluateAll((es) => es.filter((e) => e.checkVisibility()).length);
    assert.equal(visiveis, 0, seletor);
  }
  await ate(async () => assert.ok((await lateral.boundingBox()).width < larguraAberta / 2));
  // Icons still navigate.
  await lateral.getByRole('button', { name: 'Playlists' }).click();
  await ate(async () => assert.equal(await texto(p.locator('.titulo-vista')), 'Playlists suas listas'));
  await s.foto('lateral-recolhida');

  await lateral.getByRole('button', { name: 'Expandir menu' }).click();
  await ate(async () => assert.doesNotMatch((await p.locator('.shell').getAttribute('class')) ?? '', /\brecolhida\b/));
  assert.equal(await lateral.locator('.marca-nome').isVisible(), true);
  assert.equal(await lateral.getByRole('button', { name: 'Recolher menu' }).count(), 1);
  await ate(async () => assert.equal((await lateral.boundingBox()).width, larguraAberta));
});

for (const { largura, estreito } of [
  { largura: 1020, estreito: true },
  { largura: 1021, estreito: false },
]) {
  test(`a disposicao a ${largura} px`, async (t) => {
    const s = await abrir(t, { largura, altura: 760 });
    const p = s.pagina;
    await s.fonteDireta(s.biblioteca());
    await ate(async () => assert.equal(await texto(p.locator('.heroi-titulo')), 'Amanhecer'));
    const visivel = (l) => l.evaluate((e) => e.checkVisibility());

    // The home view: the hero's stage goes in the narrow layout, and the sidebar shows icons.
    assert.equal(await visivel(p.locator('.palco')), !estreito);
    assert.equal(await visivel(p.locator('aside.lateral .marca-nome')), !estreito);
    assert.equal(await visivel(p.locator('footer.tocador .linha-tempo')), !estreito);
    await s.foto(`layout-${largura}-inicio`);

    // The library table drops its artist, album and format columns.
    await p.locator('.nav-principal').getByRole('button', { name: 'Biblioteca' }).click();
    await ate(async () => assert.equal(await p.locator('.tabela .linha.clicavel').count(), 4));
    const linha = p.locator('.tabela .linha.clicavel').first();
    const colunas = await linha.evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
    assert.equal(colunas, estreito ? 4 : 7);
    assert.equal(
      await linha.locator('.esconde-estreito').evaluateAll((es) => es.filter((e) => e.checkVisibility()).length),
      estreito ? 0 : 3,
    );
    assert.equal(await visivel(p.locator('.tabela .cabeca .ordenar', { hasText: 'Artista' })), !estreito);
    await s.foto(`layout-${largura}-biblioteca`);
  });
}

// At icon width (a narrow window, or the sidebar collapsed) a source item is still a chip under
// a plain click on its icon, its remove button (where there is one) keeps off the icon, and a
// folder can still be added.
for (const { caso, largura, altura, recolher, tirar } of [
  { caso: 'janela de 900 px', largura: 900, altura: 700, recolher: false, tirar: true },
  { caso: 'barra recolhida a 1280 px', largura: 1280, altura: 800, recolher: true, tirar: false },
]) {
  test(`uma fonte na barra so de icones: ${caso}`, async (t) => {
    const s = await abrir(t, { largura, altura });
    const p = s.pagina;
    const primeira = s.biblioteca();
    await s.fonteDireta(primeira);
    const lateral = p.locator('aside.lateral');
    if (recolher) await lateral.getByRole('button', { name: 'Recolher menu' }).click();
    const fontes = p.getByTestId('secao-fontes');
    const item = fontes.locator('.linha-fonte .nav-item');
    await ate(async () => assert.ok((await lateral.boundingBox()).width < 100));

    // The pointer over the item: the element under its centre is the item, and the remove
    // button, when shown, lies clear of the icon.
    await item.hover();
    const caixa = await item.boundingBox();
    const centro = { x: caixa.x + caixa.width / 2, y: caixa.y + caixa.height / 2 };
    const noCentro = await p.evaluate(
      ({ x, y }) => {
        const alvo = document.elementFromPoint(x, y);
        const item = document.querySelector('.linha-fonte .nav-item');
        return { doItem: item.contains(alvo), tirar: alvo.closest('.tirar-fonte') !== null };
      },
      centro,
    );
    assert.deepEqual(noCentro, { doItem: true, tirar: false });
    const botaoTirar = fontes.getByRole('button', { name: `Tirar ${basename(primeira)} do Vellamor` });
    assert.equal(await botaoTirar.isVisible(), tirar);
    if (tirar) {
      await ate(async () => assert.equal(await botaoTirar.evaluate((e) => getComputedStyle(e).opacity), '1'));
      const x = await botaoTirar.boundingBox();
      const icone = await item.locator('.icone').boundingBox();
      const cruza =
        x.x < icone.x + icone.width && icone.x < x.x + x.width && x.y < icone.y + icone.height && icone.y < x.y + x.height;
      assert.equal(cruza, false, JSON.stringify({ x, icone }));
    }
    await s.foto(`lateral-icones-${largura}${recolher ? '-recolhida' : ''}-fonte`);

    // A plain click there lights the source's chip and opens the library.
    await p.mouse.click(centro.x, centro.y);
    await ate(async () => assert.deepEqual(await fichas(p), [`fonte: ${basename(primeira)}`]));
    assert.equal(await fontes.locator('.confirma').count(), 0);
    assert.equal(await item.getAttribute('aria-pressed'), 'true');

    // The remove button still opens the confirmation where it is shown.
    if (tirar) {
      await item.hover();
      await botaoTirar.click();
      await ate(async () => assert.equal(await fontes.locator('.confirma').count(), 1));
      await s.foto(`lateral-icones-${largura}-confirmacao`);
      await fontes.locator('.confirma').getByRole('button', { name: 'Cancelar' }).click();
    }

    // "Adicionar pasta" is there without the section header.
    assert.equal(await lateral.locator('.rotulo-secao').first().isVisible(), false);
    const outra = s.biblioteca(segunda);
    await s.adicionarFonte(outra);
    await ate(async () => assert.equal(await fontes.locator('.linha-fonte').count(), 2));
    assert.deepEqual(
      await fontes.locator('.linha-fonte .nav-item').evaluateAll((ls) => ls.map((l) => l.title)),
      [primeira, outra],
    );
    await s.foto(`lateral-icones-${largura}${recolher ? '-recolhida' : ''}-duas-fontes`);
  });
}
