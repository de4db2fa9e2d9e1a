// Starting to load memory that is about to be used, so that its misses overlap other work. Forced
// inline: the compiler counts a function that only prefetches as free of effects and drops calls
// to it.
#pragma once

// How much of an object that handles input is loaded ahead of its turn: all of an RTP source, the
// most frequent.
constexpr unsigned kPrefetchedObjectLines = 9;

// The cache lines from start on, for reading; a null start prefetches nothing.
__attribute__((always_inline)) inline void prefetchLines(const void* start, unsigned lines) {
    if (start == nullptr) return;
    const char* bytes = static_cast<const char*>(start);
    for (unsigned line = 0; line < lines; ++line) __builtin_prefetch(bytes + 64 * line, 0, 3);
}

// The same, for lines about to be written.
__attribute__((always_inline)) inline void prefetchLinesForWriting(void* start, unsigned lines) {
    if (start == nullptr) return;
    char* bytes = static_cast<char*>(start);
    for (unsigned line = 0; line < lines; ++line) __builtin_prefetch(bytes + 64 * line, 1, 3);
}
