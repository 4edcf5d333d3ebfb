// The first start on an empty index, and the home view's hero for an empty library, for a
// library with nothing playing and while a track plays.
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

async function abrir(t, opcoes) {
  const s = await Sessao.abrir(navegador, opcoes);
  t.after(() => s.fechar());
  return s;
}


test('o primeiro inicio, com o indice vazio', async (t) => {
  const s = await abrir(t);
  const p = s.pagina;
  const lateral = p.locator('aside.lateral');
  await ate(async () => assert.equal(await texto(p.locator('.heroi-titulo')), 'Aponte uma pasta'));
  await s.ocioso();

  // The sidebar: the text for no source, no scan item, no playlists and no folders section;
  // the library item carries no count.
  await ate(async () =>
    assert.equal(
      await texto(lateral.locator('.sem-fonte')),
      'Aponte uma pasta. O Vellamor nunca enxerga audio fora das fontes que voce cadastrou.',
    ),
  );
  assert.equal(await lateral.getByTitle('Varrer de novo').count(), 0);
  assert.equal(await p.getByTestId('secao-playlists').count(), 0);
  assert.equal(await p.getByTestId('secao-pastas').count(), 0);
  assert.equal(await lateral.locator('.nav-item[title="Biblioteca"] b').count(), 0);
  assert.equal(await p.locator('.topo').getByRole('button', { name: 'Varrer de novo' }).isDisabled(), true);

  // The hero and the home lists.
  assert.equal(await texto(p.locator('.sobrancelha-destaque')), 'Seu cofre');
  assert.match(await texto(p.locator('.sobrancelha')), /0 faixas · 0 fontes$/);
  assert.equal(
    await texto(p.locator('.heroi-sub')),
    'Nada sai da sua pasta. O Vellamor nunca enxerga audio de fora das fontes que voce cadastrou.',
  );
  assert.equal(await texto(p.getByTestId('heroi-escolher')), 'Escolher pasta');
  assert.equal(await p.getByTestId('heroi-tocar').count(), 0);
  assert.equal(await p.locator('.cartao-resumo').count(), 0);
  assert.equal(await texto(p.locator('.disco-selo')), 'V');
  assert.equal(
    await texto(p.getByTestId('secao-recentes').locator('.nada')),
    'Nenhuma faixa ainda. Cadastre uma pasta na barra lateral.',
  );
  assert.equal(await p.getByTestId('secao-nunca').count(), 0);

  // The idle player bar.
  assert.equal(await texto(p.getByTestId('agora-titulo')), 'Nada tocando');
  assert.equal(await texto(p.getByTestId('agora-sub')), 'escolha uma faixa na biblioteca');
  const barra = p.locator('footer.tocador');
  for (const nome of ['Anterior', 'Tocar', 'Parar', 'Proxima'])
    assert.equal(await barra.getByRole('button', { name: nome, exact: true }).isDisabled(), true, nome);
  assert.equal(await texto(p.getByTestId('tempo-posicao')), '0:00');
  assert.equal(await texto(p.getByTestId('tempo-duracao')), '0:00');
  assert.equal(await p.getByRole('slider', { name: 'Posicao na faixa' }).isDisabled(), true);
  assert.equal(await p.locator('.onda .barra').count(), 56);
  assert.equal(await p.locator('.onda .barra.passou').count(), 1);
  assert.equal(await texto(p.getByTestId('tuner-texto')), '440 Hz');

  // The start sequence: the library query first, and no folder listing without a source.
  const nomes = s.chamadas().map((c) => c.nome);
  assert.equal(nomes[0], 'consultar');
  assert.ok(!nomes.includes('pastas'));
  for (const nome of ['fontes', 'playlists', 'recentes', 'artistas', 'albuns', 'resumo', 'estado_player'])
    assert.ok(nomes.includes(nome), nome);

  // Cancelling the folder picker sends nothing.
  s.esquecerChamadas();
  await s.proximaPasta(null);
  await p.getByTestId('heroi-escolher').click();
  await s.ocioso();
  assert.deepEqual(
    s.chamadas().map((c) => c.nome),
    ['plugin:dialog|open'],
  );
  assert.deepEqual(s.chamadas()[0].args, { options: { directory: true, multiple: false } });
  assert.deepEqual(s.errosPagina, []);
  await s.foto('inicio-vazio');
});

