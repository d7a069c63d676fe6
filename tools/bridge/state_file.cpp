/*
 * Keeps one fixed-size record at offset 0 of a file: the station, the start of its run and the
 * next position of each of the four queues. SaveState fills a zeroed record, adds a checksum and
 * overwrites the old one. LoadState takes a record only when length, magic and checksum all agree,
 * and turns the older layout into the present one. A descriptor of -1 from OpenStateFile can be
 * passed to both: loading then gives an invalid state and saving does nothing.
 */
#include "state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

struct Record {
    uint32_t magic;   // "VBS2"
    uint32_t station;
    int64_t stationStartMs;
    Position next[4];
    uint32_t check;
};
const uint32_t kMagic = 0x32534256;

// What bridges before the entries' ids wrote: no generation, and the
// queue's count of entries (32 bits) and the start in seconds.
struct RecordV1 {
    uint32_t magic;   // "VBS1"
    uint32_t station;
    int64_t stationStart;
    struct {
        uint32_t index, seq;
    } next[4];
    uint32_t check;
};
const uint32_t kMagicV1 = 0x31534256;

// FNV-1a over the bytes before `check`, padding included, so `check` has to stay the last field of
// both records.
template <typename R>
uint32_t Check(const R& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < offsetof(R, check); ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

SavedState FromV1(const RecordV1& r) {
    SavedState s;
    std::memset(&s, 0, sizeof s);
    s.valid = true;
    s.station = r.station;
    s.stationStartMs = r.stationStart * 1000;
    for (int q = 0; q < 4; ++q) {
        s.next[q].index = r.next[q].index;
        s.next[q].count = r.next[q].seq;
        s.next[q].generation = 0;   // the reader gives it the run's
    }
    return s;
}

}  // namespace

int OpenStateFile(const char* path) {
    // Without O_TRUNC, the record of the last run survives the open; O_NOFOLLOW makes a symbolic
    // link at the path fail.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        std::fprintf(stderr, "veltram bridge: cannot open the state file %s (%s): a restart starts at the tails\n",
                     path, std::strerror(errno));
    return fd;
}

SavedState LoadState(int fd) {
    SavedState s;
    std::memset(&s, 0, sizeof s);
    if (fd < 0) return s;
    union {
        Record v2;
        RecordV1 v1;
    } r;
    std::memset(&r, 0, sizeof r);
    // One read serves both layouts: the number of bytes returned tells which one to test.
    ssize_t n = pread(fd, &r, sizeof r, 0);
    if (n == static_cast<ssize_t>(sizeof r.v2) && r.v2.magic == kMagic && r.v2.check == Check(r.v2)) {
        s.valid = true;
        s.station = r.v2.station;
        s.stationStartMs = r.v2.stationStartMs;
        std::memcpy(s.next, r.v2.next, sizeof s.next);
    } else if (n == static_cast<ssize_t>(sizeof r.v1) && r.v1.magic == kMagicV1 && r.v1.check == Check(r.v1)) {
        s = FromV1(r.v1);
    }
    return s;
}

void SaveState(int fd, const SavedState& state) {
    if (fd < 0) return;
    Record r;
    std::memset(&r, 0, sizeof r);
    r.magic = kMagic;
    r.station = state.station;
    r.stationStartMs = state.stationStartMs;
    std::memcpy(r.next, state.next, sizeof r.next);
    r.check = Check(r);
    if (pwrite(fd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        std::fprintf(stderr, "veltram bridge: cannot write the state file: %s\n", std::strerror(errno));
}
