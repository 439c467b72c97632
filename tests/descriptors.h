// The process's open descriptors, counted, and a soft limit that leaves only a few free.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

// Descriptors the process holds now (the listing's own not counted).
inline int openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;
}

// While it lives, the process may open exactly `free` more descriptors: the soft limit is set
// just above the free-th lowest free number.
struct FewDescriptors {
    rlimit saved{};
    explicit FewDescriptors(int free) {
        getrlimit(RLIMIT_NOFILE, &saved);
        int fd = 0;
        for (int found = 0; found < free; ++fd)
            if (fcntl(fd, F_GETFD) == -1) ++found;
        while (fcntl(fd, F_GETFD) != -1) ++fd;  // numbers in use below the limit take nothing away
        rlimit few = saved;
        few.rlim_cur = static_cast<rlim_t>(fd);
        setrlimit(RLIMIT_NOFILE, &few);
    }
    ~FewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved); }
    FewDescriptors(const FewDescriptors&) = delete;
    FewDescriptors& operator=(const FewDescriptors&) = delete;
};
