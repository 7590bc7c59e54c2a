#pragma once
// A benchmark's baseline measured in the same run: each iteration times the baseline (outside
// the timed region) and the work, and the ratio of the two is reported as a counter, in wall
// time ("ratio_to_<name>") and in the process's processor time ("cpu_ratio_to_<name>"), which a
// busy shared machine disturbs less.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <string>

namespace tk_bench {

struct Clocks {
    double wall = 0;
    double cpu = 0;

    static Clocks now() {
        timespec cpu_now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_now);
        const auto wall_now = std::chrono::steady_clock::now().time_since_epoch();
        return {std::chrono::duration<double>(wall_now).count(), double(cpu_now.tv_sec) + double(cpu_now.tv_nsec) * 1e-9};
    }
    Clocks operator-(const Clocks& o) const { return {wall - o.wall, cpu - o.cpu}; }
    Clocks& operator+=(const Clocks& o) {
        wall += o.wall;
        cpu += o.cpu;
        return *this;
    }
};

template <class F>
Clocks timed(F&& fn) {
    const auto start = Clocks::now();
    fn();
    return Clocks::now() - start;
}

class Baseline {
public:
    explicit Baseline(std::string name) : name_(std::move(name)) {}

    // Runs the baseline with the benchmark's timer paused.
    template <class F>
    void run_baseline(benchmark::State& state, F&& fn) {
        state.PauseTiming();
        baseline_ += timed(fn);
        state.ResumeTiming();
    }

    // Runs the measured work (the timer keeps running) and returns what it returns.
    template <class F>
    decltype(auto) run_work(F&& fn) {
        const auto start = Clocks::now();
        struct Add {
            Clocks& total;
            Clocks start;
            ~Add() { total += Clocks::now() - start; }
        } add{work_, start};
        return fn();
    }

    void report(benchmark::State& state) const {
        if (baseline_.wall > 0) state.counters["ratio_to_" + name_] = work_.wall / baseline_.wall;
        if (baseline_.cpu > 0) state.counters["cpu_ratio_to_" + name_] = work_.cpu / baseline_.cpu;
        const auto n = double(state.iterations());
        if (n > 0) state.counters[name_ + "_s"] = baseline_.wall / n;
    }

private:
    std::string name_;
    Clocks baseline_;
    Clocks work_;
};

}  // namespace tk_bench
