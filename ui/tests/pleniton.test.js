// The sound view over the real engine: the tuning presets with their readings and the chain
// text, and speed and equaliser changes in the player bar's tuner button.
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


// A session playing the first track of the standard library, with the sound view open.
async function abrirTocando(t) {
  const s = await Sessao.abrir(navegador);
  t.after(() => s.fechar());
  await s.adicionarFonte(s.biblioteca());
  const p = s.pagina;
  await p.locator('.nav-principal').getByRole('button', { name: 'Biblioteca' }).click();
  await p.locator('.tabela .linha.clicavel').first().dblclick();
  await ate(async () => assert.equal(await p.getByTestId('tocar-pausar').getAttribute('aria-label'), 'Pausar'));
  await p.locator('.nav-principal').getByRole('button', { name: 'Pleniton' }).click();
  await p.getByTestId('cartao-afinacao').waitFor();
  return s;
}

const leitura = async (p) => await texto(p.getByTestId('leitura-afinacao'));
const cadeia = async (p) => texto(p.getByTestId('cartao-cadeia').locator('.cadeia-titulo'));
const tuner = async (p) => texto(p.getByTestId('tuner-texto'));
const presetAceso = async (p) =>
  await textos(p.getByTestId('cartao-afinacao').locator('.preset.ativo'));

test('cada preset de afinacao mostra sua leitura e a cadeia', async (t) => {
  const s = await abrirTocando(t);
  const p = s.pagina;
  const cartao = p.getByTestId('cartao-afinacao');
  assert.equal(await leitura(p), '440 Hz +0.0 cents');
  assert.equal(await cadeia(p), 'Direto, sem processamento');
  assert.equal(await texto(p.locator('.pleniton .rotulo-faixa')), 'Amanhecer');

  const casos = [
    { botao: '432', leitura: '432 Hz -31.8 cents', cadeia: 'Afinacao 432.0 Hz', tuner: '432 Hz', cents: -31.767 },
    { botao: '444', leitura: '444 Hz +15.7 cents', cadeia: 'Afinacao 444.0 Hz', tuner: '444 Hz', cents: 15.667 },
    { botao: '481,5', leitura: '481.5 Hz +156.0 cents', cadeia: 'Afinacao 481.5 Hz', tuner: '481.5 Hz', cents: 156.04 },
    { botao: '440', leitura: '440 Hz +0.0 cents', cadeia: 'Direto, sem processamento', tuner: '440 Hz', cents: 0 },
  ];
  for (const caso of casos) {
    s.esquecerChamadas();
    await cartao.locator('.preset', { hasText: caso.botao }).click();
    await ate(async () => assert.equal(await leitura(p), caso.leitura, caso.botao));
    assert.equal(await cadeia(p), caso.cadeia, caso.botao);
    assert.equal(await tuner(p), caso.tuner, caso.botao);
    assert.equal((await presetAceso(p)).length, 1, caso.botao);
    assert.ok((await presetAceso(p))[0].startsWith(caso.botao), caso.botao);
    const [chamada] = s.chamadas('afinar');
    assert.ok(Math.abs(chamada.args.cents - caso.cents) < 0.01, `${caso.botao}: ${chamada.args.cents}`);
    const lit = await p.locator('.botao-tuner.aceso').count();
    assert.equal(lit, caso.botao === '440' ? 0 : 1, caso.botao);
    if (caso.botao === '481,5') await s.foto('pleniton-481');
  }

  // Alt with the arrows walks the presets, wrapping around.
  await p.locator('.pleniton .painel-titulo').click();
  await p.keyboard.press('Alt+ArrowLeft');
  await ate(async () => assert.equal(await leitura(p), '432 Hz -31.8 cents'));
  await p.keyboard.press('Alt+ArrowLeft');
  await ate(async () => assert.equal(await leitura(p), '481.5 Hz +156.0 cents'));
  await p.keyboard.press('Alt+ArrowRight');
  await ate(async () => assert.equal(await leitura(p), '432 Hz -31.8 cents'));

  // The fine control sends a number and the reading follows it.
  s.esquecerChamadas();
  await p.getByRole('slider', { name: 'Afinacao fina em cents' }).fill('-100');
  await ate(async () => assert.equal(await leitura(p), '415.3 Hz -100.0 cents'));
  assert.deepEqual(s.chamadas('afinar').map((c) => c.args.cents), [-100]);
  assert.equal(await cadeia(p), 'Afinacao 415.3 Hz');
  assert.deepEqual(await presetAceso(p), []);
  await p.getByRole('button', { name: 'Voltar a 440' }).click();
  await ate(async () => assert.equal(await cadeia(p), 'Direto, sem processamento'));
});

