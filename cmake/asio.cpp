// Asio's compiled part (the scheduler, the reactor, sockets, errors), built
// once here: every file that includes Asio is compiled with
// ASIO_SEPARATE_COMPILATION (set by the kx_asio target) and then only
// declares these functions instead of compiling them inline again. The
// coroutine machinery is templates and stays in the headers.
#include <asio/impl/src.hpp>
