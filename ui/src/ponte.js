// The page's only way to the back-end: calling a command, subscribing to an event and the
// native folder picker. In the program's window the shell injects `window.__VELLAMOR__`
// before the page runs; without it (the test harness over plain HTTP) the same three
// operations travel as POST /ipc/<command> and server-sent events from /events.
// BRIDGE.md describes both sides of the contract.

function nativa() {
  return typeof window !== 'undefined' ? window.__VELLAMOR__ : undefined;
}

// A command's failure arrives as its error text; anything else is turned into text here so
// the error banner always gets a string.
export function textoDoErro(erro) {
  if (typeof erro === 'string') return erro;
  if (erro instanceof Error) return erro.message;
  if (erro && typeof erro.message === 'string') return erro.message;
  try {
    return JSON.stringify(erro) ?? String(erro);
  } catch {
    return String(erro);
  }
}

async function invocarHttp(nome, args) {
  const resposta = await fetch('/ipc/' + nome, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const texto = await resposta.text();
  let valor;
  try {
    valor = texto === '' ? null : JSON.parse(texto);
  } catch {
    valor = texto;
  }
  if (!resposta.ok) throw textoDoErro(valor);
  return valor;
}

// Calls a command by name with one object of camelCase arguments. Resolves with the JSON
// reply; rejects with the error text.
export async function invocar(nome, args = {}) {
  const ponte = nativa();
  if (ponte) {
    try {
      return await ponte.invoke(nome, args);
    } catch (erro) {
      throw textoDoErro(erro);
    }
  }
  return invocarHttp(nome, args);
}

let fonteEventos = null;

function eventosHttp() {
  if (!fonteEventos) fonteEventos = new EventSource('/events');
  return fonteEventos;
}

// Subscribes to a back-end event. Each delivery hands `aoReceber` an object whose `payload`
// is the emitted JSON value. Resolves with the operation that ends the subscription.
export async function ouvir(evento, aoReceber) {
  const ponte = nativa();
  if (ponte) {
    const desligar = await ponte.listen(evento, aoReceber);
    return typeof desligar === 'function' ? desligar : () => {};
  }
  const fonte = eventosHttp();
  const ouvinte = (mensagem) => {
    let payload;
    try {
      payload = JSON.parse(mensagem.data);
    } catch {
      return;
    }
    aoReceber({ event: evento, payload });
  };
  fonte.addEventListener(evento, ouvinte);
  return () => fonte.removeEventListener(evento, ouvinte);
}

// The native folder picker: one folder. Resolves with its path, or null when cancelled.
export function escolherPasta() {
  return invocar('plugin:dialog|open', { options: { directory: true, multiple: false } });
}
