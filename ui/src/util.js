// Helpers shared by the views: chips, tuning and time formatting, the static wave.

// Chips are built with their keys in one order ("tipo", the kind's own key, "negar") so that
// two equal chips have equal JSON texts.
export const fichaFonte = (id) => ({ tipo: 'fonte', id, negar: false });
export const fichaPasta = (caminho) => ({ tipo: 'pasta', caminho, negar: false });
export const fichaArtista = (nome) => ({ tipo: 'artista', nome, negar: false });
export const fichaAlbum = (nome) => ({ tipo: 'album', nome, negar: false });
export const fichaIncompleta = () => ({ tipo: 'incompleta', negar: false });
export const fichaVersao = () => ({ tipo: 'versao', negar: false });
export const fichaNuncaTocada = () => ({ tipo: 'nunca_tocada', negar: false });

export const chaveFicha = (ficha) => JSON.stringify(ficha);

export function temFicha(fichas, ficha) {
  const chave = chaveFicha(ficha);
  return fichas.some((f) => chaveFicha(f) === chave);
}

// The label word and value a chip is drawn with.
export function rotuloFicha(ficha, fontes) {
  switch (ficha.tipo) {
    case 'fonte': {
      const fonte = fontes.find((f) => f.id === ficha.id);
      return ['fonte', fonte ? fonte.nome : String(ficha.id)];
    }
    case 'pasta':
      return ['pasta', ficha.caminho === '' ? 'raiz' : ficha.caminho];
    case 'artista':
      return ['artista', ficha.nome];
    case 'album':
      return ['album', ficha.nome];
    case 'versao':
      return ['tem', 'rotulo de versao'];
    case 'incompleta':
      return ['sem', 'tag completa'];
    case 'nunca_tocada':
      return ['nunca', 'tocada'];
    default:
      return [String(ficha.tipo), ''];
  }
}

export const plural = (n, singular, varios) => `${n} ${n === 1 ? singular : varios}`;

export const centsParaHz = (cents) => 440 * Math.pow(2, cents / 1200);
export const hzParaCents = (hz) => 1200 * Math.log2(hz / 440);

// The frequency of A: no decimals when it is a whole number, else one. It is judged after
// rounding to one decimal, so 432 Hz reached through cents and back reads "432", not "432.0".
export function textoHz(cents) {
  const decimo = Math.round(centsParaHz(num(cents)) * 10) / 10;
  return Number.isInteger(decimo) ? String(decimo) : decimo.toFixed(1);
}

export const sinal = (n) => (n >= 0 ? '+' : '');

export function formatarTempo(segundos) {
  if (!Number.isFinite(segundos) || segundos < 0) return '0:00';
  const s = Math.floor(segundos);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export const rotuloBanda = (hz) => (hz >= 1000 ? `${hz / 1000}k` : String(hz));

export const presetsAfinacao = [
  { hz: 432, rotulo: '432', nota: 'calma' },
  { hz: 440, rotulo: '440', nota: 'padrao' },
  { hz: 444, rotulo: '444', nota: 'o 888' },
  { hz: 481.5, rotulo: '481,5', nota: 'o 963' },
];

export const presetsVelocidade = [0.5, 0.75, 0.9, 1, 1.1, 1.25, 1.5, 2];

export const bandasEq = [31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000];

export const barrasOnda = Array.from(
  { length: 56 },
  (_, i) => 26 + 70 * Math.abs(0.5 * Math.sin(0.7 * i) + 0.3 * Math.sin(0.23 * i)),
);

// A snapshot writes a non-finite number as null; such a value reads as the default.
export const num = (x, padrao = 0) => (Number.isFinite(x) ? x : padrao);

// What the player snapshot says about the sound chain.
export const afinado = (p) => Math.abs(num(p.cents)) >= 0.01;
export const velocidadeMudada = (p) => Math.abs(num(p.velocidade, 1) - 1) > 0.001;
export const processando = (p) => afinado(p) || velocidadeMudada(p) || p.eqLigado;
export const presetAceso = (preset, cents) => Math.abs(hzParaCents(preset.hz) - cents) < 0.05;

// A key meant for a field (text, search, range) is left to it.
export function alvoDeEntrada(evento) {
  const alvo = evento.target;
  return (
    alvo instanceof HTMLInputElement ||
    alvo instanceof HTMLTextAreaElement ||
    alvo instanceof HTMLSelectElement ||
    (alvo instanceof HTMLElement && alvo.isContentEditable)
  );
}

// A focused button or link presses itself on Space.
// A track row (a focusable element with a button's role) has no Space action of its own.
export function alvoDeBotao(evento) {
  const alvo = evento.target;
  return alvo instanceof Element && alvo.closest('button, a[href]') !== null;
}

// The number a range control holds; a range gives its value as text.
export const valorDe = (evento) => Number(evento.currentTarget.value);

export const extensao = (caminho) => {
  const ponto = caminho.lastIndexOf('.');
  return ponto < 0 ? '' : caminho.slice(ponto + 1).toUpperCase();
};
