/*
 * Backs Env with the system's clocks, the platform's random bytes and real asio timers, and
 * derives session ids and hex strings from whichever Env the caller passes.
 */
#include "probe/env.hpp"

#include <array>
#include <vector>

#include "platform/platform.hpp"

namespace kestralux::probe {
namespace {

class systemEnv final : public Env {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  std::int64_t WallNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // The system stamps a datagram as it takes it in, on this same clock:
  // the stamp leaves out however long this thread took to come to it.
  std::int64_t ReceivedWallNs(std::optional<std::int64_t> stamped) override {
    return stamped ? *stamped : WallNs();
  }
  std::expected<void, Error> Random(std::span<std::uint8_t> out) override {
    return platform::RandomBytes(out);
  }
  void Arm(asio::steady_timer& timer, Clock::time_point instant) override {
    timer.expires_at(instant);
  }
  // Arm only sets the timer's own expiry and records nothing here, so there is nothing to forget.
  void Disarm(asio::steady_timer&) override {}
};

}  // namespace

Env& SystemEnv() {
  // Built on the first call and shared by all later ones; it has no fields.
  static systemEnv env;
  return env;
}

std::expected<std::uint64_t, Error> NewSessionID(Env& env) {
  std::array<std::uint8_t, 8> random{};
  if (auto drawn = env.Random(random); !drawn) return std::unexpected(drawn.error());
  std::uint64_t session = 0;
  // Shifts before it ors, so the first byte drawn ends up highest: 01 02 and six zero bytes give
  // 0x0102000000000000.
  for (const std::uint8_t b : random) session = session << 8 | b;
  return session == 0 ? 1 : session;
}

std::expected<std::string, Error> randomHex(Env& env, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (auto ok = env.Random(bytes); !ok) return std::unexpected(ok.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (const std::uint8_t b : bytes) {
    // High nibble first, zeros kept: 0x0A becomes "0a".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace kestralux::probe
