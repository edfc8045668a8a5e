// Inside the layer: whether a wait on an event looks for its signal a while before it sleeps,
// and for how long (see looks.cpp). The event code calls these around each wait and set.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace win::internal {

// What an event has learnt of its waits; zero-filled is an event that has learnt nothing and
// does not look.
struct event_looks {
    std::atomic<std::uint32_t> met_share; // share of its recent waits a look would have met
    std::atomic<std::uint32_t> met_ns;    // how long those waits took, on average
    std::atomic<std::uint64_t> set_at;    // when the latest set began (monotonic ns)
    std::atomic<std::uint32_t> set_stall; // how long that set's thread had just overslept

    void reset();
};

std::uint64_t now_ns();

// Called by a set before it publishes its signal (with release order).
void note_set(event_looks& looks, std::uint64_t now);

// Looks for `word` to show a signal or a close (a bit of `wanted`) within the event's budget,
// from `began` on; returns the word as last read, and in *in_vain whether a look began and ran
// out. Only waits without a time limit look.
std::uint32_t look_for_signal(event_looks& looks, const std::atomic<std::uint32_t>& word,
                              std::uint32_t wanted, std::uint64_t began, bool* in_vain);

// Called once a wait without a time limit has taken its signal: `began` is when it found none
// (0 when it found one at once), `asleep_at` when it went to sleep, if a set had to wake it
// (else 0), `looked_in_vain` whether it looked first and the look ran out.
void learn_from_wait(event_looks& looks, std::uint64_t began, std::uint64_t asleep_at,
                     bool looked_in_vain);

// How long a wait would now look, in ns; 0 for none.
std::uint64_t look_budget(const event_looks& looks);

// Looks begun since the process started.
std::uint64_t looks_begun();

// ---- processors wanted by the process's own threads ----

// One thread's account of its run delay (the time it spent ready to run, waiting for a
// processor), as it last told it.
struct run_delay_teller {
    std::uint64_t told_at = 0;   // when it last told (monotonic ns); 0 before its first tell
    std::uint64_t run_delay = 0; // its run delay as then read
};

// Where the threads' run delays are added up, a window of 100 ms at a time; the processors
// count as scarce from a window whose told delays add up to at least one window's length
// until the next window ends. Every thread tells into the one of the process; a test may
// drive one of its own with times it chooses.
struct run_delay_window {
    std::atomic<std::uint64_t> began{0};   // when the window began (monotonic ns)
    std::atomic<std::uint64_t> told_ns{0}; // what the tells in it added so far
    std::atomic<bool> scarce{false};       // as the last window ended

    // `teller` tells its run delay so far, `run_delay`, read at `now`; a thread's first tell
    // only sets where it counts from. Ends the window when it is over.
    void tell(run_delay_teller& teller, std::uint64_t now, std::uint64_t run_delay);
};

// Tells the calling thread's run delay into the process's window when a window has passed
// since it last told (a wait does this before it looks); returns the time after the tell
// (`now` when it was not yet due).
std::uint64_t tell_run_delay(std::uint64_t now);

// Reads the small text file at `path` whole into `text` (at most size - 1 bytes and a NUL);
// false where it cannot.
using text_reader = bool (*)(const char* path, char* text, std::size_t size);

// The least CPU quota (cpu.max) of the control group named by the unified-hierarchy line
// ("0::PATH") of `proc_self_cgroup` and of the groups above it, whose directories lie under
// `root`, read with `read`: in whole processors, a fraction rounded up; 0 where none is set.
std::uint32_t cgroup_quota_from(const char* proc_self_cgroup, const char* root, text_reader read);

// The processors the process may use: its main thread's affinity mask (which the others
// inherit), bounded by its control group's CPU quota where one is set. Read now; looks use
// this count as read at most a second ago.
std::uint32_t usable_processors();

} // namespace win::internal
