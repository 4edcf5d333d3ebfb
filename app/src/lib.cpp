#include "lib.h"

namespace vellamor {

int run() { return 0; }

} // namespace vellamor
