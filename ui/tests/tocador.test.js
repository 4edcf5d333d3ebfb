// The player bar over the real engine: playing a row, Space, next and previous, mute.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { abrirNavegador, ate, texto, textos, Sessao, wav } from './apoio.js';

let navegador;
before(async () => {
  navegador = await abrirNavegador();
});
after(async () => {
  await navegador?.close();
});

const segundos = (t) => {
  const [m, s] = t.split(':').map(Number);
  return m * 60 + s;
};

// A session with the standard library scanned and the library view open.
async function abrirComBiblioteca(t, janela) {
  const s = await Sessao.abrir(navegador, janela);
  t.after(() => s.fechar());
  await s.adicionarFonte(s.biblioteca());
  await s.pagina.locator('.nav-principal').getByRole('button', { name: 'Biblioteca' }).click();
  await ate(async () => assert.equal(await s.pagina.locator('.tabela .linha.clicavel').count(), 4));
  return s;
}

const botaoTocar = (p) => p.getByTestId('tocar-pausar');
const rotuloTocar = (p) => botaoTocar(p).getAttribute('aria-label');

test('duplo clique toca a linha: marcada, "Pausar" e a posicao andando', async (t) => {
  const s = await abrirComBiblioteca(t);
  const p = s.pagina;
  const linhas = p.locator('.tabela .linha.clicavel');

  // A single click does nothing.
  s.esquecerChamadas();
  await linhas.nth(1).click();
  await s.ocioso();
  assert.equal(s.chamadas('tocar').length, 0);

  // A double click on the title plays the row and selects none of its text.
  await linhas.nth(1).locator('.faixa-titulo').dblclick();
  await ate(async () => assert.equal(await rotuloTocar(p), 'Pausar'));
  assert.equal(await p.evaluate(() => getSelection().toString()), '');
  const [chamada] = s.chamadas('tocar');
  const ids = await linhas.evaluateAll((ls) => ls.map((l) => Number(l.dataset.faixaId)));
  assert.deepEqual(chamada.args, { faixaId: ids[1], fila: ids });

  await ate(async () => assert.match((await linhas.nth(1).getAttribute('class')) ?? '', /\btocando\b/));
  assert.equal(await p.locator('.tabela .linha.tocando').count(), 1);
  assert.equal(await linhas.nth(1).getByRole('img', { name: 'tocando' }).count(), 1);
  assert.equal(await texto(p.getByTestId('agora-titulo')), 'Brisa');
  assert.equal(await texto(p.getByTestId('agora-sub')), 'Aurora');
  // The title in the bar stays selectable.
  await p.getByTestId('agora-titulo').click({ clickCount: 3 });
  assert.equal((await p.evaluate(() => getSelection().toString())).trim(), 'Brisa');
  assert.equal(await texto(p.getByTestId('fila')), 'fila 2/4');
  await ate(async () => assert.equal(await texto(p.getByTestId('tempo-duracao')), '0:08'));
  assert.equal(await p.getByRole('slider', { name: 'Posicao na faixa' }).isDisabled(), false);

  // The position advances on its own between the engine's reports.
  const antes = segundos(await texto(p.getByTestId('tempo-posicao')));
  await ate(async () => assert.ok(segundos(await texto(p.getByTestId('tempo-posicao'))) >= antes + 2), 6000);
  assert.ok((await p.locator('.onda .barra.passou').count()) > 1);
  await s.foto('tocador-tocando');

  // Paused, the row keeps its look and shows its number instead of the bars.
  await botaoTocar(p).click();
  await ate(async () => assert.equal(await rotuloTocar(p), 'Tocar'));
  assert.match((await linhas.nth(1).getAttribute('class')) ?? '', /\btocando\b/);
  assert.equal(await texto(linhas.nth(1).locator('.col-num')), '2');
  const parado = await texto(p.getByTestId('tempo-posicao'));
  await new Promise((ok) => setTimeout(ok, 1200));
  assert.equal(await texto(p.getByTestId('tempo-posicao')), parado);

  // The row's own play button plays without a double click; Enter on a focused row too.
  await linhas.nth(2).getByRole('button', { name: 'Tocar' }).click();
  await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Crepusculo'));
  await linhas.nth(0).focus();
  await p.keyboard.press('Enter');
  await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Amanhecer'));
  assert.equal(s.chamadas('tocar').length, 3);
});

