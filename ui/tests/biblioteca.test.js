// The library view: a source added through the folder picker and scanned, chips and the search
// text narrowing the table, sorting, and tag text that must stay text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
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

async function irParaBiblioteca(p) {
  await p.locator('.nav-principal').getByRole('button', { name: 'Biblioteca' }).click();
}

test('uma fonte escolhida no seletor de pastas e varrida', async (t) => {
  const s = await abrir(t);
  const p = s.pagina;
  const musica = s.biblioteca();

  await s.proximaPasta(musica);
  s.esquecerChamadas();
  await p.locator('aside.lateral').getByRole('button', { name: 'Adicionar pasta' }).click();
  await ate(async () => assert.ok(s.chamadas('varrer').length === 1));
  await s.ocioso();

  // The picker's path becomes the source, the new source is scanned, then every list and the
  // library query are loaded again.
  const nomes = s.chamadas().map((c) => c.nome);
  assert.deepEqual(nomes.slice(0, 3), ['plugin:dialog|open', 'adicionar_fonte', 'varrer']);
  assert.deepEqual(s.chamadas('adicionar_fonte')[0].args, { caminho: musica });
  for (const nome of ['fontes', 'pastas', 'resumo', 'consultar']) assert.ok(nomes.includes(nome), nome);

  const lateral = p.locator('aside.lateral');
  const linha = lateral.getByTitle(musica, { exact: true });
  await ate(async () => assert.equal(await texto(linha.locator('b')), '4'));
  assert.equal(await texto(lateral.locator('.nav-item[title="Biblioteca"] b')), '4');
  assert.equal(await texto(lateral.getByTitle('Varrer de novo')), 'varrer de novo');

  await irParaBiblioteca(p);
  await ate(async () => assert.equal(await tituloPainel(p), '4 faixas'));
  assert.deepEqual(await titulos(p), ['Amanhecer', 'Brisa', 'Crepusculo', 'solta']);
  // The cells of a row: title with artist and version, artist, album, format, time.
  const cobalto = p.locator('.tabela .linha.clicavel').nth(2);
  assert.equal(await texto(cobalto.locator('.faixa-nome small')), 'Cobalto · slowed');
  assert.equal(await texto(cobalto.locator('.selo')), 'WAV');
  assert.equal(await texto(cobalto.locator('.col-tempo')), '00:08');
  const solta = p.locator('.tabela .linha.clicavel').nth(3);
  assert.equal(await texto(solta.locator('.faixa-nome small')), 'artista desconhecido');
  assert.deepEqual(
    await textos(solta.locator('.col-trunca')),
    ['—', '—'],
  );
  await s.foto('biblioteca-varrida');

  // A second scan of the unchanged folder finds the same four tracks; the files are only read.
  s.esquecerChamadas();
  await p.locator('.topo').getByRole('button', { name: 'Varrer de novo' }).click();
  await ate(async () => assert.equal(s.chamadas('varrer').length, 1));
  await s.ocioso();
  assert.equal(await tituloPainel(p), '4 faixas');
  for (const f of bibliotecaPadrao) assert.ok(existsSync(join(musica, f.caminho)), f.caminho);
});

