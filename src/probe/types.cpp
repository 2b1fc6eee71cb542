#include "probe/types.hpp"

#include "platform/platform.hpp"

namespace kestralux::probe {

using namespace std::chrono_literals;

Report TemplateReport() {
  Report r;
  r.Schema = 1;
  r.Client.OS = platform::BuildOS();
  r.Client.Arch = platform::BuildArch();
  return r;
}

Config defaults(Config c) {
  if (c.Version.empty()) c.Version = "dev";
  if (c.Duration <= Duration::zero()) c.Duration = 20s;
  if (c.SIPRetries.empty()) c.SIPRetries = {0ms, 500ms, 1500ms, 3500ms};
  if (c.HelloRetries.empty()) c.HelloRetries = {0ms, 200ms, 600ms, 1400ms, 3000ms};
  if (c.SIPTimeout <= Duration::zero()) c.SIPTimeout = 7500ms;
  if (c.HelloTimeout <= Duration::zero()) c.HelloTimeout = 5s;
  if (c.StragglerWait <= Duration::zero()) c.StragglerWait = 1s;
  if (c.StatsRetry <= Duration::zero()) c.StatsRetry = 300ms;
  if (c.NatLifetimeMax <= Duration::zero()) c.NatLifetimeMax = 300s;
  if (c.QosDuration <= Duration::zero()) c.QosDuration = 2s;
  if (c.Calls <= 0) c.Calls = 1;
  return c;
}

}  // namespace kestralux::probe
