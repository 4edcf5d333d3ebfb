/*
 * Hands control to `run`, whose return value becomes the process exit status.
 */
#include "lib.h"

int main() { return vellamor::run(); }
