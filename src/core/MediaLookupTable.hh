// The table of live media by name that each usage environment holds for Medium.
#pragma once

#include "core/UsageEnvironment.hh"

class Medium;

// The environment's table of live media by name; dropped when it becomes empty.
class MediaLookupTable {
public:
    // The table of env, made on first use unless createIfMissing is false (then null if none).
    static MediaLookupTable* ourMedia(UsageEnvironment& env, bool createIfMissing = true);
    Medium* lookup(const char* name) const;
    // Names the medium "liveMedia%u" (counting up) into mediumName (20 bytes) and enters it.
    void addNew(Medium* medium, char* mediumName);
    // Takes the medium out and deletes it; the last removal also frees the table.
    void remove(const char* name);
    MediaLookupTable(const MediaLookupTable&) = delete;
    MediaLookupTable& operator=(const MediaLookupTable&) = delete;

private:
    explicit MediaLookupTable(UsageEnvironment& env);
    ~MediaLookupTable();
    struct Impl;
    UsageEnvironment& env_;
    Impl* impl_;
    unsigned nameCounter_ = 0;
};
