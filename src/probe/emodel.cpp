#include "probe/emodel.hpp"

#include <algorithm>
#include <cmath>

namespace kestralux::probe {
namespace {

// The defaults of G.107 (Table 3 of its clause 7.7) for the terminals, the
// rooms and the echo paths: a call between two standard handsets in quiet
// rooms with the network's echo under control. Levels in dB, noise in dBm0p
// (Nc), dBmp (Nfor) or dB(A) (Ps, Pr).
constexpr double kSLR = 8;         // send loudness rating
constexpr double kRLR = 2;         // receive loudness rating
constexpr double kSTMR = 15;       // sidetone masking rating
constexpr double kLSTR = 18;       // listener sidetone rating
constexpr double kDs = 3;          // D-value of the telephone, send side
constexpr double kTELR = 65;       // talker echo loudness rating
constexpr double kWEPL = 110;      // weighted echo path loss
constexpr double kQdu = 1;         // quantizing distortion units
constexpr double kNc = -70;        // circuit noise at the 0 dBr point
constexpr double kNfor = -64;      // noise floor at the receive side
constexpr double kPs = 35;         // room noise at the send side
constexpr double kPr = 35;         // room noise at the receive side
constexpr double kA = 0;           // advantage factor: a fixed line, nothing to forgive
constexpr double kMinDelay = 100;  // mT, with sT = 1: the delay sensitivity of ordinary calls

// G.711 and its packet-loss concealment (G.113 Appendix I): no impairment of
// its own, and the robustness measured under random loss.
constexpr double kIe = 0;
constexpr double kBpl = 25.1;

// No, the power addition of all noise sources, referred to the 0 dBr point.
double noisePower() {
  const double olr = kSLR + kRLR;
  const double nos = kPs - kSLR - kDs - 100 + 0.004 * std::pow(kPs - olr - kDs - 14, 2);
  const double pre = kPr + 10 * std::log10(1 + std::pow(10, (10 - kLSTR) / 10));
  const double nor = kRLR - 121 + pre + 0.008 * std::pow(pre - 35, 2);
  const double nfo = kNfor + kRLR;
  const auto power = [](double level) { return std::pow(10, level / 10); };
  return 10 * std::log10(power(kNc) + power(nos) + power(nor) + power(nfo));
}

// Ro, the basic signal-to-noise ratio.
double basicRating(double no) {
  return 15 - 1.5 * (kSLR + no);
}

// Is = Iolr + Ist + Iq, the impairments that come with the voice itself: too
// loud or too quiet, a sidetone that masks, quantizing noise. Only the
// sidetone term sees the delay, through the talker echo that joins it.
double simultaneousImpairment(double ro, double no, double t) {
  const double olr = kSLR + kRLR;
  const double xolr = olr + 0.2 * (64 + no - kRLR);
  const double iolr = 20 * (std::pow(1 + std::pow(xolr / 8, 8), 1.0 / 8) - xolr / 8);

  const double stmro =
      -10 * std::log10(std::pow(10, -kSTMR / 10) + std::exp(-t / 4) * std::pow(10, -kTELR / 10));
  const double ist = 12 * std::pow(1 + std::pow((stmro - 13) / 6, 8), 1.0 / 8) -
                     28 * std::pow(1 + std::pow((stmro + 1) / 19.4, 35), 1.0 / 35) -
                     13 * std::pow(1 + std::pow((stmro - 3) / 33, 13), 1.0 / 13) + 29;

  const double q = 37 - 15 * std::log10(kQdu);
  const double g = 1.07 + 0.258 * q + 0.0602 * q * q;
  const double z = 46.0 / 30 - g / 40;
  const double y = (ro - 100) / 15 + 46 / 8.4 - g / 9;
  const double iq = 15 * std::log10(1 + std::pow(10, y) + std::pow(10, z));
  return iolr + ist + iq;
}

// Idte, the talker's own echo. G.107 corrects the echo term for a sidetone
// below 9 dB or above 20 dB; neither applies at the default of 15 dB.
double talkerEchoImpairment(double no, double t) {
  const double roe = -1.5 * (no - kRLR);
  const double terv =
      kTELR - 40 * std::log10((1 + t / 10) / (1 + t / 150)) + 6 * std::exp(-0.3 * t * t);
  const double re = 80 + 2.5 * (terv - 14);
  const double d = roe - re;
  return (d / 2 + std::sqrt(d * d / 4 + 100) - 1) * (1 - std::exp(-t));
}

// Idle, the listener's echo after a round trip of tr milliseconds.
double listenerEchoImpairment(double ro, double tr) {
  const double rle = 10.5 * (kWEPL + 7) * std::pow(tr + 1, -0.25);
  const double d = ro - rle;
  return d / 2 + std::sqrt(d * d / 4 + 169);
}

// Idd, the delay itself: conversation loses its flow past 100 ms.
double pureDelayImpairment(double ta) {
  if (ta <= kMinDelay) return 0;
  const double x = std::log2(ta / kMinDelay);
  return 25 * (std::pow(1 + std::pow(x, 6), 1.0 / 6) -
               3 * std::pow(1 + std::pow(x / 3, 6), 1.0 / 6) + 2);
}

double validDelay(double delayMs) {
  return delayMs > 0 ? delayMs : 0;
}

}  // namespace

double DelayImpairment(double delayMs) {
  const double ta = validDelay(delayMs);
  const double no = noisePower();
  return talkerEchoImpairment(no, ta) + listenerEchoImpairment(basicRating(no), 2 * ta) +
         pureDelayImpairment(ta);
}

double EffectiveEquipmentImpairment(double lossPct, double burstRatio) {
  const double ppl = std::clamp(lossPct, 0.0, 100.0);
  const double burstR = burstRatio > 0 ? burstRatio : 1;
  return kIe + (95 - kIe) * ppl / (ppl / burstR + kBpl);
}

double TransmissionRating(const CallConditions& c) {
  const double no = noisePower();
  const double ro = basicRating(no);
  const double ta = validDelay(c.DelayMs);
  return ro - simultaneousImpairment(ro, no, ta) - DelayImpairment(ta) -
         EffectiveEquipmentImpairment(c.LossPct, c.BurstRatio) + kA;
}

double MOSFromRating(double r) {
  if (r < 0) return 1;
  if (r > 100) return 4.5;
  // Annex B's cubic dips below 1 for R under about 6.5 (0.989 at R = 3); a
  // score on a scale of 1 to 5 never does.
  return std::max(1.0, 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6);
}

}  // namespace kestralux::probe
