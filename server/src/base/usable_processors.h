#pragma once

#include <string_view>

// How many processors this process may keep busy at once: those of its affinity mask (taskset,
// systemd's CPUAffinity=, a container's cpuset), fewer when its cgroup's CPU quota (CPUQuota=, a
// container's CPU limit) allows less. The serving threads are sized by it.
unsigned UsableProcessors();

// The rule behind it: maskProcessors limited by cpuMax, the text of a cgroup v2 cpu.max file
// ("max 100000", or "150000 100000" for one and a half processors, rounded up: two threads that
// together get one and a half processors' time do more than one). At least 1; a text that does
// not read as a quota limits nothing.
unsigned UsableProcessors(unsigned maskProcessors, std::string_view cpuMax);
