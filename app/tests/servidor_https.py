#!/usr/bin/env python3
"""A loopback HTTPS server for the updater tests.

Serves the files below --root on 127.0.0.1 at a free port, which it prints as its first line of
standard output. Every request path is appended to <root>/pedidos.log. Besides plain files
(sent with Content-Length, in small writes so they arrive in several chunks), a path may start
with one of these prefixes, followed by the path of a file below the root:

  /semtamanho/...         the file without Content-Length; the connection's end marks its end
  /tamanhoinvalido/...    the file with a Content-Length that is not a number
  /truncado/...           the full Content-Length, then only half the file, then the connection ends
  /status/<code>/...      an empty reply with that status
  /redirecionar/...       302 to the same file over https
  /redirecionarhttp/...   302 to the same file over plain http
  /parado/...             the headers with the full Content-Length, then nothing until the client
                          leaves
  /infinito/...           zeros without Content-Length, for as long as the client reads
  /anunciado/<n>/...      a Content-Length of n, then zeros for as long as the client reads
  /gotejando/<n>/<ms>/... zeros without Content-Length, n bytes every ms milliseconds, for as
                          long as the client reads

The last four need no file.
"""

import argparse
import http.server
import os
import ssl
import sys
import threading
import time

PEDACO = 4096


class Tratador(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def arquivo(self, caminho):
        raiz = os.path.realpath(self.server.raiz)
        alvo = os.path.realpath(os.path.join(raiz, caminho.lstrip("/")))
        if not alvo.startswith(raiz + os.sep) or not os.path.isfile(alvo):
            return None
        with open(alvo, "rb") as f:
            return f.read()

    def responder(self, status, cabecalhos=(), corpo=b"", tamanho=True):
        self.send_response(status)
        for nome, valor in cabecalhos:
            self.send_header(nome, valor)
        if tamanho:
            self.send_header("Content-Length", str(len(corpo)))
        self.end_headers()
        self.enviar(corpo)

    def enviar(self, corpo):
        try:
            for i in range(0, len(corpo), PEDACO):
                self.wfile.write(corpo[i : i + PEDACO])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            # The client gave up on the body (a refused status, a bound reached).
            self.close_connection = True

    def do_GET(self):
        with self.server.trava:
            with open(os.path.join(self.server.raiz, "pedidos.log"), "a") as log:
                log.write(self.path + "\n")

        prefixo, _, resto = self.path.lstrip("/").partition("/")
        resto = "/" + resto
        if prefixo == "status":
            codigo, _, _ = resto.lstrip("/").partition("/")
            self.responder(int(codigo))
            return
        if prefixo in ("redirecionar", "redirecionarhttp"):
            esquema = "https" if prefixo == "redirecionar" else "http"
            destino = f"{esquema}://127.0.0.1:{self.server.server_port}{resto}"
            self.responder(302, [("Location", destino)])
            return

        if prefixo in ("parado", "infinito", "anunciado"):
            self.sem_fim(prefixo, resto)
            return
        if prefixo == "gotejando":
            n, ms, _ = resto.lstrip("/").split("/", 2)
            self.gotejar(int(n), int(ms) / 1000)
            return

        especial = prefixo in ("semtamanho", "tamanhoinvalido", "truncado")
        corpo = self.arquivo(resto if especial else self.path)
        if corpo is None:
            self.responder(404)
            return
        if prefixo == "semtamanho":
            self.close_connection = True
            self.responder(200, [("Connection", "close")], corpo, tamanho=False)
        elif prefixo == "tamanhoinvalido":
            self.close_connection = True
            self.responder(
                200, [("Connection", "close"), ("Content-Length", "muitos")], corpo, tamanho=False
            )
        elif prefixo == "truncado":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Length", str(len(corpo)))
            self.end_headers()
            self.enviar(corpo[: len(corpo) // 2])
        else:
            self.responder(200, [("Content-Type", "application/octet-stream")], corpo)

    def sem_fim(self, prefixo, resto):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Connection", "close")
        if prefixo == "parado":
            self.send_header("Content-Length", "100000")
        elif prefixo == "anunciado":
            self.send_header("Content-Length", resto.lstrip("/").partition("/")[0])
        self.end_headers()
        self.wfile.flush()
        try:
            if prefixo == "parado":
                # Holds the connection open without a byte until the client closes it.
                while not self.conexao_fechada():
                    time.sleep(0.2)
                return
            zeros = bytes(64 * 1024)
            while True:
                self.wfile.write(zeros)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def gotejar(self, n, intervalo):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            while True:
                self.wfile.write(bytes(n))
                self.wfile.flush()
                time.sleep(intervalo)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def conexao_fechada(self):
        self.connection.settimeout(0)
        try:
            return self.connection.recv(1) == b""
        except (ssl.SSLWantReadError, BlockingIOError):
            return False
        except OSError:
            return True
        finally:
            self.connection.settimeout(None)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    a = p.parse_args()

    servidor = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Tratador)
    servidor.daemon_threads = True
    servidor.raiz = a.root
    servidor.trava = threading.Lock()
    contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    contexto.load_cert_chain(a.cert, a.key)
    servidor.socket = contexto.wrap_socket(servidor.socket, server_side=True)
    print(servidor.server_port, flush=True)
    sys.stdout.close()
    servidor.serve_forever()


if __name__ == "__main__":
    main()
