// Event and thread records: their result codes (0, 111, 138, system errors), closes that
// release parked waiters, closes raced from two threads, and joins by several threads.
#include "platform/event.h"
#include "platform/internal/handles.h"
#include "platform/internal/looks.h"
#include "platform/settings.h"
#include "platform/win/hooks.h"
#include "tests/support/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace ts = testing_support;

namespace {

// Each test ends with no handle of the layer left open and no fault armed.
class records : public ::testing::Test {
  protected:
    void SetUp() override { handles_before_ = ts::open_handles(); }
    void TearDown() override {
        fault_clear();
        EXPECT_EQ(ts::open_handles_settled(handles_before_), handles_before_);
    }
    std::uint32_t handles_before_ = 0;
};

// Gives other threads a moment to reach their waits; the tests hold whichever way it goes.
void let_them_park() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(records, event_created_signalled_passes_one_wait_then_blocks_until_set) {
    G_EVENT ev{};
    ev.create(true);
    EXPECT_EQ(ev.wait(), 0u);
    std::atomic<int> woke{0};
    std::thread waiter([&] {
        EXPECT_EQ(ev.wait(), 0u);
        woke = 1;
    });
    let_them_park();
    EXPECT_EQ(woke.load(), 0) << "the first wait consumed the signal";
    EXPECT_EQ(ev.set(), 0u);
    waiter.join();
    EXPECT_EQ(woke.load(), 1);
    ev.close();
}

TEST_F(records, sets_without_a_waiter_collapse_into_one_signal) {
    G_EVENT ev{};
    ev.create(false);
    EXPECT_EQ(ev.set(), 0u);
    EXPECT_EQ(ev.set(), 0u);
    EXPECT_EQ(ev.wait(), 0u);
    std::atomic<int> woke{0};
    std::thread waiter([&] {
        ev.wait();
        woke = 1;
    });
    let_them_park();
    EXPECT_EQ(woke.load(), 0);
    ev.close(); // also how the owner tells the waiter to stop
    waiter.join();
}

TEST_F(records, each_set_releases_one_parked_waiter_even_in_quick_succession) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0) released.fetch_add(1);
        });
    let_them_park();
    // Two sets before any woken waiter has run: both must release one (no signal merges).
    SetEvent(h);
    SetEvent(h);
    for (int i = 0; i < 200 && released.load() < 2; ++i) let_them_park(); // bounded
    let_them_park();
    EXPECT_EQ(released.load(), 2) << "two sets, two waiters released; the third stays parked";
    SetEvent(h);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(released.load(), 3);
    // Sets with nobody waiting keep one signal only.
    SetEvent(h);
    SetEvent(h);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 10), WAIT_TIMEOUT);
    CloseHandle(h);
}

TEST_F(records, invalid_or_closed_event_gives_111_at_once) {
    G_EVENT never{};
    EXPECT_EQ(never.set(), 111u);
    EXPECT_EQ(never.wait(), 111u);
    never.close(); // nothing to do

    fault_inject("CreateEventW", ERROR_NO_SYSTEM_RESOURCES);
    G_EVENT failed{};
    failed.create(true);
    EXPECT_EQ(failed.valid.load(), 0);
    EXPECT_EQ(failed.h_event, nullptr);
    EXPECT_EQ(failed.wait(), 111u);
    failed.close();

    G_EVENT closed{};
    closed.create(true);
    closed.close();
    EXPECT_EQ(closed.h_event, nullptr);
    EXPECT_EQ(closed.set(), 111u);
    EXPECT_EQ(closed.wait(), 111u);
    closed.close(); // a second close does nothing
}

