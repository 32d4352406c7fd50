// Caps: inclusive limits, fixed at build time. The reports (reports.cpp) and
// the checks read the same constants, so a cap changes in one place.
#ifndef QUORVANE_CAPS_H
#define QUORVANE_CAPS_H

constexpr int CAP_DIMENSION = 60000;
constexpr int CAP_FILL = 15000000;
// Reported as recurrence_products: see factor.h for the count.
constexpr double CAP_RECURRENCE_PRODUCTS = 1.5e10;
constexpr int CAP_QUERIES = 8000000;
constexpr int CAP_OBSERVATIONS = 25000;
constexpr int CAP_LOCAL_WIDTH = 128;
constexpr int CAP_LATENT = 8;
constexpr double CAP_CONTRACTION_WORK = 1e8;

#endif  // QUORVANE_CAPS_H
