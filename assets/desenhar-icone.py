#!/usr/bin/env python3
"""Draws assets/vellamor.png, the program's icon: a record in the page's accent colour on the
page's dark background. Standard library only; run it again after changing a value here.

    python3 assets/desenhar-icone.py [size]    # default 256
"""
import math
import os
import struct
import sys
import zlib

FUNDO = (0x10, 0x11, 0x13)
BORDA = (0x24, 0x25, 0x29)
ACENTO = (0xFF, 0x58, 0x3F)
DISCO = (0x17, 0x18, 0x1B)
SULCO = (0x2A, 0x2B, 0x30)


def caixa_arredondada(x, y, meio, raio):
    """Signed distance to a square of half-side `meio` with rounded corners, centred at 0."""
    qx = abs(x) - (meio - raio)
    qy = abs(y) - (meio - raio)
    fora = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return fora + min(max(qx, qy), 0.0) - raio


def cobertura(distancia):
    """Antialiased coverage of a shape from its signed distance, over one pixel."""
    return min(max(0.5 - distancia, 0.0), 1.0)


def misturar(base, cor, alfa):
    return tuple(b + (c - b) * alfa for b, c in zip(base, cor))


def pixel(x, y, lado):
    escala = lado / 256.0
    # Work in a 256-unit space centred on the icon.
    u = (x + 0.5) / escala - 128.0
    v = (y + 0.5) / escala - 128.0
    d = lambda unidades: unidades * escala  # noqa: E731  distances back to pixels
    r = math.hypot(u, v)

    fundo = cobertura(d(caixa_arredondada(u, v, 120.0, 52.0)))
    if fundo <= 0.0:
        return (0, 0, 0, 0)
    cor = misturar(FUNDO, BORDA, cobertura(d(abs(caixa_arredondada(u, v, 120.0, 52.0) + 2.0) - 2.0)))
    cor = misturar(cor, ACENTO, cobertura(d(r - 92.0)))          # the record's rim
    cor = misturar(cor, DISCO, cobertura(d(r - 80.0)))           # the playing surface
    for sulco in (46.0, 58.0, 70.0):                              # grooves
        cor = misturar(cor, SULCO, cobertura(d(abs(r - sulco) - 1.6)))
    cor = misturar(cor, ACENTO, cobertura(d(r - 28.0)))          # the label
    cor = misturar(cor, FUNDO, cobertura(d(r - 6.0)))            # the spindle hole
    return tuple(int(round(c)) for c in cor) + (int(round(fundo * 255)),)


def png(lado):
    linhas = bytearray()
    for y in range(lado):
        linhas.append(0)  # no filter
        for x in range(lado):
            linhas.extend(pixel(x, y, lado))

    def bloco(tipo, dados):
        corpo = tipo + dados
        return struct.pack(">I", len(dados)) + corpo + struct.pack(">I", zlib.crc32(corpo) & 0xFFFFFFFF)

    cabecalho = struct.pack(">IIBBBBB", lado, lado, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + bloco(b"IHDR", cabecalho)
            + bloco(b"IDAT", zlib.compress(bytes(linhas), 9)) + bloco(b"IEND", b""))


def main():
    lado = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    destino = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vellamor.png")
    with open(destino, "wb") as f:
        f.write(png(lado))


if __name__ == "__main__":
    main()
