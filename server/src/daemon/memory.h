#pragma once

// Sets glibc's allocator up for the server's threads, before they start: see memory.cpp.
void TuneMemoryForServing();
