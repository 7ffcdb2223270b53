/* The bus floor: N notifications, each over a fresh session-bus connection
   with the service's fixed handshake (floor_bus.h), blocking, no library:
   the least that sequence costs on this machine.

   floor_notify N   (DBUS_SESSION_BUS_ADDRESS=unix:path=...) */
#include <time.h>

#include "floor_bus.h"

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 1000;
    struct floor_bus bus;
    struct wire body;
    floor_bus_init(&bus);
    wire_notify_body(&body, "Bench", "", "Hello", "World", 5000);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    uint32_t id = 0;
    for (int i = 0; i < n; i++) id = floor_bus_notify(&bus, &body);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    printf("notifications=%d seconds=%.6f last_id=%u\n", n, seconds, id);
    return 0;
}
