// The playlists view: a playlist created (a blank name sends nothing), filled from the library,
// renamed, opened, played, a track removed, deleted.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { abrirNavegador, ate, texto, textos, Sessao } from './apoio.js';

let navegador;
before(async () => {
  navegador = await abrirNavegador();
});
after(async () => {
  await navegador?.close();
});

const titulos = async (p) => textos(p.locator('.tabela .linha.clicavel .faixa-titulo'));
const tituloPainel = async (p) => texto(p.locator('.painel .painel-titulo').first());

test('uma playlist do comeco ao fim', async (t) => {
  const s = await Sessao.abrir(navegador);
  t.after(() => s.fechar());
  const p = s.pagina;
  await s.adicionarFonte(s.biblioteca());
  const nav = p.locator('.nav-principal');
  const acoes = p.locator('.painel .painel-acoes').first();

  await nav.getByRole('button', { name: 'Playlists' }).click();
  await ate(async () => assert.equal(await tituloPainel(p), '0 playlists'));
  assert.equal(
    await texto(p.locator('.painel .nada')),
    'Nenhuma playlist ainda. Crie uma e depois junte faixas pela Biblioteca.',
  );

  // A blank name sends nothing and leaves the form open.
  await acoes.getByRole('button', { name: 'Nova playlist' }).click();
  const form = p.getByTestId('form-criar');
  const nome = form.getByRole('textbox', { name: 'Nome da playlist' });
  s.esquecerChamadas();
  await form.getByRole('button', { name: 'Criar' }).click();
  await nome.fill('   ');
  await nome.press('Enter');
  await s.ocioso();
  assert.equal(s.chamadas('criar_playlist').length, 0);
  assert.equal(await form.isVisible(), true);

  // Escape closes the form; the name typed stays for the next opening.
  await nome.fill('Estudo');
  await nome.press('Escape');
  assert.equal(await p.getByTestId('form-criar').count(), 0);
  await acoes.getByRole('button', { name: 'Nova playlist' }).click();
  assert.equal(await nome.inputValue(), 'Estudo');

  // Created once, and opened.
  await nome.press('Enter');
  await ate(async () => assert.equal(await tituloPainel(p), 'Estudo'));
  assert.deepEqual(s.chamadas('criar_playlist').map((c) => c.args), [{ nome: 'Estudo' }]);
  assert.equal(await p.getByTestId('form-criar').count(), 0);
  assert.equal(await acoes.getByRole('button', { name: 'Tocar lista' }).isDisabled(), true);
  for (const b of ['Renomear', 'Apagar', 'Todas']) assert.equal(await acoes.getByRole('button', { name: b }).count(), 1, b);
  assert.equal(
    await texto(p.locator('.tabela .nada')),
    "Lista vazia. Va a Biblioteca, monte um escopo e use 'Somar a uma playlist'.",
  );
  await ate(async () => assert.equal(await texto(p.getByTestId('secao-playlists').locator('.nav-item .texto')), 'Estudo'));
  assert.equal(await texto(p.getByTestId('secao-playlists').locator('.nav-item b')), '0');

  // Filled from the library: the rows shown, in their order.
  await nav.getByRole('button', { name: 'Biblioteca' }).click();
  await ate(async () => assert.equal(await p.locator('.tabela .linha.clicavel').count(), 4));
  const ids = await p.locator('.tabela .linha.clicavel').evaluateAll((ls) => ls.map((l) => Number(l.dataset.faixaId)));
  const somar = p.getByRole('button', { name: 'Somar a uma playlist' });
  await somar.click();
  await p.getByRole('menu').getByRole('menuitem', { name: /Estudo/ }).click();
  assert.equal(await p.getByRole('menu').count(), 0);
  await ate(async () => assert.equal(await texto(p.getByTestId('secao-playlists').locator('.nav-item b')), '4'));
  const [somada] = s.chamadas('adicionar_a_playlist');
  assert.deepEqual(somada.args.faixas, ids);

  // Opened from the sidebar: the four tracks in playlist order.
  await p.getByTestId('secao-playlists').getByRole('button', { name: 'Estudo' }).click();
  await ate(async () => assert.deepEqual(await titulos(p), ['Amanhecer', 'Brisa', 'Crepusculo', 'solta']));
  assert.equal(await texto(p.locator('.titulo-vista')), 'Playlists suas listas');
  assert.equal(await p.locator('.tabela .linha.clicavel').first().getByRole('button', { name: 'Tirar da playlist' }).count(), 1);

  // Renamed; a blank rename sends nothing and closes the form.
  await acoes.getByRole('button', { name: 'Renomear' }).click();
  const campo = p.getByTestId('form-renomear').getByRole('textbox');
  assert.equal(await campo.inputValue(), 'Estudo');
  await campo.fill('Foco');
  await campo.press('Enter');
  await ate(async () => assert.equal(await tituloPainel(p), 'Foco'));
  assert.deepEqual(s.chamadas('renomear_playlist').map((c) => c.args.nome), ['Foco']);
  assert.equal(await p.getByTestId('form-renomear').count(), 0);
  await acoes.getByRole('button', { name: 'Renomear' }).click();
  await campo.fill('  ');
  await p.getByTestId('form-renomear').getByRole('button', { name: 'Salvar' }).click();
  await ate(async () => assert.equal(await p.getByTestId('form-renomear').count(), 0));
  assert.equal(s.chamadas('renomear_playlist').length, 1);
  assert.equal(await tituloPainel(p), 'Foco');

  // Played: the first track with the whole list as the queue; a double click on a row plays
  // that row with the same queue.
  s.esquecerChamadas();
  await acoes.getByRole('button', { name: 'Tocar lista' }).click();
  await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Amanhecer'));
  assert.deepEqual(s.chamadas('tocar')[0].args, { faixaId: ids[0], fila: ids });
  await p.locator('.tabela .linha.clicavel').nth(2).dblclick();
  await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Crepusculo'));
  assert.deepEqual(s.chamadas('tocar')[1].args, { faixaId: ids[2], fila: ids });
  await ate(async () => assert.equal(await texto(p.getByTestId('fila')), 'fila 3/4'));
  await s.foto('playlists-aberta-tocando');

  // A track removed through its row's button, which does not also play the row.
  s.esquecerChamadas();
  await p.locator('.tabela .linha.clicavel').nth(1).getByRole('button', { name: 'Tirar da playlist' }).click();
  await ate(async () => assert.deepEqual(await titulos(p), ['Amanhecer', 'Crepusculo', 'solta']));
  assert.deepEqual(s.chamadas('remover_da_playlist').map((c) => c.args), [{ id: somada.args.id, faixaId: ids[1] }]);
  assert.equal(s.chamadas('tocar').length, 0);

  // All playlists: one card.
  await acoes.getByRole('button', { name: 'Todas' }).click();
  await ate(async () => assert.equal(await tituloPainel(p), '1 playlist'));
  const cartao = p.locator('.cartao-lista');
  assert.equal(await cartao.count(), 1);
  assert.deepEqual(
    await textos(cartao.locator(':scope > span')),
    ['3 faixas', 'Foco', 'Abrir lista'],
  );

  // Opened from its card and deleted at once.
  await cartao.click();
  await ate(async () => assert.equal(await tituloPainel(p), 'Foco'));
  await acoes.getByRole('button', { name: 'Apagar' }).click();
  await ate(async () => assert.equal(await tituloPainel(p), '0 playlists'));
  assert.equal(
    await texto(p.locator('.painel .nada')),
    'Nenhuma playlist ainda. Crie uma e depois junte faixas pela Biblioteca.',
  );
  await ate(async () => assert.equal(await p.getByTestId('secao-playlists').count(), 0));
  assert.deepEqual(await s.invocar('playlists'), []);
  await s.foto('playlists-apagada');
});
