/* The hooks that -finstrument-functions calls at the entry and the exit of
 * every function of the service's own sources, linked only into the build of
 * bench/path/run. Each event of the main thread goes into a file that
 * US_PATH_TRACE names, mapped shared, so that the bench reads how far the
 * record has come while the service runs, and keeps what was recorded
 * whatever way the service ends.
 *
 * The file: a header of three 64-bit words (events recorded, the room for
 * them, the executable's load address), then one word per event: the
 * function's address, its top bit set for an exit. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#define ROOM ((uint64_t)1 << 25)

extern char __executable_start;

static uint64_t* record;
static __thread int thread_kind; /* 0 not known yet, 1 the main thread, 2 another */

__attribute__((no_instrument_function, constructor)) static void open_record(void) {
    const char* path = getenv("US_PATH_TRACE");
    if (path == NULL) return;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const size_t bytes = (3 + ROOM) * sizeof(uint64_t);
    if (ftruncate(fd, (off_t)bytes) != 0) {
        close(fd);
        return;
    }
    void* map = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    record = map;
    record[1] = ROOM;
    record[2] = (uint64_t)(uintptr_t)&__executable_start;
}

__attribute__((no_instrument_function)) static void note(void* fn, uint64_t exit) {
    if (record == NULL) return;
    if (thread_kind == 0) thread_kind = gettid() == getpid() ? 1 : 2;
    if (thread_kind != 1) return;
    const uint64_t n = __atomic_load_n(&record[0], __ATOMIC_RELAXED);
    if (n >= ROOM) return;
    record[3 + n] = (uint64_t)(uintptr_t)fn | exit;
    __atomic_store_n(&record[0], n + 1, __ATOMIC_RELEASE);
}

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void* site) {
    (void)site;
    note(fn, 0);
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void* fn, void* site) {
    (void)site;
    note(fn, (uint64_t)1 << 63);
}