test('Espaco alterna so sem controle em foco, e uma vez por toque', async (t) => {
  const s = await abrirComBiblioteca(t);
  const p = s.pagina;
  const linhas = p.locator('.tabela .linha.clicavel');
  await linhas.first().dblclick();
  await ate(async () => assert.equal(await rotuloTocar(p), 'Pausar'));

  // Nothing focused: a press toggles; a held key toggles once, however often it repeats.
  s.esquecerChamadas();
  await p.locator('.titulo-vista').click();
  await p.keyboard.press('Space');
  await ate(async () => assert.equal(await rotuloTocar(p), 'Tocar'));
  for (let i = 0; i < 5; i++) await p.keyboard.down('Space');
  await p.keyboard.up('Space');
  await ate(async () => assert.equal(await rotuloTocar(p), 'Pausar'));
  // A focused row is no control of its own for Space.
  await linhas.nth(1).focus();
  await p.keyboard.press('Space');
  await ate(async () => assert.equal(await rotuloTocar(p), 'Tocar'));
  await s.ocioso();
  await new Promise((ok) => setTimeout(ok, 300));
  assert.equal(s.chamadas('alternar').length, 3);

  // A focused button, range or text field takes Space for itself.
  const barra = p.locator('footer.tocador');
  const casos = [
    {
      nome: 'o botao de dobrar uma secao',
      alvo: p.getByTestId('secao-pastas').getByRole('button', { name: 'Dobrar pastas' }),
      efeito: async (alvo) => assert.equal(await alvo.getAttribute('aria-expanded'), 'true'),
    },
    {
      nome: 'o botao Aleatorio',
      alvo: barra.getByRole('button', { name: 'Aleatorio' }),
      efeito: async () => assert.deepEqual(s.chamadas('aleatorio').map((c) => c.args), [{ ligado: true }]),
    },
    {
      nome: 'o botao Tocar de uma linha',
      alvo: linhas.nth(2).getByRole('button', { name: 'Tocar' }),
      efeito: async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Crepusculo'),
    },
    {
      nome: 'o volume',
      alvo: barra.getByRole('slider', { name: 'Volume' }),
      efeito: async (alvo) => assert.equal(await alvo.inputValue(), '0.8'),
    },
    {
      nome: 'a caixa de busca',
      alvo: p.getByRole('searchbox', { name: 'Buscar' }),
      preparar: async (alvo) => alvo.pressSequentially('br'),
      efeito: async (alvo) => assert.equal(await alvo.inputValue(), 'br '),
    },
  ];
  for (const { nome, alvo, preparar, efeito } of casos) {
    await alvo.focus();
    if (preparar) await preparar(alvo);
    s.esquecerChamadas();
    await p.keyboard.press('Space');
    await ate(() => efeito(alvo));
    await s.ocioso();
    assert.equal(s.chamadas('alternar').length, 0, nome);
  }
});

