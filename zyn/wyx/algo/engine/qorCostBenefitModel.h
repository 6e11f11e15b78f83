// The time model of a move's cost-benefit: the horizon of one evaluation is
// split into intervals, each weighted by the gain the cluster sees during it
// (steady, migrating, down), and the weighted sum is averaged over the
// horizon. Pure arithmetic, so the layouts can be checked on their own.
#pragma once

#include <cstdint>

// Gains in the resource's unit (MHz or MB); the worst variants are already
// capped by their normal counterparts.
struct QorCostBenefitGains {
   int64_t steady = 0;      // G: after the move, at the usual loads
   int64_t worstSteady = 0; // Gw: after the move, at the worst loads
   int64_t mig = 0;         // M: while the migration runs
   int64_t worstMig = 0;    // Mw
   int64_t down = 0;        // D: while the consumer is down
   int64_t worstDown = 0;   // Dw
};

// Times in milliseconds: migration time m (negative when unknown), down time
// dt (already 0 when ignored), stable time s, poll interval t. Answers the
// average gain over the horizon, truncated toward zero; 0 when the horizon
// (t for an unknown migration time, else max(m, t, s)) is not positive.
// Products and sums are formed in 128 bits: a poll interval or migration
// time from a dump can reach 4e12 ms, and a gain 4e9, whose product does not
// fit in 64 bits. The average itself always fits.
int64_t QorCostBenefitValue(int64_t m, int64_t dt, int64_t s, int64_t t, const QorCostBenefitGains& g);
