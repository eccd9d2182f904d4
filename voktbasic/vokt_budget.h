// The count of the process's one memory budget: what parses, replies and
// unfinished requests in flight hold together. This library is loaded once
// per process, so its count is the one every application spends (through
// util's yx::MemoryBudget, which also sets the limit from the environment
// when it is first used) and the one the JSON reader holds its large parsed
// trees in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "VOKTBasic.h"

// The whole budget in bytes; the environment may lower it, never raise it.
constexpr size_t VOKT_MEMORY_BUDGET = size_t(256) << 20;

struct VOKTBudgetCount {
  std::atomic<size_t> used{0};
  std::atomic<size_t> limit{VOKT_MEMORY_BUDGET};
  std::atomic<const void*> first{nullptr};  // the lease that waits rather than fails
  std::atomic<bool> waiting{false};         // set while it waits: releases wake it
  std::mutex mutex;
  std::condition_variable freed;
};

VOKT_API VOKTBudgetCount& voktProcessBudget();
