// Asks an X11 window to close the way a window manager's close button does: a WM_DELETE_WINDOW
// client message (a test tool for the end-to-end test, which runs the program on a bare virtual
// display with no window manager to press).
//
//   vellamor_fechar_janela <window-id>      (decimal or 0x hexadecimal; the display from $DISPLAY)
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "uso: vellamor_fechar_janela <janela>\n");
        return 2;
    }
    char* fim = nullptr;
    const unsigned long janela = std::strtoul(argv[1], &fim, 0);
    if (fim == argv[1] || *fim != '\0') {
        std::fprintf(stderr, "janela invalida: %s\n", argv[1]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "sem display\n");
        return 1;
    }
    XEvent evento{};
    evento.xclient.type = ClientMessage;
    evento.xclient.window = janela;
    evento.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    evento.xclient.format = 32;
    evento.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    evento.xclient.data.l[1] = CurrentTime;
    const Status enviado = XSendEvent(display, janela, False, NoEventMask, &evento);
    XSync(display, False);
    XCloseDisplay(display);
    return enviado ? 0 : 1;
}