TEST_F(records, failing_system_calls_give_their_error_and_wait_results_map) {
    G_EVENT ev{};
    ev.create(false);
    fault_inject("SetEvent", ERROR_INVALID_HANDLE);
    EXPECT_EQ(ev.set(), ERROR_INVALID_HANDLE);
    fault_inject("WaitForSingleObject", ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ev.wait(), ERROR_INVALID_PARAMETER);
    const struct {
        DWORD result;
        uint32_t code;
    } results[] = {{WAIT_OBJECT_0, 0}, {WAIT_ABANDONED, 0}, {WAIT_TIMEOUT, 138}};
    for (const auto& r : results) {
        SCOPED_TRACE(r.result);
        fault_value("WaitForSingleObject", r.result);
        EXPECT_EQ(ev.wait(), r.code);
    }
    fault_clear();
    ev.close();
}

TEST_F(records, a_wait_on_a_handle_closed_underneath_fails_without_touching_it) {
    HANDLE h = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(CloseHandle(h));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_FALSE(CloseHandle(h));
    // A new event does not take the closed value: the stale handle stays refused.
    HANDLE next = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_NE(next, h);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(next, INFINITE), WAIT_OBJECT_0);
    CloseHandle(next);
}

TEST_F(records, close_releases_a_parked_waiter_with_111) {
    G_EVENT ev{};
    ev.create(false);
    uint32_t result = 0;
    std::thread waiter([&] { result = ev.wait(); });
    let_them_park();
    ev.close();
    waiter.join();
    EXPECT_EQ(result, 111u);
}

TEST_F(records, close_releases_every_waiter_at_once) {
    G_EVENT ev{};
    ev.create(false);
    constexpr int count = 31; // the most senders that can park on one slot's free event
    std::vector<uint32_t> results(count, 0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < count; ++i) waiters.emplace_back([&, i] { results[i] = ev.wait(); });
    let_them_park();
    ev.close();
    for (std::thread& t : waiters) t.join();
    for (int i = 0; i < count; ++i) EXPECT_EQ(results[i], 111u) << "waiter " << i;
}

TEST_F(records, closes_raced_from_two_threads_signal_once_and_release_once) {
    for (int round = 0; round < 50; ++round) {
        G_EVENT ev{};
        ev.create(false);
        // The second SetEvent and the second CloseHandle of the round would fail: if the
        // faults are still armed afterwards, each call happened exactly once.
        fault_inject("SetEvent", ERROR_INVALID_HANDLE, 1, 1);
        fault_inject("CloseHandle", ERROR_INVALID_HANDLE, 1, 1);
        uint32_t result = 0;
        std::thread waiter([&] { result = ev.wait(); });
        std::atomic<bool> go{false};
        auto closer = [&] {
            while (!go.load()) {
            }
            ev.close();
        };
        std::thread a(closer), b(closer);
        go = true;
        a.join();
        b.join();
        waiter.join();
        EXPECT_EQ(result, 111u);
        HANDLE probe = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        EXPECT_FALSE(SetEvent(probe)) << "SetEvent ran twice in round " << round;
        EXPECT_FALSE(CloseHandle(probe)) << "CloseHandle ran twice in round " << round;
        fault_clear();
        CloseHandle(probe);
    }
}

TEST_F(records, sets_and_waits_racing_a_close_end_with_111) {
    for (int round = 0; round < 100; ++round) {
        G_EVENT ev{};
        ev.create(false);
        uint32_t set_end = 0, wait_end = 0;
        std::atomic<int> running{0};
        std::thread setter([&] {
            running.fetch_add(1);
            while ((set_end = ev.set()) == 0) {
            }
        });
        std::thread waiter([&] {
            running.fetch_add(1);
            while ((wait_end = ev.wait()) == 0) {
            }
        });
        // Round 0 closes at once, maybe before either loop runs; every later round once both
        // loops run, after a spin that grows with the round, so that the close meets them at
        // different points. A spin, not yields: on a loaded machine each yield can hand the
        // processor away for a whole time slice, and the rounds stretch to minutes.
        while (round > 0 && running.load() < 2) std::this_thread::yield();
        std::atomic<int> spin{0};
        while (spin.load(std::memory_order_relaxed) < round * 100)
            spin.fetch_add(1, std::memory_order_relaxed);
        ev.close();
        setter.join();
        waiter.join();
        EXPECT_EQ(set_end, 111u);
        EXPECT_EQ(wait_end, 111u);
    }
}

