#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// The counters behind GET /metrics. Every update is one relaxed atomic add on a slot that exists
// from the start, so the hot path neither locks nor allocates; only writing the page does.
class Metrics
{
public:
    enum class Script { Row, Register, Page, Health, Metrics, Api, Other, Count };
    enum class Refusal { Invalid, RateLimited, NotStored, Count };

    void CountRequest(Script script, unsigned status);
    void CountStored() { m_stored.fetch_add(1, std::memory_order_relaxed); }
    void CountRefused(Refusal reason);
    void CountCommit(std::size_t batchSize, std::chrono::nanoseconds duration);
    void ConnectionOpened() { m_openConnections.fetch_add(1, std::memory_order_relaxed); }
    void ConnectionClosed() { m_openConnections.fetch_sub(1, std::memory_order_relaxed); }

    // The Prometheus text exposition format (version 0.0.4), with the entry counts read by the
    // caller; without them (the database did not answer) their gauges are left out.
    std::string Render(std::optional<std::pair<int64_t, int64_t>> storedAndHidden) const;

private:
    // The statuses the server answers with; anything else counts as the last slot.
    static constexpr std::array<unsigned, 13> kStatuses {200, 302, 304, 400, 404, 405, 413,
                                                         414, 429, 431, 500, 503, 0};
    static constexpr std::array<double, 9> kBatchBounds {1, 2, 4, 8, 16, 32, 64, 128, 256};
    static constexpr std::array<double, 12> kSecondBounds {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
    template<std::size_t N> struct Histogram
    {
        std::array<std::atomic<uint64_t>, N + 1> buckets {}; // the last one: above every bound
        std::atomic<uint64_t> count {0};
        std::atomic<uint64_t> sum {0}; // in the unit of scale
        void Observe(const std::array<double, N> &bounds, double value, double scale);
        void Render(std::string &out, const char *name, const std::array<double, N> &bounds,
                    double scale) const;
    };

    std::array<std::array<std::atomic<uint64_t>, kStatuses.size()>,
               static_cast<std::size_t>(Script::Count)>
        m_requests {};
    std::atomic<uint64_t> m_stored {0};
    std::array<std::atomic<uint64_t>, static_cast<std::size_t>(Refusal::Count)> m_refused {};
    Histogram<kBatchBounds.size()> m_batchSizes;
    Histogram<kSecondBounds.size()> m_commitSeconds;
    std::atomic<int64_t> m_openConnections {0};
};
