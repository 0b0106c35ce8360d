#pragma once
// The name of a batch's continuity, for test messages and for comparing batches in tables.

#include "redis/sequencer.hpp"

namespace testsupport {

inline const char* name(orvanel::redis::Continuity c) {
  using orvanel::redis::Continuity;
  switch (c) {
    case Continuity::first:
      return "first";
    case Continuity::continued:
      return "continued";
    case Continuity::newRun:
      return "newRun";
    case Continuity::gap:
      return "gap";
  }
  return "?";
}

}  // namespace testsupport
