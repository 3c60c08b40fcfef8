// Runs the steps of a size ladder in order of preference with look-ahead: `workers`
// short-lived threads take the steps in order, each as soon as it is free, and the
// candidates are handed to `accept` strictly in step order. Once `accept` returns true no
// further step is started; steps already running are finished and discarded, so the
// wait after the deciding step is at most one step per worker.
//
// Look-ahead is spare capacity only: a run gets extra workers only while the ladder threads
// of the whole process (one per sequential run, one per worker) leave cores free, and once
// later runs push that count past the cores, all but one worker of each run retire after
// their current step. A request thus waits behind at most one guessed step of another.
#pragma once

#include <functional>
#include <string>

namespace app::generation::detail {

// `make(i)` builds the candidate of step i (it must be safe to call from several threads
// at once); `accept(i, bytes)` sees them in order 0, 1, ... and returns true to stop.
// An exception thrown by `make` or `accept` is rethrown here (one from `make` when its
// step's turn comes), after every worker has ended.
void run_ladder(int steps, int workers, const std::function<std::string(int)>& make,
                const std::function<bool(int, std::string&&)>& accept);

// Workers for ladder runs: two when the machine has more than one core, else one.
int ladder_workers();

}  // namespace app::generation::detail
