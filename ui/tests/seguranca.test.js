// What the page is served with and who may call: the security policy in force in the page,
// the grants and unknown names answered as the window answers them, and requests that do not
// come from the page's own origin refused.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { abrirNavegador, ate, Sessao } from './apoio.js';

let navegador;
before(async () => {
  navegador = await abrirNavegador();
});
after(async () => {
  await navegador?.close();
});

const politica =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:; media-src 'self' asset:";

// A raw request, so the Host and Origin headers are ours to set.
function pedir(url, { metodo = 'GET', cabecalhos = {}, corpo } = {}) {
  return new Promise((ok, falha) => {
    const r = request(url, { method: metodo, headers: cabecalhos }, (resposta) => {
      let dados = '';
      resposta.on('data', (d) => (dados += d));
      resposta.on('end', () => ok({ status: resposta.statusCode, cabecalhos: resposta.headers, corpo: dados }));
    });
    r.on('error', falha);
    r.end(corpo);
  });
}

test('a pagina chega sob a politica de seguranca, e ela vale na pagina', async (t) => {
  const s = await Sessao.abrir(navegador);
  t.after(() => s.fechar());
  const p = s.pagina;

  // Every served file, and a missing one, carries the policy.
  const html = await pedir(s.harness.url);
  assert.equal(html.status, 200);
  assert.equal(html.cabecalhos['content-security-policy'], politica);
  assert.match(html.cabecalhos['content-type'], /^text\/html/);
  const script = html.corpo.match(/src="\.?(\/assets\/[^"]+\.js)"/)[1];
  const js = await pedir(new URL(script, s.harness.url));
  assert.match(js.cabecalhos['content-type'], /^text\/javascript/);
  assert.equal(js.cabecalhos['content-security-policy'], politica);
  const nada = await pedir(new URL('/assets/nao-existe.js', s.harness.url));
  assert.equal(nada.status, 404);
  assert.equal(nada.cabecalhos['content-security-policy'], politica);

  // In the page: a style sheet from another host and an inline handler are refused; an
  // inline style still applies.
  const violacoes = await p.evaluate(async () => {
    const vistas = [];
    document.addEventListener('securitypolicyviolation', (e) => vistas.push(e.effectiveDirective));
    const folha = document.createElement('link');
    folha.rel = 'stylesheet';
    folha.href = 'http://127.0.0.2:9/fora.css';
    document.head.append(folha);
    const img = document.createElement('img');
    img.setAttribute('onerror', 'window.__rodou = true');
    img.src = 'data:,nada';
    document.body.append(img);
    const caixa = document.createElement('div');
    caixa.setAttribute('style', 'width: 123px');
    document.body.append(caixa);
    await new Promise((ok) => setTimeout(ok, 500));
    return { vistas, rodou: window.__rodou === true, largura: caixa.getBoundingClientRect().width };
  });
  assert.ok(violacoes.vistas.includes('style-src-elem'), violacoes.vistas.join(', '));
  assert.ok(violacoes.vistas.includes('script-src-attr'), violacoes.vistas.join(', '));
  assert.equal(violacoes.rodou, false);
  assert.equal(violacoes.largura, 123);
});

test('concessoes e nomes desconhecidos como a janela responde', async (t) => {
  const s = await Sessao.abrir(navegador);
  t.after(() => s.fechar());
  const casos = [
    ['plugin:dialog|save', 'Command plugin:dialog|save not allowed by ACL'],
    ['plugin:dialog|message', 'Command plugin:dialog|message not allowed by ACL'],
    ['plugin:window|title', 'Command plugin:window|title not found'],
    ['nao_existe', 'Command nao_existe not found'],
    ['Fontes', 'Command Fontes not found'],
  ];
  for (const [nome, erro] of casos) await assert.rejects(s.invocar(nome), { message: erro }, nome);
  // A command's own error text comes back as it is; the path may be percent-encoded.
  await assert.rejects(s.invocar('tocar', { faixaId: 99, fila: [] }), { message: 'faixa nao esta no indice' });
  const r = await fetch(`${s.harness.url}ipc/plugin%3Adialog%7Copen`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: '{"options":{"directory":true,"multiple":false}}',
  });
  assert.equal(r.status, 200);
  assert.equal(await r.json(), null);

  // The page sees a refusal as a failed call with the same text.
  const recusa = await s.pagina.evaluate(async () => {
    const r = await fetch('/ipc/plugin:dialog|save', { method: 'POST', body: '{}' });
    return [r.status, await r.json()];
  });
  assert.deepEqual(recusa, [400, 'Command plugin:dialog|save not allowed by ACL']);
});

test('pedidos de fora da origem da pagina sao recusados', async (t) => {
  const s = await Sessao.abrir(navegador);
  t.after(() => s.fechar());
  const url = new URL('/ipc/fontes', s.harness.url);
  const post = (cabecalhos) =>
    pedir(url, { metodo: 'POST', cabecalhos: { 'Content-Type': 'application/json', ...cabecalhos }, corpo: '{}' });

  assert.equal((await post({})).status, 200);
  assert.equal((await post({ Origin: s.harness.url.replace(/\/$/, '') })).status, 200);
  // Another site open in the same browser, or a name that rebinds to this address.
  assert.equal((await post({ Origin: 'http://exemplo.invalid' })).status, 403);
  assert.equal((await post({ Host: `exemplo.invalid:${url.port}` })).status, 403);
  assert.equal((await pedir(s.harness.url, { cabecalhos: { Host: 'exemplo.invalid' } })).status, 403);

  // Through a real cross-origin page: the call never reaches a command.
  const outra = await s.contexto.newPage();
  await outra.goto('about:blank');
  const antes = (await s.invocar('fontes')).length;
  const resultado = await outra.evaluate(async (alvo) => {
    try {
      const r = await fetch(alvo, { method: 'POST', mode: 'no-cors', body: '{"caminho":"/tmp"}' });
      return r.type;
    } catch (e) {
      return String(e);
    }
  }, new URL('/ipc/adicionar_fonte', s.harness.url).href);
  assert.ok(resultado === 'opaque' || resultado.includes('Failed'), resultado);
  await ate(async () => assert.equal((await s.invocar('fontes')).length, antes));
  await outra.close();
});