test('o heroi de uma biblioteca vazia, de nada tocando e tocando', async (t) => {
  const s = await abrir(t);
  const p = s.pagina;

  // A source without audio files: the hero still asks for a folder.
  const vazia = s.biblioteca([]);
  await s.adicionarFonte(vazia);
  await ate(async () => assert.match(await texto(p.locator('.sobrancelha')), /0 faixas · 1 fonte$/));
  assert.equal(await texto(p.locator('.heroi-titulo')), 'Aponte uma pasta');
  assert.equal(await p.getByTestId('heroi-escolher').count(), 1);
  assert.equal(
    await texto(p.getByTestId('secao-recentes').locator('.nada')),
    'Nenhuma faixa ainda. Cadastre uma pasta na barra lateral.',
  );
  await s.foto('inicio-biblioteca-vazia');

  // A second source with four tracks and nothing played: the hero shows the first never-played
  // track, the summary cards count the library.
  await s.adicionarFonte(s.biblioteca());
  await ate(async () => assert.match(await texto(p.locator('.sobrancelha')), /4 faixas · 2 fontes$/));
  assert.equal(await texto(p.locator('.sobrancelha-destaque')), 'Seu cofre');
  assert.equal(await texto(p.locator('.heroi-titulo')), 'Amanhecer');
  assert.equal(await texto(p.locator('.heroi-sub')), 'Aurora/Alvorada');
  assert.equal(await texto(p.locator('.disco-selo')), 'A');
  assert.equal(await texto(p.getByTestId('heroi-tocar')), 'Tocar');
  const contagem = async (chave) => texto(p.getByTestId(`cartao-${chave}`).locator('.cartao-n'));
  assert.equal(await contagem('incompleta'), '1');
  assert.equal(await contagem('versao'), '1');
  assert.equal(await contagem('nunca'), '4');
  assert.equal(await contagem('afinadas'), '0');
  assert.equal(
    await texto(p.getByTestId('secao-recentes').locator('.nada')),
    'Nada tocado ainda. O que voce ouvir aparece aqui.',
  );
  assert.equal(await p.getByTestId('secao-nunca').locator('.linha.clicavel').count(), 4);
  assert.equal(await p.locator('.disco.girando').count(), 0);

  // Its play button plays that track with the never-played list as the queue.
  s.esquecerChamadas();
  await p.getByTestId('heroi-tocar').click();
  await ate(async () => assert.equal(await texto(p.locator('.sobrancelha-destaque')), 'Tocando agora'));
  const tocar = s.chamadas('tocar');
  assert.equal(tocar.length, 1);
  assert.equal(tocar[0].args.fila.length, 4);
  assert.equal(tocar[0].args.faixaId, tocar[0].args.fila[0]);
  await ate(async () => assert.equal(await texto(p.getByTestId('heroi-tocar')), 'Pausar'));
  assert.equal(await p.locator('.disco.girando').count(), 1);
  assert.equal(await texto(p.locator('.heroi-titulo')), 'Amanhecer');
  await s.foto('inicio-tocando');

  // Once the track is current the same button pauses and resumes it.
  await p.getByTestId('heroi-tocar').click();
  await ate(async () => assert.equal(await texto(p.getByTestId('heroi-tocar')), 'Tocar'));
  assert.equal(await p.locator('.disco.girando').count(), 0);
  assert.equal(await texto(p.locator('.sobrancelha-destaque')), 'Tocando agora');
  await p.getByTestId('heroi-tocar').click();
  await ate(async () => assert.equal(await texto(p.getByTestId('heroi-tocar')), 'Pausar'));
  assert.equal(s.chamadas('alternar').length, 2);
  assert.equal(s.chamadas('tocar').length, 1);
});