test('fichas e busca estreitam a tabela, uma consulta por tecla', async (t) => {
  const s = await abrir(t);
  const p = s.pagina;
  const musica = s.biblioteca();
  await s.adicionarFonte(musica);
  await irParaBiblioteca(p);
  await ate(async () => assert.equal(await tituloPainel(p), '4 faixas'));

  // Each keystroke sends one query whose last chip carries the trimmed text so far.
  const busca = p.getByRole('searchbox', { name: 'Buscar' });
  s.esquecerChamadas();
  await busca.click();
  await busca.pressSequentially('aur');
  await ate(async () => assert.equal(s.chamadas('consultar').length, 3));
  assert.deepEqual(
    s.chamadas('consultar').map((c) => c.args.consulta.fichas),
    ['a', 'au', 'aur'].map((busca) => [{ tipo: 'texto', busca, negar: false }]),
  );
  for (const c of s.chamadas('consultar'))
    assert.deepEqual(
      { ...c.args.consulta, fichas: undefined },
      { fichas: undefined, ordem: 'caminho', decrescente: false, limite: 300, deslocamento: 0 },
    );
  await ate(async () => assert.deepEqual(await titulos(p), ['Amanhecer', 'Brisa']));
  assert.equal(await tituloPainel(p), '2 faixas');
  // The search text is never drawn as a chip, and "Limpar escopo" needs a chip.
  assert.equal(await p.locator('.fichas').count(), 0);
  assert.equal(await p.getByRole('button', { name: 'Limpar escopo' }).count(), 0);

  // A trailing blank still sends a query, with the text trimmed.
  s.esquecerChamadas();
  await busca.press('Space');
  await ate(async () => assert.equal(s.chamadas('consultar').length, 1));
  assert.deepEqual(s.chamadas('consultar')[0].args.consulta.fichas, [{ tipo: 'texto', busca: 'aur', negar: false }]);

  // Clearing the box sends one query without the text chip.
  s.esquecerChamadas();
  await busca.fill('');
  await ate(async () => assert.equal(s.chamadas('consultar').length, 1));
  assert.deepEqual(s.chamadas('consultar')[0].args.consulta.fichas, []);
  await ate(async () => assert.equal(await tituloPainel(p), '4 faixas'));

  // Blanks typed into an empty box send nothing.
  s.esquecerChamadas();
  await busca.pressSequentially('  ');
  await s.ocioso();
  assert.equal(s.chamadas('consultar').length, 0);
  await busca.fill('');

  // A text matching nothing, without chips.
  await busca.fill('zzz');
  await ate(async () => assert.equal(await tituloPainel(p), '0 faixas'));
  assert.equal(await texto(p.locator('.tabela .nada')), 'Nenhuma faixa corresponde a busca.');
  await busca.fill('');

  // Chips from the home view's artist card and from the sidebar's source row narrow the query
  // together with the text.
  await p.locator('.nav-principal').getByRole('button', { name: 'Inicio' }).click();
  await p.locator('.cartao-grupo', { hasText: 'Aurora' }).first().click();
  await ate(async () => assert.equal(await tituloPainel(p), '2 faixas'));
  assert.deepEqual(await textos(p.locator('.fichas .ficha > span')), ['artista: Aurora']);
  assert.deepEqual(await titulos(p), ['Amanhecer', 'Brisa']);

  s.esquecerChamadas();
  await busca.fill('bri');
  await ate(async () => assert.deepEqual(await titulos(p), ['Brisa']));
  assert.deepEqual(s.chamadas('consultar').at(-1).args.consulta.fichas, [
    { tipo: 'artista', nome: 'Aurora', negar: false },
    { tipo: 'texto', busca: 'bri', negar: false },
  ]);
  assert.equal(await tituloPainel(p), '1 faixa');

  await p.locator('aside.lateral').getByTitle(musica, { exact: true }).click();
  await ate(async () =>
    assert.deepEqual(await textos(p.locator('.fichas .ficha > span')), [
      'artista: Aurora',
      `fonte: ${musica.split('/').at(-1)}`,
    ]),
  );
  const fonteId = s.chamadas('consultar').at(-1).args.consulta.fichas[1].id;
  assert.deepEqual(s.chamadas('consultar').at(-1).args.consulta.fichas, [
    { tipo: 'artista', nome: 'Aurora', negar: false },
    { tipo: 'fonte', id: fonteId, negar: false },
    { tipo: 'texto', busca: 'bri', negar: false },
  ]);
  assert.equal(await p.locator('aside.lateral').getByTitle(musica, { exact: true }).getAttribute('aria-pressed'), 'true');
  await s.foto('biblioteca-fichas');

  // A chip's own button removes it; with chips, a text and nothing matching, the table says so.
  await busca.fill('zzz');
  await ate(async () =>
    assert.equal(await texto(p.locator('.tabela .nada')), 'Nenhuma faixa corresponde a busca e aos filtros.'),
  );
  await p.getByRole('button', { name: 'Remover ficha' }).first().click();
  await ate(async () => assert.deepEqual(await textos(p.locator('.fichas .ficha > span')), [`fonte: ${musica.split('/').at(-1)}`]));

  // "Limpar escopo" empties the chips and the search box.
  await p.getByRole('button', { name: 'Limpar escopo' }).click();
  await ate(async () => assert.equal(await tituloPainel(p), '4 faixas'));
  assert.equal(await busca.inputValue(), '');
  assert.equal(await p.locator('.fichas').count(), 0);
  assert.deepEqual(s.chamadas('consultar').at(-1).args.consulta.fichas, []);
});

// An empty table says why: nothing registered, or nothing the search and the chips let through.
for (const { largura, altura } of [
  { largura: 1280, altura: 800 },
  { largura: 900, altura: 700 },
]) {
  test(`a tabela vazia diz por que, a ${largura}x${altura}`, async (t) => {
    const s = await abrir(t, { largura, altura });
    const p = s.pagina;
    const nada = p.locator('.tabela .nada');
    const busca = p.getByRole('searchbox', { name: 'Buscar' });
    const cadastre = 'Nenhuma faixa. Cadastre uma pasta na barra lateral.';

    // An empty library, with or without a search text.
    await irParaBiblioteca(p);
    await ate(async () => assert.equal(await texto(nada), cadastre));
    await busca.fill('zzz');
    await ate(async () => assert.equal(await tituloPainel(p), '0 faixas'));
    assert.equal(await texto(nada), cadastre);
    await s.foto(`vazio-${largura}x${altura}-sem-faixas`);

    // Four tracks registered: each way of matching none has its own words.
    await s.fonteDireta(s.biblioteca());
    await irParaBiblioteca(p);
    await ate(async () => assert.equal(await tituloPainel(p), '4 faixas'));
    await busca.fill('zzz');
    await ate(async () => assert.equal(await texto(nada), 'Nenhuma faixa corresponde a busca.'));
    await s.foto(`vazio-${largura}x${altura}-busca`);
    // "tem rotulo de versao" and "Aurora": no track of Aurora has a version label.
    await p.locator('aside.lateral').getByTitle('tem rotulo de versao', { exact: true }).click();
    await ate(async () => assert.equal(await texto(nada), 'Nenhuma faixa corresponde a busca e aos filtros.'));
    await s.foto(`vazio-${largura}x${altura}-busca-e-fichas`);
    await busca.fill('');
    await ate(async () => assert.deepEqual(await titulos(p), ['Crepusculo']));
    await p.locator('.nav-principal').getByRole('button', { name: 'Inicio' }).click();
    await p.locator('.cartao-grupo', { hasText: 'Aurora' }).first().click();
    await ate(async () => assert.equal(await texto(nada), 'Nada dentro deste escopo. Tire uma ficha para abrir.'));
    assert.equal(await tituloPainel(p), '0 faixas');
    await s.foto(`vazio-${largura}x${altura}-fichas`);
  });
}

