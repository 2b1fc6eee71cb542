#include "platform/platform.hpp"

namespace kestralux::platform {

bool soleConsoleProcess(ConsoleProcessList list) {
  if (list == nullptr) return false;
  // Room for two is enough: one means ours alone, more means a shell or
  // another program shares the window, 0 means no console or a failure.
  std::uint32_t ids[2] = {};
  return list(ids, 2) == 1;
}

}  // namespace kestralux::platform
