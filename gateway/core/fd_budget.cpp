/*
 * Reads and raises the process's limit on open descriptors and counts the descriptors open through
 * /proc/self/fd, so that descriptorsToSpare can compare the two against a reserve.
 */
#include "fd_budget.h"

#include <dirent.h>
#include <sys/resource.h>

namespace fxgate {

size_t raiseDescriptorLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) {
        return 0;
    }
    if (r.rlim_cur < r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        // If raising fails, the old limit is kept and returned; RLIM_INFINITY is reported as the
        // largest size_t.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            r = raised;
        }
    }
    return r.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(-1) : static_cast<size_t>(r.rlim_cur);
}

size_t descriptorLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) {
        return 0;
    }
    return r.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(-1) : static_cast<size_t>(r.rlim_cur);
}

size_t descriptorsInUse() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return 0;  // no /proc: nothing to go by
    }
    size_t n = 0;
    while (const dirent* e = readdir(d)) {
        // Skips "." and ".."; the descriptor that opendir holds is listed too, and it is
        // subtracted below.
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return n > 0 ? n - 1 : 0;  // without the directory's own descriptor
}

bool descriptorsToSpare(size_t reserve) {
    const size_t limit = descriptorLimit();
    // A limit that cannot be read never refuses a client. With a limit of 1024 and 970 in use, 54
    // are free, which is not more than 64, so the answer is false.
    if (limit == 0) {
        return true;
    }
    const size_t used = descriptorsInUse();
    return used < limit && limit - used > reserve;
}

}  // namespace fxgate