// A button clicked with the mouse keeps the focus; Space after the click toggles playback all
// the same. A button the keyboard brought the focus to takes Space for itself.
for (const janela of [
  { largura: 1280, altura: 800 },
  { largura: 900, altura: 700 },
]) {
  test(`Espaco depois de um clique pausa, e o botao alcancado por Tab age, a ${janela.largura}x${janela.altura}`, async (t) => {
    const s = await abrirComBiblioteca(t, janela);
    const p = s.pagina;
    const barra = p.locator('footer.tocador');
    const linhas = p.locator('.tabela .linha.clicavel');
    const posicao = async () => (await s.invocar('estado_player')).posicao;
    const emFoco = (l) => l.evaluate((e) => e === document.activeElement);

    // The row's play button by the mouse, then Space: paused where it was, not restarted.
    await linhas.nth(1).getByRole('button', { name: 'Tocar' }).click();
    await ate(async () => assert.equal(await rotuloTocar(p), 'Pausar'));
    assert.equal(await emFoco(linhas.nth(1).getByRole('button', { name: 'Tocar' })), true);
    await ate(async () => assert.ok((await posicao()) > 1.2));
    s.esquecerChamadas();
    await p.keyboard.press('Space');
    await ate(async () => assert.equal(await rotuloTocar(p), 'Tocar'));
    await s.ocioso();
    assert.equal(s.chamadas('alternar').length, 1);
    assert.equal(s.chamadas('tocar').length, 0);
    const pausada = await posicao();
    assert.ok(pausada > 1.2, `pausada em ${pausada}`);
    assert.equal((await s.invocar('estado_player')).tocando, false);
    await s.foto(`espaco-${janela.largura}x${janela.altura}-pausa-apos-clique`);
    await p.keyboard.press('Space');
    await ate(async () => assert.equal(await rotuloTocar(p), 'Pausar'));
    assert.equal(s.chamadas('tocar').length, 0);
    assert.ok((await posicao()) >= pausada - 0.05);

    // Other buttons of the bar and of the sidebar, clicked: Space toggles and presses nothing.
    for (const { nome, botao, comando } of [
      { nome: 'Proxima', botao: barra.getByRole('button', { name: 'Proxima' }), comando: 'proximo' },
      { nome: 'Aleatorio', botao: barra.getByRole('button', { name: 'Aleatorio' }), comando: 'aleatorio' },
      {
        nome: 'Biblioteca',
        botao: p.locator('.nav-principal').getByRole('button', { name: 'Biblioteca' }),
        comando: null,
      },
    ]) {
      s.esquecerChamadas();
      await botao.click();
      await s.ocioso();
      if (comando !== null) assert.equal(s.chamadas(comando).length, 1, nome);
      const tocando = (await s.invocar('estado_player')).tocando;
      await p.keyboard.press('Space');
      await ate(async () => assert.equal((await s.invocar('estado_player')).tocando, !tocando, nome));
      await s.ocioso();
      assert.equal(s.chamadas('alternar').length, 1, nome);
      if (comando !== null) assert.equal(s.chamadas(comando).length, 1, nome);
    }
    await s.invocar('aleatorio', { ligado: false });

    // Reached by Tab, a button takes Space: from a clicked row to its play button, which plays
    // that row; from the clicked play button to "Proxima", which skips.
    await linhas.nth(0).locator('.faixa-titulo').click();
    await p.keyboard.press('Tab');
    assert.equal(await emFoco(linhas.nth(0).getByRole('button', { name: 'Tocar' })), true);
    s.esquecerChamadas();
    await p.keyboard.press('Space');
    await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Amanhecer'));
    await s.ocioso();
    assert.equal(s.chamadas('tocar').length, 1);
    assert.equal(s.chamadas('alternar').length, 0);
    await ate(async () => assert.equal(await rotuloTocar(p), 'Pausar'));

    await botaoTocar(p).click();
    await ate(async () => assert.equal(await rotuloTocar(p), 'Tocar'));
    await p.keyboard.press('Tab');
    assert.equal(await emFoco(barra.getByRole('button', { name: 'Proxima' })), true);
    s.esquecerChamadas();
    await p.keyboard.press('Space');
    await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Brisa'));
    await s.ocioso();
    assert.equal(s.chamadas('proximo').length, 1);
    assert.equal(s.chamadas('alternar').length, 0);

    // The keyboard-focused button clicked with the mouse gives Space back to playback.
    s.esquecerChamadas();
    await barra.getByRole('button', { name: 'Anterior' }).focus();
    await barra.getByRole('button', { name: 'Anterior' }).click();
    await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Amanhecer'));
    await s.ocioso();
    const antes = (await s.invocar('estado_player')).tocando;
    await p.keyboard.press('Space');
    await ate(async () => assert.equal((await s.invocar('estado_player')).tocando, !antes));
    await s.ocioso();
    assert.equal(s.chamadas('anterior').length, 1);
    assert.equal(s.chamadas('alternar').length, 1);
  });
}

