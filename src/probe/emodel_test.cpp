// The E-model against the values published for it.

#include "probe/emodel.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestralux::probe {
namespace {

// G.107 clause 7.7: with every parameter at its default the rating is
// R = 93.2, which Annex B turns into MOS 4.41. Both are published to the
// digits given, so each holds to half a unit of its last digit.
TEST(EModel, DefaultConnection) {
  const double r = TransmissionRating({});
  EXPECT_NEAR(r, 93.2, 0.05);
  EXPECT_NEAR(MOSFromRating(r), 4.41, 0.005);
}

// G.107 Annex B, Table B.1: the lower limits of the satisfaction classes on
// both scales. The table gives two decimals and rounds R = 80 up to 4.03
// (the formula gives 4.024), hence 0.01. Outside 0 to 100 the score is held
// at 1 and 4.5 (Annex B's formula itself gives 4.5 at R = 100), and so is it
// near R = 3, where the formula dips to 0.989.
TEST(EModel, MOSFromRating) {
  const std::pair<double, double> published[] = {
      {90, 4.34}, {80, 4.03}, {70, 3.60}, {60, 3.10}, {50, 2.58},
  };
  for (auto [r, mos] : published) {
    SCOPED_TRACE(r);
    EXPECT_NEAR(MOSFromRating(r), mos, 0.01);
  }
  const std::pair<double, double> bounds[] = {
      {-20, 1}, {-0.001, 1}, {0, 1}, {3, 1}, {6, 1}, {100, 4.5}, {100.001, 4.5}, {130, 4.5},
  };
  for (auto [r, mos] : bounds) {
    SCOPED_TRACE(r);
    EXPECT_DOUBLE_EQ(MOSFromRating(r), mos);
  }
}

// The default connection's rating as the one-way delay grows (Ta = T,
// Tr = 2T, default echo losses). Cole and Rosenbluth, "Voice over IP
// performance monitoring" (ACM SIGCOMM CCR 31(2), 2001), fitted G.107's curve
// as Id = 0.024 d + 0.11 (d - 177.3) H(d - 177.3), so R = 93.2 - Id. Their two
// straight lines meet at 177.3 ms, where any such fit is furthest from the
// curve; away from that corner, up to 300 ms, the curve stays within 0.3 of
// it, and a model that dropped the talker echo, the listener echo or the pure
// delay term would not.
TEST(EModel, RatingFollowsThePublishedDelayCurve) {
  for (double d : {0.0, 50.0, 100.0, 150.0, 200.0, 250.0, 300.0}) {
    SCOPED_TRACE(d);
    const double fit = 93.2 - (0.024 * d + 0.11 * std::max(0.0, d - 177.3));
    EXPECT_NEAR(TransmissionRating({.DelayMs = d}), fit, 0.3);
  }
  // Delay only lowers the rating, and a delay below zero is no delay.
  EXPECT_LT(DelayImpairment(20), DelayImpairment(40));
  EXPECT_LT(DelayImpairment(300), DelayImpairment(400));
  EXPECT_DOUBLE_EQ(TransmissionRating({.DelayMs = -15}), TransmissionRating({}));
}

// Ie-eff = Ie + (95 - Ie) Ppl / (Ppl / BurstR + Bpl) (G.107 clause 7.5) with
// G.113 Appendix I's Ie = 0 and Bpl = 25.1 for G.711 with packet-loss
// concealment, worked by hand to four decimals. The first row is the "about
// 4 on the R scale per percent of loss" that is usually quoted for G.711 with
// concealment.
TEST(EModel, EffectiveEquipmentImpairmentOfG711WithConcealment) {
  struct Row {
    double ppl, burstR, want;
  };
  const Row rows[] = {
      {0, 1, 0},
      {1, 1, 3.6398},      // 95 / 26.1
      {2, 1, 7.0111},      // 190 / 27.1
      {5, 1, 15.7807},     // 475 / 30.1
      {5, 2, 17.2101},     // 475 / 27.6
      {10, 4, 34.4203},    // 950 / 27.6
      {10, 0.5, 21.0643},  // 950 / 45.1: loss more even than random
      {100, 1, 75.9392},   // 9500 / 125.1
      // Out of range: clamped, or taken as random loss.
      {150, 1, 75.9392},
      {-3, 1, 0},
      {5, 0, 15.7807},
      {5, -2, 15.7807},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.ppl << "% BurstR " << row.burstR);
    EXPECT_NEAR(EffectiveEquipmentImpairment(row.ppl, row.burstR), row.want, 0.0001);
  }
}

// Loss and delay together, each against its published value: the loss
// impairment comes off the default rating of 93.2 as it stands, and the
// delay's off the fit above.
TEST(EModel, LossAndDelayAddUp) {
  struct Row {
    CallConditions c;
    double want;
  };
  const Row rows[] = {
      {{.DelayMs = 0, .LossPct = 2, .BurstRatio = 1}, 93.2 - 7.0111},
      {{.DelayMs = 0, .LossPct = 5, .BurstRatio = 2}, 93.2 - 17.2101},
      {{.DelayMs = 150, .LossPct = 1, .BurstRatio = 1}, 93.2 - 0.024 * 150 - 3.6398},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_NEAR(TransmissionRating(row.c), row.want, 0.1);
  }
}

}  // namespace
}  // namespace kestralux::probe
