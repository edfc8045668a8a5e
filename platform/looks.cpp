// Looking for an event's signal before sleeping.
// A slot's reader and writer hand each payload over through events. While they exchange a
// stream, the other side's set mostly follows within microseconds (a send or a receive), and a
// waiter that looks for it that long saves a futex sleep and wake-up: two system calls, two
// switches of threads, and the wake-up's latency, which stalls the other side as well. While
// sets come late (light load, an idle slot), looking is only burnt processor time.
//
// A look is worth at most what the sleep and wake-up it saves cost, and that differs by
// machine: a few microseconds on an idle machine whose processors poll, tens on a virtual one
// whose idle processors halt. So the layer times its wake-ups (from a set to the moment the
// sleeper it woke runs again), and a look lasts that cost plus a few of the delays its event's
// waits usually have: a look in vain then costs little more than the sleep it tried to save.
// Each event learns what share of its waits a look of a wake-up's cost would have met, and a
// wait looks only while at least half of them were met; a look that runs out counts against its
// event like any other late set.
// A set whose own thread had just been woken late carries that delay, so that the waiter does
// not count it: two threads that each sleep on every hand-over would otherwise teach each other
// that their sets come late, and never begin to look.
//
// Looks need a processor for the setter besides the looker's: where the process may use only
// one, none begins; at most half of the usable ones look at once; none while the process's
// threads have lately been waiting for processors (many busy slots, a busy host), and none for
// a moment after a look was preempted, as other threads then want the processors.
#include "platform/internal/looks.h"
#include "platform/internal/fault.h"
#include "platform/internal/text_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace win::internal {
namespace {

constexpr std::uint64_t look_most_ns = 100000;   // the longest look, however dear wake-ups are
constexpr std::uint64_t look_least_ns = 1000;    // a shorter look is not worth beginning
constexpr std::uint64_t met_delays_per_look = 4; // a look lasts at most this many met delays
constexpr std::int32_t share_one = 256;          // all of an event's waits, in fixed point
constexpr std::uint32_t share_to_look = share_one / 2; // looks while half its waits were met
constexpr std::int64_t wait_weight = 8;                // a wait counts an eighth in its event
constexpr std::int64_t wake_weight = 16;               // a wake-up counts a sixteenth
constexpr std::uint64_t preempted_gap_ns = 50000; // a gap this long between two clock reads
constexpr std::uint64_t crowded_ns = 200000;      // no look for this long after such a gap
constexpr int rounds_per_clock_read = 16;         // spin-wait hints between two clock reads
constexpr std::uint64_t asleep_least_ns = 5000; // a thread this long in its sleep is asleep
constexpr std::uint64_t processors_every_ns = 1000000000; // the usable processors, read anew
constexpr std::size_t cgroup_dir_size = 4352; // a group's directory: the root and a path of 4096

// Shared by every looker; kept on one line of their own.
struct alignas(64) look_counts {
    std::atomic<std::uint32_t> looking{0};       // threads looking for a signal now
    std::atomic<std::uint64_t> begun{0};         // looks begun since the start
    std::atomic<std::uint64_t> crowded_until{0}; // no thread looks before this time
};
look_counts counts;

// What a wake-up costs here: the average delay from a set to the moment the thread it woke
// runs again; 0 until a wake-up has been timed.
alignas(64) std::atomic<std::uint32_t> wake_ns{0};

// How long this thread's latest wait went on after its set, asleep; 0 when it did not sleep.
thread_local std::uint32_t my_stall = 0;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Folds `sample` into `average`, weighing it 1/`weight`; a first sample stands alone when
// `first_alone`. Two threads folding at once may lose one sample: the next ones correct it.
void fold(std::atomic<std::uint32_t>& average, std::uint64_t sample, std::int64_t weight,
          bool first_alone) {
    std::int64_t a = average.load(std::memory_order_relaxed);
    std::int64_t s = std::int64_t(sample);
    std::int64_t next = first_alone && a == 0 ? s : a + (s - a) / weight;
    average.store(std::uint32_t(next), std::memory_order_relaxed);
}

// ---- usable processors ----

// The CPU quota set on the control group at `dir` ("QUOTA PERIOD" in cpu.max, or "max" for
// none), in whole processors rounded up (a quota of 1.5 lets two threads run at once for part
// of each period); 0 for none.
std::uint32_t quota_at(const char* dir, text_reader read) {
    char path[cgroup_dir_size + 16];
    char text[64];
    std::snprintf(path, sizeof path, "%s/cpu.max", dir);
    if (!read(path, text, sizeof text) || std::strncmp(text, "max", 3) == 0) return 0;
    unsigned long long quota = 0, period = 0;
    if (std::sscanf(text, "%llu %llu", &quota, &period) != 2 || period == 0) return 0;
    return std::uint32_t(std::max(1ull, (quota + period - 1) / period));
}

// The process's own group in the unified hierarchy: the path of the line "0::PATH" of
// /proc/self/cgroup, and its length; nullptr where there is no such line.
const char* unified_group(const char* text, std::size_t* length) {
    const char* line = std::strncmp(text, "0::", 3) == 0 ? text : std::strstr(text, "\n0::");
    if (line == nullptr) return nullptr;
    line += line == text ? 3 : 4;
    *length = std::strcspn(line, "\n");
    return line;
}

// The least CPU quota of the process's control group and of those above it (the unified
// hierarchy mounted at /sys/fs/cgroup); 0 where none is set. A file cut short by the buffer
// may have lost the end of the group's name, so none is read from it.
std::uint32_t cgroup_quota() {
    char text[cgroup_dir_size + 512];
    if (!read_text_file("/proc/self/cgroup", text, sizeof text)) return 0;
    if (std::strlen(text) == sizeof text - 1) return 0;
    return cgroup_quota_from(text, "/sys/fs/cgroup", read_text_file);
}

// The processors the process may use; a test may give the count with
// fault_value("processors", n), so that what it shows does not depend on the host.
std::uint32_t count_processors() {
    std::uint64_t given = 0;
    if (fault_value("processors", &given)) return std::uint32_t(given);
    cpu_set_t set;
    CPU_ZERO(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    std::uint32_t count = sched_getaffinity(getpid(), sizeof set, &set) == 0 ? CPU_COUNT(&set)
                          : online > 0                               ? std::uint32_t(online)
                                                                     : 1;
    std::uint32_t quota = cgroup_quota();
    return quota != 0 ? std::min(count, quota) : count;
}

std::atomic<std::uint32_t> processors{0};    // as last read; 0 before the first read
std::atomic<std::uint64_t> processors_due{0}; // when they are read anew

// Counts the usable processors anew once a second (the mask or quota may change); true when
// this call counted them, reading files.
bool recount_processors(std::uint64_t now) {
    std::uint64_t due = processors_due.load(std::memory_order_relaxed);
    if (now < due || !processors_due.compare_exchange_strong(due, now + processors_every_ns,
                                                             std::memory_order_relaxed))
        return false;
    processors.store(count_processors(), std::memory_order_relaxed);
    return true;
}

// ---- processors wanted by the process's own threads ----
// A look holds a processor. Where the process's threads already wait for processors (more
// threads ready to run than it may use, or other processes on them), it holds one that another
// of its threads wants, perhaps the very one that would set the event, so none begins. Each
// thread that waits on events tells, at most every window, how long it has waited for a
// processor since it last told (the scheduler's run delay); a window in which the threads
// together waited at least as long as the window (at least one of them waiting, on average)
// marks the processors as scarce until the next window ends. A thread that last told long ago
// adds what it waited at the rate it waited, as a share of one window: a delay built up over
// seconds does not make one window look crowded.
constexpr std::uint64_t window_ns = 100000000; // 100 ms

alignas(64) run_delay_window process_window; // the process's threads' window
thread_local run_delay_teller me;            // the calling thread's account

// What a run delay of `delay`, built up over `span`, adds to a window: the share of the span
// the thread waited, as a share of one window, so that a delay built up over seconds counts
// at the rate it was built up at; at most the window's length, which is what a thread that
// waited all along adds.
std::uint64_t told_in_window(std::uint64_t delay, std::uint64_t span) {
    if (delay >= span) return window_ns;
    return std::uint64_t(double(delay) * double(window_ns) / double(span));
}

// The calling thread's run delay so far (ns), as the scheduler counts it; 0 where unknown. A
// test may report its own with fault_value("schedstat", ns).
std::uint64_t own_run_delay() {
    std::uint64_t reported = 0;
    if (fault_value("schedstat", &reported)) return reported;
    char text[96];
    if (!read_text_file("/proc/thread-self/schedstat", text, sizeof text)) return 0;
    unsigned long long on_cpu = 0, waited = 0;
    if (std::sscanf(text, "%llu %llu", &on_cpu, &waited) != 2) return 0;
    return waited;
}

// ---- looks ----

// One more thread may look now: another processor is free to set its event, and processors
// are free for the look, as far as the lookers know. A recount of the processors reads files:
// *now is then read anew after it, so that the look's own clock starts past it.
bool begin_look(std::uint64_t* now) {
    if (*now < counts.crowded_until.load(std::memory_order_relaxed)) return false;
    if (process_window.scarce.load(std::memory_order_relaxed)) return false;
    if (recount_processors(*now)) *now = now_ns();
    std::uint32_t usable = processors.load(std::memory_order_relaxed);
    std::uint32_t most = usable >= 4 ? usable / 2 : usable >= 2 ? 1 : 0;
    std::uint32_t n = counts.looking.load(std::memory_order_relaxed);
    do {
        if (n >= most) return false;
    } while (!counts.looking.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    counts.begun.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Counts one wait of the event, whose set came `delay` after it began (the setter's own late
// wake-up left out): met when a look of what a wake-up costs would have seen it. A look that
// ran out is a miss whatever the delay: a setter's late wake-up is not always on this wait's
// account, and the look has shown what it gets.
void learn_delay(event_looks& looks, std::uint64_t delay, bool looked_in_vain) {
    if (looked_in_vain) return fold(looks.met_share, 0, wait_weight, false);
    std::uint64_t reach = std::max<std::uint64_t>(wake_ns.load(std::memory_order_relaxed),
                                                  look_least_ns);
    bool met = delay <= reach;
    fold(looks.met_share, met ? share_one : 0, wait_weight, false);
    if (met) fold(looks.met_ns, delay, wait_weight, true);
}

} // namespace

void event_looks::reset() {
    met_share.store(0, std::memory_order_relaxed);
    met_ns.store(0, std::memory_order_relaxed);
    set_at.store(0, std::memory_order_relaxed);
    set_stall.store(0, std::memory_order_relaxed);
}

std::uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

void note_set(event_looks& looks, std::uint64_t now) {
    looks.set_stall.store(my_stall, std::memory_order_relaxed);
    looks.set_at.store(now, std::memory_order_relaxed);
}

// A look lasts what a wake-up costs and a few of the delays its event's met waits had: long
// enough to meet a set from a thread that must first be woken itself, so that two threads that
// sleep on every hand-over can begin to look, and no longer. None while fewer than half its
// waits were met, or where wake-ups cost less than a microsecond.
std::uint64_t look_budget(const event_looks& looks) {
    if (looks.met_share.load(std::memory_order_relaxed) < share_to_look) return 0;
    std::uint64_t wake = wake_ns.load(std::memory_order_relaxed);
    if (wake < look_least_ns) return 0;
    std::uint64_t met = met_delays_per_look * looks.met_ns.load(std::memory_order_relaxed);
    return std::min(wake + std::max(met, look_least_ns), look_most_ns);
}

std::uint32_t look_for_signal(event_looks& looks, const std::atomic<std::uint32_t>& word,
                              std::uint32_t wanted, std::uint64_t began, bool* in_vain) {
    std::uint32_t w = word.load(std::memory_order_acquire);
    *in_vain = false;
    // The look's clock starts after the files read on the way (the thread's schedstat every
    // window, the processors every second): a slow read is not a preemption, nor a look.
    std::uint64_t start = tell_run_delay(began);
    std::uint64_t budget = look_budget(looks);
    if (budget == 0 || !begin_look(&start)) return w;
    std::uint64_t last = start;
    bool preempted = false;
    while ((w & wanted) == 0 && !preempted && last - start < budget) {
        for (int i = 0; i < rounds_per_clock_read && (w & wanted) == 0; ++i) {
            cpu_relax();
            w = word.load(std::memory_order_acquire);
        }
        std::uint64_t now = now_ns();
        preempted = now - last > preempted_gap_ns;
        last = now;
    }
    counts.looking.fetch_sub(1, std::memory_order_relaxed);
    *in_vain = (w & wanted) == 0;
    if (*in_vain && preempted)
        counts.crowded_until.store(last + crowded_ns, std::memory_order_relaxed);
    return w;
}

void learn_from_wait(event_looks& looks, std::uint64_t began, std::uint64_t asleep_at,
                     bool looked_in_vain) {
    my_stall = 0;
    if (began == 0) return; // the signal was there: nothing to learn
    std::uint64_t set = looks.set_at.load(std::memory_order_relaxed);
    std::uint64_t delay = set > began ? set - began : 0;
    std::uint64_t stall = looks.set_stall.load(std::memory_order_relaxed);
    learn_delay(looks, delay > stall ? delay - stall : 0, looked_in_vain);
    if (asleep_at == 0 || set <= began) return;
    std::uint64_t now = now_ns();
    std::uint64_t late = std::min(now > set ? now - set : 0, look_most_ns);
    my_stall = std::uint32_t(late);
    // A set that came while the thread was still on its way to sleep wakes it cheaply: only
    // the wake-up of a thread that was asleep tells what one costs.
    if (set >= asleep_at + asleep_least_ns) fold(wake_ns, late, wake_weight, true);
}

// A tell whose clock was read before another thread's tell ended the window (the signed
// compare: its time may lie before the window's start) adds its delay to the window as it is
// and leaves the window's end to a later tell: ending it would move its start back.
void run_delay_window::tell(run_delay_teller& teller, std::uint64_t now, std::uint64_t run_delay) {
    if (teller.told_at != 0 && run_delay > teller.run_delay)
        told_ns.fetch_add(told_in_window(run_delay - teller.run_delay, now - teller.told_at),
                          std::memory_order_relaxed);
    teller.told_at = now;
    teller.run_delay = run_delay;
    std::uint64_t start = began.load(std::memory_order_relaxed);
    if (std::int64_t(now - start) < std::int64_t(window_ns) ||
        !began.compare_exchange_strong(start, now, std::memory_order_relaxed))
        return;
    std::uint64_t waited = told_ns.exchange(0, std::memory_order_relaxed);
    scarce.store(waited >= window_ns, std::memory_order_relaxed);
}

std::uint64_t tell_run_delay(std::uint64_t now) {
    if (now - me.told_at < window_ns) return now;
    std::uint64_t delay = own_run_delay();
    std::uint64_t read_at = now_ns(); // after the read: the tell's own time
    process_window.tell(me, read_at, delay);
    return read_at;
}

std::uint32_t cgroup_quota_from(const char* proc_self_cgroup, const char* root, text_reader read) {
    std::size_t length = 0;
    const char* group = unified_group(proc_self_cgroup, &length);
    std::size_t root_length = std::strlen(root);
    if (group == nullptr || root_length + length >= cgroup_dir_size) return 0;
    char dir[cgroup_dir_size];
    std::snprintf(dir, sizeof dir, "%s%.*s", root, int(length), group);
    std::size_t end = std::strlen(dir);
    while (end > root_length && dir[end - 1] == '/') dir[--end] = '\0'; // "0::/" is the root
    std::uint32_t least = 0;
    for (;;) {
        std::uint32_t quota = quota_at(dir, read);
        if (quota != 0 && (least == 0 || quota < least)) least = quota;
        char* slash = std::strrchr(dir, '/');
        if (end <= root_length || slash == nullptr || slash < dir + root_length) break;
        *slash = '\0'; // the group above
        end = std::size_t(slash - dir);
    }
    return least;
}

std::uint64_t looks_begun() {
    return counts.begun.load(std::memory_order_relaxed);
}

std::uint32_t usable_processors() {
    std::uint32_t count = count_processors();
    processors.store(count, std::memory_order_relaxed);
    processors_due.store(now_ns() + processors_every_ns, std::memory_order_relaxed);
    return count;
}

} // namespace win::internal
