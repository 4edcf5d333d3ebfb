import { invocar, ouvir } from './ponte.js';

// One method per back-end command the page calls; each returns the call's pending reply.
// There is no method for `definir_repeticao`: the page cycles the mode with `repeticao`.
export const api = {
  fontes: () => invocar('fontes'),
  adicionarFonte: (caminho) => invocar('adicionar_fonte', { caminho }),
  removerFonte: (id) => invocar('remover_fonte', { id }),
  varrer: (id) => invocar('varrer', { id }),
  pastas: (fonteId) => invocar('pastas', { fonteId }),
  consultar: (consulta) => invocar('consultar', { consulta }),
  recentes: (limite) => invocar('recentes', { limite }),
  artistas: (limite) => invocar('artistas', { limite }),
  albuns: (limite) => invocar('albuns', { limite }),
  resumo: () => invocar('resumo'),
  tocar: (faixaId, fila) => invocar('tocar', { faixaId, fila }),
  alternar: () => invocar('alternar'),
  parar: () => invocar('parar'),
  proximo: () => invocar('proximo'),
  anterior: () => invocar('anterior'),
  posicionar: (segundos) => invocar('posicionar', { segundos }),
  volume: (valor) => invocar('volume', { valor }),
  aleatorio: (ligado) => invocar('aleatorio', { ligado }),
  repeticao: () => invocar('repeticao'),
  afinar: (cents) => invocar('afinar', { cents }),
  afinarFaixa: (faixaId, cents) => invocar('afinar_faixa', { faixaId, cents }),
  velocidade: (valor) => invocar('velocidade', { valor }),
  eqLigado: (ligado) => invocar('eq_ligado', { ligado }),
  eqBanda: (indice, db) => invocar('eq_banda', { indice, db }),
  eqPreamp: (db) => invocar('eq_preamp', { db }),
  eqPlano: () => invocar('eq_plano'),
  playlists: () => invocar('playlists'),
  criarPlaylist: (nome) => invocar('criar_playlist', { nome }),
  renomearPlaylist: (id, nome) => invocar('renomear_playlist', { id, nome }),
  apagarPlaylist: (id) => invocar('apagar_playlist', { id }),
  playlistFaixas: (id) => invocar('playlist_faixas', { id }),
  adicionarAPlaylist: (id, faixas) => invocar('adicionar_a_playlist', { id, faixas }),
  removerDaPlaylist: (id, faixaId) => invocar('remover_da_playlist', { id, faixaId }),
  estadoPlayer: () => invocar('estado_player'),
  verificarAtualizacao: () => invocar('verificar_atualizacao'),
  instalarAtualizacao: () => invocar('instalar_atualizacao'),
};

export const ouvirPlayer = (aoReceber) => ouvir('player', (e) => aoReceber(e.payload));
export const ouvirAtualizacao = (aoReceber) => ouvir('atualizacao', (e) => aoReceber(e.payload));
// The engine's error about the current track (it could not be loaded or decoded): its text.
export const ouvirErroPlayer = (aoReceber) => ouvir('player-erro', (e) => aoReceber(e.payload));

// The player controls send without waiting and show no failure: their effect comes back with
// the next "player" snapshot.
export function enviar(chamada) {
  chamada.catch(() => {});
}