TEST_F(records, set_raced_with_wait_never_loses_the_signal) {
    G_EVENT ping{}, pong{};
    ping.create(false);
    pong.create(false);
    constexpr int rounds = 20000;
    std::thread echo([&] {
        for (int i = 0; i < rounds; ++i) {
            ASSERT_EQ(ping.wait(), 0u);
            ASSERT_EQ(pong.set(), 0u);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        ASSERT_EQ(ping.set(), 0u);
        ASSERT_EQ(pong.wait(), 0u);
    }
    echo.join();
    ping.close();
    pong.close();
}

// ---- looks: a wait may look for its signal a while before it sleeps ----

namespace wi = win::internal;

constexpr std::uint64_t ms_ns = 1000000;
constexpr std::uint64_t clock_start = 1000000 * ms_ns; // a monotonic time well past zero

// One tell into a window: which thread tells, when (ms after clock_start), the run delay it
// has had so far (ms), and whether the processors count as scarce after it.
struct window_tell {
    int thread;
    double at_ms;
    double run_delay_ms;
    bool scarce_after;
};

struct window_row {
    const char* what;
    std::vector<window_tell> tells;
};

std::uint64_t ms(double value) {
    return std::uint64_t(value * double(ms_ns));
}

// A window counts what its threads waited for processors while it lasted, whatever order
// their tells come in: a tell whose clock was read before another thread ended the window
// neither moves the window back nor clears what that thread found, and a delay built up
// over seconds counts at the rate it was built up at, not whole in one window.
TEST(run_delay_window, marks_processors_scarce_after_a_window_whose_threads_waited_its_length) {
    const std::vector<window_row> rows = {
        {"tells in order",
         {{0, 0, 0, false},     // the first tell ends the window that never began
          {1, 50, 5000, false}, // a thread's first tell only sets where it counts from
          {0, 100, 80, false},  // ends the window: 80 ms waited in 100
          {1, 150, 5090, false},
          {0, 200, 160, true},    // 90 + 80 ms in 100
          {1, 250, 5090, true},   // waited no more, but the window is not over
          {0, 300, 160, false}}}, // ends the window: nothing waited in it
        {"a tell read before the window ended, told after it",
         {{0, 0, 0, false},
          {1, 0, 0, false},
          {1, 200, 200, true},      // thread 1 waited all along
          {0, 199.995, 1000, true}, // read 5 us before that end, told after it
          {0, 300, 1100, true},     // the window that began at 200 ends at 300
          {1, 400, 200, false}}},   // and the next one, 100 ms on, holds no wait
        {"a long idle span",
         {{0, 0, 0, false},
          {1, 1, 0, false},
          {1, 30000, 0, false},    // ends a window of 30 s
          {0, 30050, 3000, false}, // 3 s waited over 30 s: a tenth of the time
          {1, 30100, 10, false},   // a tenth and 10 ms in a window of 100 ms
          {0, 30150, 3100, false}, // waited all of its last 100 ms
          {1, 30200, 110, true}}}, // and so did this one
    };
    for (const window_row& row : rows) {
        SCOPED_TRACE(row.what);
        wi::run_delay_window window;
        wi::run_delay_teller threads[2];
        for (std::size_t i = 0; i < row.tells.size(); ++i) {
            const window_tell& t = row.tells[i];
            window.tell(threads[t.thread], clock_start + ms(t.at_ms), ms(t.run_delay_ms));
            EXPECT_EQ(window.scarce.load(), t.scarce_after)
                << "after tell " << i << " (thread " << t.thread << " at " << t.at_ms << " ms)";
        }
    }
}

// The files of a control group hierarchy, for one row of the quota table.
const std::vector<std::pair<std::string, std::string>>* cgroup_files = nullptr;

bool read_cgroup_file(const char* path, char* text, std::size_t size) {
    for (const auto& [name, content] : *cgroup_files)
        if (name == path) {
            std::snprintf(text, size, "%s", content.c_str());
            return !content.empty();
        }
    return false;
}

struct quota_row {
    const char* what;
    std::string proc_self_cgroup;
    std::vector<std::pair<std::string, std::string>> files; // under the root "/cg"
    std::uint32_t processors;                               // 0: no quota
};

// A path of 60 nested groups, over 1000 characters long.
std::string long_group_path() {
    std::string path;
    for (int i = 0; i < 60; ++i) path += "/group-" + std::to_string(100000000 + i);
    return path;
}

// The CPU quota is read from the unified hierarchy's cpu.max of the process's group and of
// every group above it; the least one counts, a fraction of a processor rounded up.
TEST(cgroup_quota, is_the_least_cpu_max_of_the_process_group_and_those_above_it) {
    const std::string deep = long_group_path();
    const std::string hybrid = "12:cpu,cpuacct:/\n4:memory:/user.slice\n1:name=systemd:/\n";
    const std::vector<quota_row> rows = {
        {"the root group, as in a container with its own namespace",
         "0::/\n",
         {{"/cg/cpu.max", "100000 100000\n"}},
         1},
        {"the root group without a quota file", "0::/\n", {}, 0},
        {"a hybrid host whose cpu controller is not on the unified hierarchy",
         hybrid + "0::/\n",
         {{"/cg/cpu.max", ""}},
         0},
        {"no unified line", "12:cpu,cpuacct:/limited\n", {{"/cg/limited/cpu.max", "1 2\n"}}, 0},
        {"nested groups: the least quota wins",
         hybrid + "0::/a/b/c\n",
         {{"/cg/a/cpu.max", "200000 100000\n"},
          {"/cg/a/b/cpu.max", "max 100000\n"},
          {"/cg/a/b/c/cpu.max", "600000 100000\n"}},
         2},
        {"a quota above the group only",
         "0::/a/b\n",
         {{"/cg/cpu.max", "max 100000\n"}, {"/cg/a/cpu.max", "300000 100000\n"}},
         3},
        {"max everywhere",
         "0::/a/b\n",
         {{"/cg/a/cpu.max", "max 100000\n"}, {"/cg/a/b/cpu.max", "max 100000\n"}},
         0},
        {"a fractional quota rounds up", "0::/a\n", {{"/cg/a/cpu.max", "150000 100000\n"}}, 2},
        {"less than one processor is one", "0::/a\n", {{"/cg/a/cpu.max", "50000 100000\n"}}, 1},
        {"a long path",
         hybrid + "0::" + deep + "\n",
         {{"/cg" + deep + "/cpu.max", "100000 100000\n"}, {"/cg/cpu.max", "400000 100000\n"}},
         1},
    };
    for (const quota_row& row : rows) {
        SCOPED_TRACE(row.what);
        cgroup_files = &row.files;
        EXPECT_EQ(wi::cgroup_quota_from(row.proc_self_cgroup.c_str(), "/cg", read_cgroup_file),
                  row.processors);
    }
    cgroup_files = nullptr;
}

// Keeps the calling thread on `cpu` while it lives; then on the processors it had before.
class processor_pin {
  public:
    explicit processor_pin(int cpu) {
        pthread_getaffinity_np(pthread_self(), sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~processor_pin() {
        if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
    }
    bool pinned() const { return pinned_; }

  private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

// The first two processors this thread may use; -1 where there are fewer.
std::pair<int, int> two_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    int found[2] = {-1, -1};
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
        if (CPU_ISSET(cpu, &set)) found[n++] = cpu;
    return {found[0], found[1]};
}

// The layer counts the processors of the process's affinity mask (bounded by a quota), or
// those a test gives it.
TEST_F(records, usable_processors_follow_the_affinity_mask_or_a_count_given_by_a_test) {
    {
        processor_pin one(two_processors().first); // the main thread's mask is the process's
        ASSERT_TRUE(one.pinned());
        EXPECT_EQ(wi::usable_processors(), 1u);
    }
    EXPECT_GE(wi::usable_processors(), 1u);
    fault_value("processors", 6);
    EXPECT_EQ(wi::usable_processors(), 6u);
    fault_clear();
    wi::usable_processors();
}

// How the process's threads' run delay (their time spent waiting for a processor) goes on
// during a phase, as the layer reads it: it stays as it is, or it grows four times as fast
// as time passes (four threads waiting all along).
enum class run_delay { still, growing };

enum class looks_seen { none, some, either }; // looks begun during a phase

// One phase of a ping-pong: `rounds` hand-overs whose answer comes `delay` after the call,
// with the layer given `processors` usable processors, the threads' run delay as `waited`
// says, and the looks expected meanwhile. The two threads play on two processors whatever the
// layer is given: what a phase shows then comes from the count alone, not from how the host
// shares one processor between them and whatever else runs there.
struct pong_phase {
    int rounds;
    std::chrono::microseconds delay;
    std::uint32_t processors;
    run_delay waited;
    looks_seen looks;
};

struct look_row {
    const char* what;
    std::vector<pong_phase> phases;
    bool budget_at_end; // the answered event would look at the end
};

// The run delay the layer reads (through the "schedstat" fault value), made to grow as a
// phase asks while it runs.
class run_delay_feed {
  public:
    run_delay_feed() { fault_value("schedstat", value_); }
    void set(run_delay waited) {
        feed();
        growing_ = waited == run_delay::growing;
        since_ = std::chrono::steady_clock::now();
        from_ = value_;
    }
    // Brings the reported run delay up to now.
    void feed() {
        if (!growing_) return;
        auto passed = std::chrono::steady_clock::now() - since_;
        value_ = from_ + 4 * std::uint64_t(std::chrono::nanoseconds(passed).count());
        fault_value("schedstat", value_);
    }

  private:
    std::uint64_t value_ = 0;
    bool growing_ = false;
    std::chrono::steady_clock::time_point since_{};
    std::uint64_t from_ = 0;
};

// Two threads playing ping-pong, phase after phase: one sets `ping` and waits for `pong`, the
// other sets `pong` each phase's delay after each ping, each on a processor of its own. The
// same two threads play every phase, as a slot's threads serve one stream after another.
// Before each phase the layer is given the phase's processors and run delay, and both threads
// tell their run delay three times, a window apart: whatever they or an earlier test told
// before, the window as the phase begins holds only what the phase asks for. Returns the looks
// begun during each phase.
class ping_pong {
  public:
    ping_pong(G_EVENT& ping, G_EVENT& pong, const std::vector<pong_phase>& phases)
        : ping_(ping), pong_(pong), phases_(phases) {}

    std::vector<std::uint64_t> play() {
        std::thread call([&] { run(&ping_pong::call_phase, true); });
        std::thread answer([&] { run(&ping_pong::answer_phase, false); });
        std::vector<std::uint64_t> looks;
        for (std::size_t i = 0; i < phases_.size() && !failed_; ++i) looks.push_back(lead(i));
        release(steps_per_phase * phases_.size()); // lets both threads go, whatever happened
        call.join();
        answer.join();
        return looks;
    }

  private:
    static constexpr std::size_t tells_per_phase = 3;
    static constexpr std::size_t steps_per_phase = tells_per_phase + 1; // the tells, the play

    // One phase from this (the process's main) thread: puts in place what it asks for, lets
    // the two threads tell and then play, and waits for their end.
    std::uint64_t lead(std::size_t i) {
        const pong_phase& phase = phases_[i];
        fault_value("processors", phase.processors);
        EXPECT_EQ(wi::usable_processors(), phase.processors);
        feed_.set(phase.waited);
        std::size_t first = i * steps_per_phase;
        for (std::size_t step = first; step < first + tells_per_phase && !failed_; ++step) {
            feeding_sleep(std::chrono::milliseconds(110)); // more than a window since a tell
            step_through(step);
        }
        std::uint64_t looks_before = wi::looks_begun();
        step_through(first + tells_per_phase);
        std::uint64_t looks = wi::looks_begun() - looks_before;
        feed_.set(run_delay::still);
        return looks;
    }

    void feeding_sleep(std::chrono::milliseconds span) {
        auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            feed_.feed();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Releases one step and waits (at most 10 s) until both threads have done it.
    void step_through(std::size_t step) {
        release(step);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::unique_lock<std::mutex> hold(lock_);
        while (finished_[step] < 2 && std::chrono::steady_clock::now() < deadline) {
            changed_.wait_for(hold, std::chrono::milliseconds(2));
            feed_.feed();
        }
        if (finished_[step] < 2) failed_ = true;
        EXPECT_FALSE(failed_) << "step " << step << " did not end";
    }

    void release(std::size_t step) {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = step + 1;
        changed_.notify_all();
    }

    // One of the two threads: each step once it is released; a phase's play on the processor
    // it asks for.
    void run(void (ping_pong::*phase_of)(const pong_phase&), bool caller) {
        std::size_t steps = steps_per_phase * phases_.size();
        for (std::size_t step = 0; step < steps; ++step) {
            {
                std::unique_lock<std::mutex> hold(lock_);
                if (!changed_.wait_for(hold, std::chrono::seconds(10),
                                       [&] { return released_ > step; }) ||
                    released_ > steps)
                    return;
            }
            if (failed_) return;
            const pong_phase& phase = phases_[step / steps_per_phase];
            if (step % steps_per_phase < tells_per_phase) {
                wi::tell_run_delay(wi::now_ns());
            } else {
                auto [first, second] = two_processors();
                processor_pin pin(caller ? first : second);
                (this->*phase_of)(phase);
            }
            std::lock_guard<std::mutex> hold(lock_);
            ++finished_[step];
            changed_.notify_all();
        }
    }

    void call_phase(const pong_phase& phase) {
        for (int i = 0; i < phase.rounds; ++i) {
            EXPECT_EQ(ping_.set(), 0u);
            EXPECT_EQ(pong_.wait(), 0u);
        }
    }

    void answer_phase(const pong_phase& phase) {
        for (int i = 0; i < phase.rounds; ++i) {
            EXPECT_EQ(ping_.wait(), 0u);
            if (phase.delay.count() > 0) std::this_thread::sleep_for(phase.delay);
            EXPECT_EQ(pong_.set(), 0u);
        }
    }

    G_EVENT& ping_;
    G_EVENT& pong_;
    const std::vector<pong_phase>& phases_;
    run_delay_feed feed_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t released_ = 0;               // steps released so far
    int finished_[8 * steps_per_phase] = {}; // threads done with each step
    std::atomic<bool> failed_{false};
};

// An event looks only after its waits have shown that a look would meet the set: sets that
// answer at once make a stream's two threads look (also when each first has to be woken), sets
// that come milliseconds later leave it sleeping at once and costing nothing, a stream that
// slows down stops looking, and where only one processor may be used, or the process's threads
// are waiting for processors, no look begins, since it would hold a processor that the thread
// that sets the event may need; once processors are free again, looks begin again. The layer
// is given its processors and run delays, so that each row shows the same on any host with two
// processors to play on.
TEST_F(records, an_event_looks_only_while_looks_meet_its_sets_and_a_processor_is_free) {
    using std::chrono::microseconds;
    constexpr run_delay still = run_delay::still;
    constexpr run_delay growing = run_delay::growing;
    constexpr looks_seen none = looks_seen::none;
    constexpr looks_seen some = looks_seen::some;
    constexpr looks_seen either = looks_seen::either;
    const std::vector<look_row> rows = {
        {"sets at once give a budget after a few waits",
         {{40, microseconds(0), 2, still, some}},
         true},
        {"sets after 3 ms give none", {{12, microseconds(3000), 2, still, either}}, false},
        {"fast then slow falls back to none",
         {{40, microseconds(0), 2, still, some}, {12, microseconds(3000), 2, still, either}},
         false},
        {"one usable processor begins no look",
         {{40, microseconds(0), 2, still, some}, {12, microseconds(0), 1, still, none}},
         true},
        {"threads waiting for processors begin no look",
         {{40, microseconds(0), 2, growing, none}},
         true},
        {"looks stop while threads wait for processors and begin again once they are free",
         {{40, microseconds(0), 2, still, some},
          {40, microseconds(0), 2, growing, none},
          {40, microseconds(0), 2, still, some}},
         true},
    };
    if (two_processors().second < 0)
        GTEST_SKIP() << "one processor in the affinity mask: the two threads need one each";
    for (const look_row& row : rows) {
        SCOPED_TRACE(row.what);
        G_EVENT ping{}, pong{};
        ping.create(false);
        pong.create(false);
        EXPECT_EQ(wi::event_look_budget(pong.h_event), 0u) << "a new event looks";
        ASSERT_LE(row.phases.size(), 8u);
        std::vector<std::uint64_t> looks = ping_pong(ping, pong, row.phases).play();
        EXPECT_EQ(wi::event_look_budget(pong.h_event) != 0, row.budget_at_end);
        for (std::size_t i = 0; i < looks.size(); ++i) {
            if (row.phases[i].looks == none) {
                EXPECT_EQ(looks[i], 0u) << "phase " << i;
            } else if (row.phases[i].looks == some) {
                EXPECT_GT(looks[i], 0u) << "phase " << i;
            }
        }
        ping.close();
        pong.close();
    }
    fault_clear();
    wi::usable_processors(); // counted again as the host has them
}

DWORD count_up(LPVOID argument) {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return 0;
}

DWORD wait_for_event(LPVOID argument) {
    static_cast<G_EVENT*>(argument)->wait();
    return 0;
}

TEST_F(records, thread_starts_with_the_reservation_and_joins_any_number_of_times) {
    std::atomic<int> runs{0};
    G_THREAD t{};
    ASSERT_EQ(t.start(count_up, &runs), 0u);
    EXPECT_EQ(t.started, 1);
    EXPECT_EQ(t.stack_size, stack_reservation);
    EXPECT_EQ(t.creation_flags, STACK_SIZE_PARAM_IS_A_RESERVATION);
    EXPECT_NE(t.h_thread, nullptr);
    EXPECT_EQ(t.join(), 0u);
    EXPECT_EQ(t.join(), 0u);
    EXPECT_EQ(runs.load(), 1);
    t.close();
    EXPECT_EQ(t.started, 0);
    EXPECT_EQ(t.h_thread, nullptr);
    EXPECT_EQ(t.join(), 111u);
    t.close();
}

TEST_F(records, several_threads_join_one_thread) {
    G_EVENT release{};
    release.create(false);
    G_THREAD t{};
    ASSERT_EQ(t.start(wait_for_event, &release), 0u);
    std::vector<uint32_t> results(4, 99);
    std::vector<std::thread> joiners;
    for (int i = 0; i < 4; ++i) joiners.emplace_back([&, i] { results[i] = t.join(); });
    let_them_park();
    release.set();
    for (std::thread& j : joiners) j.join();
    for (uint32_t r : results) EXPECT_EQ(r, 0u);
    t.close();
    release.close();
}

TEST_F(records, join_of_a_thread_never_started_or_failed_to_start_gives_111) {
    G_THREAD never{};
    EXPECT_EQ(never.join(), 111u);
    never.close();
    fault_inject("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
    G_THREAD failed{};
    std::atomic<int> runs{0};
    EXPECT_EQ(failed.start(count_up, &runs), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(failed.started, 0);
    EXPECT_EQ(failed.join(), 111u);
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(records, thread_whose_stack_cannot_be_had_fails_with_8_and_leaves_nothing_open) {
    std::atomic<int> runs{0};
    SetLastError(0);
    HANDLE h = CreateThread(nullptr, SIZE_T(1) << 44, count_up, &runs,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(records, thread_handle_outlives_its_thread_until_closed) {
    std::atomic<int> runs{0};
    HANDLE h = CreateThread(nullptr, 0, count_up, &runs, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0)
        << "a finished thread stays signalled";
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED);
}

} // namespace
