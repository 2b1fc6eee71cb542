/*
 * Builds the starting values of a run, a report that names only the schema and build platform and
 * a configuration with its gaps filled, and formats timestamps. The functions share no state here,
 * so they can be called in any order.
 */
#include "probe/types.hpp"

#include <fmt/format.h>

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

std::string RFC3339(std::int64_t wallNs) {
  using namespace std::chrono;
  // Floor rounds towards the past, so -1 ns gives 1969-12-31T23:59:59Z where truncation would give
  // 1970.
  const sys_seconds at = floor<seconds>(sys_time<nanoseconds>(nanoseconds(wallNs)));
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss time(at - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Each default fails the test that triggers it, so a second pass changes nothing.
Config defaults(Config c) {
  if (c.Version.empty()) c.Version = "dev";
  if (c.Duration <= Duration::zero()) c.Duration = 20s;
  // A list is replaced whole or kept whole: {250ms} stays one entry.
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
