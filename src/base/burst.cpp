#include "base/burst.h"

#include <vector>

namespace zorvi::base {

namespace {

std::vector<Burst::Step>& steps() {
  thread_local std::vector<Burst::Step> put_off;
  return put_off;
}

}  // namespace

Burst::~Burst() {
  if (--depth() > 0) return;
  auto& list = steps();
  if (list.empty()) return;
  // Taken whole: the steps run outside the burst, so none is added meanwhile; the storage goes
  // back for the next burst.
  std::vector<Step> now;
  now.swap(list);
  for (Step step : now) step();
  now.clear();
  if (list.empty()) list.swap(now);
}

bool Burst::at_end(Step step) {
  if (!open()) return false;
  steps().push_back(step);
  return true;
}

}  // namespace zorvi::base
