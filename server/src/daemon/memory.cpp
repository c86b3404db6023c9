#include "daemon/memory.h"

#include "base/usable_processors.h"

#include <malloc.h>

void TuneMemoryForServing()
{
    // glibc gives each new thread an arena of its own, up to eight a processor, and every arena
    // keeps pages its threads have freed. With one a usable processor, as many as the serving
    // threads by default, those seldom wait for each other, and what the writer, the pollers and
    // the page threads free is reused by all rather than kept apart (bench/README.md has the
    // figures).
    mallopt(M_ARENA_MAX, static_cast<int>(UsableProcessors()));
}