test('ordenar por titulo, para cima e para baixo', async (t) => {
  const s = await abrir(t);
  const p = s.pagina;
  await s.adicionarFonte(
    s.biblioteca([
      { caminho: 'a/3.wav', titulo: 'Cedro', artista: 'X', album: 'Y', segundos: 3 },
      { caminho: 'a/1.wav', titulo: 'alecrim', artista: 'X', album: 'Y', segundos: 5 },
      { caminho: 'a/2.wav', titulo: 'Bambu', artista: 'X', album: 'Y', segundos: 2 },
    ]),
  );
  await irParaBiblioteca(p);
  await ate(async () => assert.deepEqual(await titulos(p), ['alecrim', 'Bambu', 'Cedro']));
  const cabeca = p.locator('.tabela .linha.cabeca');
  assert.equal(await texto(cabeca.getByRole('button', { name: /^Titulo/ })), 'Titulo');

  s.esquecerChamadas();
  await cabeca.getByRole('button', { name: /^Titulo/ }).click();
  await ate(async () => assert.equal(await texto(cabeca.getByRole('button', { name: /^Titulo/ })), 'Titulo ↑'));
  await ate(async () => assert.deepEqual(await titulos(p), ['alecrim', 'Bambu', 'Cedro']));
  await cabeca.getByRole('button', { name: /^Titulo/ }).click();
  await ate(async () => assert.equal(await texto(cabeca.getByRole('button', { name: /^Titulo/ })), 'Titulo ↓'));
  await ate(async () => assert.deepEqual(await titulos(p), ['Cedro', 'Bambu', 'alecrim']));
  assert.deepEqual(
    s.chamadas('consultar').map((c) => [c.args.consulta.ordem, c.args.consulta.decrescente]),
    [
      ['titulo', false],
      ['titulo', true],
    ],
  );

  // Another column starts ascending and takes the arrow from the title.
  await cabeca.getByRole('button', { name: /^Tempo/ }).click();
  await ate(async () => assert.deepEqual(await titulos(p), ['Bambu', 'Cedro', 'alecrim']));
  assert.equal(await texto(cabeca.getByRole('button', { name: /^Tempo/ })), 'Tempo ↑');
  assert.equal(await texto(cabeca.getByRole('button', { name: /^Titulo/ })), 'Titulo');
  await s.foto('biblioteca-ordenada');
});

test('um titulo com marcacao aparece como texto e nao roda nada', async (t) => {
  const s = await abrir(t);
  const p = s.pagina;
  const perigoso = '<img src=x onerror=alert(1)>';
  await s.adicionarFonte(
    s.biblioteca([
      { caminho: 'x/faixa.wav', titulo: perigoso, artista: '<b>negrito</b>', album: '<script>alert(2)</script>' },
    ]),
  );
  // The home view (hero and never-played list), the library table and the player bar.
  await ate(async () => assert.equal(await texto(p.locator('.heroi-titulo')), perigoso));
  assert.equal(await texto(p.locator('.heroi-sub')), '<b>negrito</b>/<script>alert(2)</script>');
  await irParaBiblioteca(p);
  await ate(async () => assert.deepEqual(await titulos(p), [perigoso]));
  await p.locator('.tabela .linha.clicavel').first().dblclick();
  await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), perigoso));
  await p.locator('.nav-principal').getByRole('button', { name: 'Inicio' }).click();
  await ate(async () => assert.equal(await texto(p.locator('.cartao-grupo .cartao-nome').first()), '<b>negrito</b>'));

  // Nothing of it became markup, and nothing ran.
  assert.equal(await p.locator('main img, footer img, aside img').count(), 0);
  assert.equal(await p.locator('.rolagem b:has-text("negrito")').count(), 0);
  assert.equal(await p.locator('body script').count(), 0);
  await new Promise((ok) => setTimeout(ok, 300));
  assert.deepEqual(s.alertas, []);
  assert.deepEqual(s.errosPagina, []);
  await s.foto('biblioteca-titulo-marcacao');
});
