/*
 * Counts the processors this process can use, bounded by its affinity mask and its cgroup CPU
 * quotas. The mask's count is passed through the two-argument overload once for each cgroup level,
 * from the process's own up to the root, so the tightest quota wins. A file that cannot be read
 * yields empty text, which sets no limit.
 */
#include "base/usable_processors.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>

namespace {

// A whole positive number of text with nothing else around it.
bool Positive(std::string_view text, uint64_t &value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0;
}

unsigned MaskProcessors()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0)
        return static_cast<unsigned>(CPU_COUNT(&mask));
    // May be 0 when unknown; the two-argument overload raises that to 1.
    return std::thread::hardware_concurrency();
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

unsigned UsableProcessors(unsigned maskProcessors, std::string_view cpuMax)
{
    unsigned usable = std::max(1u, maskProcessors);
    while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' '))
        cpuMax.remove_suffix(1);
    const std::size_t space = cpuMax.find(' ');
    uint64_t quota = 0, period = 0;
    // An unlimited cgroup has "max" for its quota, which is no number, so the count stays.
    if (space != std::string_view::npos && Positive(cpuMax.substr(0, space), quota)
        && Positive(cpuMax.substr(space + 1), period)) {
        // Rounded up: "150000 100000" gives (150000 + 99999) / 100000 = 2.
        const uint64_t allowed = std::max<uint64_t>(1, (quota + period - 1) / period);
        usable = static_cast<unsigned>(std::min<uint64_t>(usable, allowed));
    }
    return usable;
}

unsigned UsableProcessors()
{
    unsigned usable = MaskProcessors();
    // cgroup v2: the line "0::/path" names the process's cgroup; a quota set on any cgroup
    // above it binds it too.
    std::istringstream groups(ReadFile("/proc/self/cgroup"));
    for (std::string line; std::getline(groups, line);) {
        if (line.rfind("0::", 0) != 0)
            continue;
        std::string path = line.substr(3);
        while (true) {
            usable = UsableProcessors(usable, ReadFile("/sys/fs/cgroup" + path + "/cpu.max"));
            if (path.empty() || path == "/")
                break;
            // "/a/b" becomes "/a", then "", which reads the root's file and ends the loop.
            path.resize(path.rfind('/'));
        }
    }
    return usable;
}