test('o foco do teclado se ve na busca e na linha do tempo', async (t) => {
  const s = await abrirComBiblioteca(t);
  const p = s.pagina;
  await p.locator('.tabela .linha.clicavel').first().dblclick();
  await ate(async () => assert.equal(await rotuloTocar(p), 'Pausar'));
  const anel = (l) =>
    l.evaluate((e) => {
      const c = getComputedStyle(e);
      return `${c.outlineStyle} ${c.outlineWidth} ${c.outlineColor} offset ${c.outlineOffset}`;
    });
  const focado = 'solid 2px rgb(255, 88, 63) offset 3px';

  // Each is reached with Tab from the text before it; the ring is drawn around the field's
  // frame and around the wave under the invisible seek control.
  for (const { nome, partida, alvo, moldura } of [
    {
      nome: 'busca',
      partida: p.locator('.titulo-vista'),
      alvo: p.getByRole('searchbox', { name: 'Buscar' }),
      moldura: p.locator('.topo .busca'),
    },
    {
      nome: 'linha-tempo',
      partida: p.getByTestId('tempo-posicao'),
      alvo: p.getByRole('slider', { name: 'Posicao na faixa' }),
      moldura: p.locator('.linha-tempo .onda'),
    },
  ]) {
    assert.notEqual(await anel(moldura), focado, nome);
    await partida.click();
    await p.keyboard.press('Tab');
    assert.equal(await alvo.evaluate((e) => e === document.activeElement), true, nome);
    await ate(async () => assert.equal(await anel(moldura), focado, nome));
    await s.foto(`foco-${nome}`);
  }
});

test('proxima e anterior', async (t) => {
  const s = await abrirComBiblioteca(t);
  const p = s.pagina;
  const barra = p.locator('footer.tocador');
  await p.locator('.tabela .linha.clicavel').first().dblclick();
  await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Amanhecer'));
  assert.equal(await texto(p.getByTestId('fila')), 'fila 1/4');

  await barra.getByRole('button', { name: 'Proxima' }).click();
  await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Brisa'));
  assert.equal(await texto(p.getByTestId('fila')), 'fila 2/4');
  await ate(async () =>
    assert.match((await p.locator('.tabela .linha.clicavel').nth(1).getAttribute('class')) ?? '', /\btocando\b/),
  );
  await barra.getByRole('button', { name: 'Proxima' }).click();
  await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Crepusculo'));
  assert.equal(await texto(p.getByTestId('agora-sub')), 'Cobalto · slowed');

  // Within its first seconds, previous goes back to the entry before.
  await barra.getByRole('button', { name: 'Anterior' }).click();
  await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Brisa'));
  assert.equal(await texto(p.getByTestId('fila')), 'fila 2/4');
  assert.equal(await rotuloTocar(p), 'Pausar');

  // Stop leaves no current track but keeps the queue: next stays enabled.
  await barra.getByRole('button', { name: 'Parar' }).click();
  await ate(async () => assert.equal(await texto(p.getByTestId('agora-titulo')), 'Nada tocando'));
  assert.equal(await botaoTocar(p).isDisabled(), true);
  assert.equal(await barra.getByRole('button', { name: 'Proxima' }).isDisabled(), false);
  assert.equal(await p.locator('.tabela .linha.tocando').count(), 0);
});

test('mudo e volta do mudo restauram o volume', async (t) => {
  const s = await abrirComBiblioteca(t);
  const p = s.pagina;
  const barra = p.locator('footer.tocador');
  const volume = barra.getByRole('slider', { name: 'Volume' });
  const volumesEnviados = () => s.chamadas('volume').map((c) => c.args.valor);
  assert.equal(await volume.inputValue(), '0.8');

  await volume.fill('0.6');
  await ate(async () => assert.equal(await volume.inputValue(), '0.6'));
  assert.equal(volumesEnviados().at(-1), 0.6);
  assert.equal(typeof volumesEnviados().at(-1), 'number');

  s.esquecerChamadas();
  await barra.getByRole('button', { name: 'Mudo', exact: true }).click();
  await ate(async () => assert.equal(await volume.inputValue(), '0'));
  assert.equal(await barra.getByRole('button', { name: 'Tirar do mudo' }).count(), 1);
  await barra.getByRole('button', { name: 'Tirar do mudo' }).click();
  await ate(async () => assert.equal(await volume.inputValue(), '0.6'));
  assert.deepEqual(volumesEnviados(), [0, 0.6]);
  assert.equal(await barra.getByRole('button', { name: 'Mudo', exact: true }).count(), 1);

  // Dragged to nothing, the mute button brings back the volume of the last mute.
  s.esquecerChamadas();
  await volume.fill('0');
  await ate(async () => assert.equal(await barra.getByRole('button', { name: 'Tirar do mudo' }).count(), 1));
  await barra.getByRole('button', { name: 'Tirar do mudo' }).click();
  await ate(async () => assert.equal(await volume.inputValue(), '0.6'));
  assert.deepEqual(volumesEnviados(), [0, 0.6]);

  // The back-end holds what the page shows.
  assert.equal((await s.invocar('estado_player')).volume, 0.6);
});

