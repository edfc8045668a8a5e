// Inside the layer: whether a wait on an event looks for its signal a while before it sleeps,
// and for how long (see looks.cpp). The event code calls these around each wait and set.
#pragma once
#include <atomic>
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

// The processors the process may use: its main thread's affinity mask (which the others
// inherit), bounded by its control group's CPU quota where one is set. Read now; looks use
// this count as read at most a second ago.
std::uint32_t usable_processors();

} // namespace win::internal
