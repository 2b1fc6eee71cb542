#pragma once

// The E-model of ITU-T G.107 for one G.711 call with packet-loss concealment:
// every parameter at its G.107 default except the three that a network
// measurement supplies (delay, loss and how bursty the loss is). Plain
// arithmetic on its arguments, so any task may call it at any time.
namespace kestralux::probe {

// What the network does to a call.
struct CallConditions {
  // Absolute one-way (mouth-to-ear) delay Ta in milliseconds; the echo
  // terms take T = Ta and a round trip Tr = 2 Ta, as G.107 does when nothing
  // else is known. Below 0 counts as 0.
  double DelayMs = 0;
  // Packet loss Ppl in percent, 0 to 100; outside that range it is clamped.
  double LossPct = 0;
  // BurstR: 1 for random loss, above 1 for loss that comes in bursts. Not
  // above 0 (or not a number) counts as 1.
  double BurstRatio = 1;
};

// The transmission rating factor R = Ro - Is - Id - Ie-eff + A (G.107
// clause 7.1): 93.2 for no delay and no loss.
double TransmissionRating(const CallConditions& conditions);

// The delay impairment Id = Idte + Idle + Idd (G.107 clause 7.4) of a one-way
// delay in milliseconds, with the default echo losses (TELR 65 dB, WEPL
// 110 dB).
double DelayImpairment(double delayMs);

// The effective equipment impairment Ie-eff (G.107 clause 7.5) of G.711 with
// packet-loss concealment: Ie 0 and Bpl 25.1 (G.113 Appendix I).
double EffectiveEquipmentImpairment(double lossPct, double burstRatio);

// The estimated mean opinion score (conversational quality) of a rating
// (G.107 Annex B): 1 below R = 0, 4.5 above R = 100, and never below 1
// (the formula dips to 0.989 near R = 3).
double MOSFromRating(double r);

}  // namespace kestralux::probe
