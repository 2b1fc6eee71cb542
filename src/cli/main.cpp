// kestralux-network-test: checks whether SIP passes this network unchanged
// and whether it can carry call audio, against the service's test server.
#include <string>
#include <string_view>
#include <vector>

#include "cli/app.hpp"
#include "platform/platform.hpp"

namespace {

using namespace kestralux;

// A console window of the program's own (a double-clicked run) would close
// with the report; it waits for Enter instead.
void keepWindowOpen() {
  if (!platform::onlyConsoleProcess()) return;
  (void)platform::WriteStdout("Press Enter to close this window.\n");
  platform::WaitForLine();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words = platform::Arguments(argc, argv);
  const cli::Console console{
      .Out = [](std::string_view bytes) { return platform::WriteStdout(bytes); },
      .Err = [](std::string_view bytes) { return platform::WriteStderr(bytes); },
      .Progress = platform::StderrIsTerminal(),
      .InterruptSignals = platform::InterruptSignals(),
      .Pause = keepWindowOpen,
  };
  return cli::Run(words, console);
}
