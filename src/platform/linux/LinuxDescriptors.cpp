/*
 * Reads the process's soft descriptor limit and counts its open descriptors through /proc/self/fd;
 * 0 stands for an unreadable value in both, and for no limit in the former.
 */
#include <dirent.h>
#include <sys/resource.h>

#include "platform/Descriptors.hh"

namespace platform {

size_t descriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return size_t(limit.rlim_cur);
}

size_t openDescriptorCount() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(directory)) {
        // Skips "." and "..", which are no descriptors.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    // The directory's own descriptor was listed too.
    return count > 0 ? count - 1 : 0;
}

}  // namespace platform
