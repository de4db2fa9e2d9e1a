// Finding the server's event-loop thread from outside the library: it is the thread that appears
// when the server starts.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace bench {

inline std::vector<int> threadIds() {
    std::vector<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ids.push_back(std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    return ids;
}

// A thread of this process that is not in before; 0 when there is none.
inline int threadStartedSince(const std::vector<int>& before) {
    int started = 0;
    for (int tid : threadIds()) {
        if (std::find(before.begin(), before.end(), tid) == before.end()) started = tid;
    }
    return started;
}

}  // namespace bench