test('velocidade e equalizador aparecem no botao do afinador', async (t) => {
  const s = await abrirTocando(t);
  const p = s.pagina;
  const velocidade = p.getByTestId('cartao-velocidade');
  const eq = p.getByTestId('cartao-eq');
  const leituraVel = async () => await texto(p.getByTestId('leitura-velocidade'));
  assert.equal(await tuner(p), '440 Hz');
  assert.equal(await leituraVel(), '1.00x original');

  await velocidade.locator('.preset', { hasText: '1.25x' }).click();
  await ate(async () => assert.equal(await tuner(p), '440 Hz · 1.25x'));
  assert.equal(await leituraVel(), '1.25x mais rapido');
  assert.equal(await cadeia(p), 'Andamento 1.25x');
  assert.equal(await p.locator('.botao-tuner.aceso').count(), 1);

  // The band controls are disabled while the equaliser is off.
  const banda = p.getByRole('slider', { name: 'Banda de 1k hertz' });
  assert.equal(await banda.isDisabled(), true);
  assert.equal(await p.getByRole('slider', { name: 'Pre-ganho' }).isDisabled(), true);
  await eq.getByRole('button', { name: 'Desligado' }).click();
  await ate(async () => assert.equal(await tuner(p), '440 Hz · 1.25x · EQ'));
  assert.equal(await cadeia(p), 'Andamento 1.25x · Equalizador');
  assert.equal(await banda.isDisabled(), false);

  s.esquecerChamadas();
  await banda.fill('4.5');
  await ate(async () => assert.equal(await texto(eq.locator('.eq-banda').nth(5).locator('.eq-ganho')), '+5'));
  assert.deepEqual(s.chamadas('eq_banda').map((c) => c.args), [{ indice: 5, db: 4.5 }]);
  await p.getByRole('slider', { name: 'Pre-ganho' }).fill('-3');
  await ate(async () => assert.match(await texto(eq.locator('.linha-controle .valor')), /^-3\.0 dB$/));
  const labels = await textos(eq.locator('.eq-rotulo'));
  assert.deepEqual(labels, ['31', '62', '125', '250', '500', '1k', '2k', '4k', '8k', '16k']);

  // Tuning as well: all three parts in the chain.
  await p.getByTestId('cartao-afinacao').locator('.preset', { hasText: '444' }).click();
  await ate(async () => assert.equal(await tuner(p), '444 Hz · 1.25x · EQ'));
  assert.equal(await cadeia(p), 'Afinacao 444.0 Hz · Andamento 1.25x · Equalizador');
  await s.foto('pleniton-cadeia');

  // The engine runs faster: the bar's position moves 1.25 seconds for each second.
  const estado = await s.invocar('estado_player');
  assert.equal(estado.velocidade, 1.25);
  assert.equal(estado.eqLigado, true);
  assert.equal(estado.eqBandas[5], 4.5);

  // "Zerar", the switch and "Velocidade normal" take everything out again.
  await eq.getByRole('button', { name: 'Zerar' }).click();
  await ate(async () => assert.equal(await texto(eq.locator('.eq-banda').nth(5).locator('.eq-ganho')), '0'));
  await eq.getByRole('button', { name: 'Ligado' }).click();
  await velocidade.getByRole('button', { name: 'Velocidade normal' }).click();
  await p.getByRole('button', { name: 'Voltar a 440' }).click();
  await ate(async () => assert.equal(await tuner(p), '440 Hz'));
  assert.equal(await cadeia(p), 'Direto, sem processamento');
  assert.equal(await p.locator('.botao-tuner.aceso').count(), 0);
});
