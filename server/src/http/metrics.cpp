/*
 * Counts what the server does in fixed atomic slots and writes those slots out as one Prometheus
 * text page. The Count methods turn an enum value, status or measurement into a slot index and add
 * to it; Metrics::Render walks the same slots and puts names to them. Nothing is locked, so
 * figures on one page can come from slightly different moments.
 */
#include "http/metrics.h"

#include <algorithm>
#include <cstdio>

namespace {

// Indexed by Metrics::Script, so the order must match the enum. A value added there without a name
// here would make Render read past the end.
constexpr const char *kScriptNames[] = {
    "get_top30ranking", "post_ranking", "list_ranking", "healthz", "metrics", "api", "other"};
// Indexed by Metrics::Refusal in the same way.
constexpr const char *kRefusalNames[] = {"invalid", "rate_limited", "not_stored"};

// Goes once before the samples of its metric. The help text is not escaped, so it must hold no
// backslash or line break.
void Head(std::string &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// 17 significant digits bring back the same double when read, at the price of labels such as
// 0.10000000000000001 for 0.1.
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

} // namespace

void Metrics::CountRequest(Script script, unsigned status)
{
    // The search stops before the last slot, so a status not listed yields that slot: 200 gives 0,
    // 418 gives 12.
    const auto slot = std::find(kStatuses.begin(), kStatuses.end() - 1, status) - kStatuses.begin();
    m_requests[static_cast<std::size_t>(script)][static_cast<std::size_t>(slot)].fetch_add(
        1, std::memory_order_relaxed);
}

void Metrics::CountRefused(Refusal reason)
{
    m_refused[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::CountCommit(std::size_t batchSize, std::chrono::nanoseconds duration)
{
    m_batchSizes.Observe(kBatchBounds, static_cast<double>(batchSize), 1);
    // The sum is an integer, so seconds are scaled to microseconds; Render must be given the same
    // scale.
    m_commitSeconds.Observe(kSecondBounds, std::chrono::duration<double>(duration).count(), 1e6);
}

template<std::size_t N>
void Metrics::Histogram<N>::Observe(const std::array<double, N> &bounds, double value, double scale)
{
    // The first bound not below the value, as le includes its bound: batches of 3 and 4 both land
    // in slot 2 (le 4), one of 300 in slot 9, past every bound. The bounds must ascend.
    const auto slot = std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
    buckets[static_cast<std::size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
    // Adding 0.5 rounds to the nearest unit, which holds only for values that are not negative.
    sum.fetch_add(static_cast<uint64_t>(value * scale + 0.5), std::memory_order_relaxed);
}

template<std::size_t N>
void Metrics::Histogram<N>::Render(std::string &out, const char *name,
                                   const std::array<double, N> &bounds, double scale) const
{
    // Buckets are cumulative on the page; each one counts only its own slot here.
    uint64_t cumulative = 0;
    // Runs to N inclusive for the +Inf bucket. Batches of 1, 3 and 300 give 1 at le 1 and 2, 2
    // from le 4 to 256, and 3 at +Inf.
    for (std::size_t i = 0; i <= N; ++i) {
        cumulative += buckets[i].load(std::memory_order_relaxed);
        out += name;
        out += "_bucket{le=\"";
        out += i < N ? Number(bounds[i]) : "+Inf";
        out += "\"} ";
        out += std::to_string(cumulative);
        out += '\n';
    }
    out += name;
    out += "_sum ";
    out += Number(static_cast<double>(sum.load(std::memory_order_relaxed)) / scale);
    out += '\n';
    out += name;
    out += "_count ";
    // The count as the buckets saw it, so the page stays consistent while commits go on.
    out += std::to_string(cumulative);
    out += '\n';
}

std::string Metrics::Render(std::optional<std::pair<int64_t, int64_t>> storedAndHidden) const
{
    std::string out;
    Head(out, "hakodrop_http_requests_total", "counter",
         "HTTP requests answered, by script and status.");
    // Slots still at zero are skipped, so a script and status pair appears with its first request.
    for (std::size_t s = 0; s < m_requests.size(); ++s)
        for (std::size_t i = 0; i < kStatuses.size(); ++i)
            if (const uint64_t n = m_requests[s][i].load(std::memory_order_relaxed)) {
                out += "hakodrop_http_requests_total{script=\"";
                out += kScriptNames[s];
                out += "\",status=\"";
                out += kStatuses[i] ? std::to_string(kStatuses[i]) : std::string("other");
                out += "\"} ";
                out += std::to_string(n);
                out += '\n';
            }
    Head(out, "hakodrop_registrations_stored_total", "counter", "Registrations stored durably.");
    out += "hakodrop_registrations_stored_total " + std::to_string(m_stored.load()) + '\n';
    Head(out, "hakodrop_registrations_refused_total", "counter",
         "Registrations refused, by reason.");
    for (std::size_t r = 0; r < m_refused.size(); ++r)
        out += std::string("hakodrop_registrations_refused_total{reason=\"") + kRefusalNames[r]
            + "\"} " + std::to_string(m_refused[r].load()) + '\n';
    Head(out, "hakodrop_rate_limited_requests_total", "counter",
         "Requests refused with 429 by the per-client rate limit.");
    // The same counter as the rate_limited reason above, under a name of its own.
    out += "hakodrop_rate_limited_requests_total "
        + std::to_string(m_refused[static_cast<std::size_t>(Refusal::RateLimited)].load()) + '\n';
    Head(out, "hakodrop_commit_batch_size", "histogram",
         "Registrations committed in one transaction.");
    m_batchSizes.Render(out, "hakodrop_commit_batch_size", kBatchBounds, 1);
    Head(out, "hakodrop_commit_duration_seconds", "histogram",
         "Time one batch of registrations took to commit.");
    m_commitSeconds.Render(out, "hakodrop_commit_duration_seconds", kSecondBounds, 1e6);
    if (storedAndHidden) {
        Head(out, "hakodrop_entries_stored", "gauge", "Entries in the database, hidden ones too.");
        out += "hakodrop_entries_stored " + std::to_string(storedAndHidden->first) + '\n';
        Head(out, "hakodrop_entries_hidden", "gauge", "Entries hidden from the ranking.");
        out += "hakodrop_entries_hidden " + std::to_string(storedAndHidden->second) + '\n';
    }
    // Opened minus closed, so each ConnectionOpened needs exactly one ConnectionClosed or the
    // gauge drifts.
    Head(out, "hakodrop_open_connections", "gauge", "Open client connections.");
    out += "hakodrop_open_connections " + std::to_string(m_openConnections.load()) + '\n';
    return out;
}