test('uma faixa que o motor nao abre para o tocador e mostra o erro no aviso', async (t) => {
  const s = await Sessao.abrir(navegador);
  t.after(() => s.fechar());
  const pasta = s.biblioteca([
    { caminho: 'boa.wav', titulo: 'Boa', freq: 440 },
    { caminho: 'quebrada.wav', titulo: 'Quebrada', freq: 660 },
  ]);
  await s.adicionarFonte(pasta);
  // Damaged after the scan: the index still holds it, the engine cannot read it.
  writeFileSync(join(pasta, 'quebrada.wav'), Buffer.alloc(4096, 0x5a));
  const p = s.pagina;
  await p.locator('.nav-principal').getByRole('button', { name: 'Biblioteca' }).click();
  const linhas = p.locator('.tabela .linha.clicavel');
  await ate(async () => assert.equal(await linhas.count(), 2));
  const aviso = p.getByTestId('aviso-erro');
  if ((await aviso.count()) > 0) await aviso.getByRole('button', { name: 'Fechar' }).click();

  await linhas.filter({ hasText: 'Quebrada' }).dblclick();
  await ate(async () =>
    assert.match(await texto(aviso.locator('.aviso-texto')), /^formato nao reconhecido ou arquivo corrompido: \S/),
  );
  // It stays shown, stopped: nothing plays and nothing pretends to.
  assert.equal(await texto(p.getByTestId('agora-titulo')), 'Quebrada');
  await ate(async () => assert.equal(await rotuloTocar(p), 'Tocar'));
  const estado = await s.invocar('estado_player');
  assert.equal(estado.tocando, false);
  await s.foto('tocador-faixa-quebrada');

  // The next track plays as usual.
  await aviso.getByRole('button', { name: 'Fechar' }).click();
  await linhas.filter({ hasText: 'Boa' }).dblclick();
  await ate(async () => assert.equal(await rotuloTocar(p), 'Pausar'));
  assert.equal(await aviso.count(), 0);
});

test('um arquivo ADTS tocado mostra sua duracao e a linha do tempo busca', async (t) => {
  const s = await Sessao.abrir(navegador);
  t.after(() => s.fechar());
  // AAC in ADTS carries no length of its own: only the index knows it, from the scan.
  const origem = join(s.temporaria('vellamor-origem-'), 'tom.wav');
  writeFileSync(origem, wav({ segundos: 8, freq: 440 }));
  const pasta = s.temporaria('vellamor-musica-');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', origem, '-c:a', 'aac', '-f', 'adts', join(pasta, 'Tom.aac')]);
  await s.adicionarFonte(pasta);
  const p = s.pagina;
  await p.locator('.nav-principal').getByRole('button', { name: 'Biblioteca' }).click();
  const linhas = p.locator('.tabela .linha.clicavel');
  await ate(async () => assert.equal(await linhas.count(), 1));

  await linhas.first().dblclick();
  await ate(async () => assert.equal(await rotuloTocar(p), 'Pausar'));
  // Past the engine's answer to the load, the length still stands.
  await ate(async () => assert.ok(segundos(await texto(p.getByTestId('tempo-posicao'))) >= 1), 6000);
  assert.equal(await texto(p.getByTestId('tempo-duracao')), '0:08');
  const linhaDoTempo = p.getByRole('slider', { name: 'Posicao na faixa' });
  assert.equal(await linhaDoTempo.isDisabled(), false);
  assert.equal(Number(await linhaDoTempo.getAttribute('max')), (await s.invocar('estado_player')).duracao);

  s.esquecerChamadas();
  await linhaDoTempo.fill('6');
  await ate(async () => assert.equal(s.chamadas('posicionar').at(-1)?.args.segundos, 6));
  await ate(async () => assert.ok(segundos(await texto(p.getByTestId('tempo-posicao'))) >= 6));
});
