/* The anchor: N notifications through sd-bus, each over a fresh connection
 * (connect, authenticate, Hello, Notify, close), as the service does. Prints
 * the time per notification in microseconds. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <time.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 1000;
    double started = now();
    for (long i = 0; i < n; ++i) {
        sd_bus* bus = NULL;
        sd_bus_message* reply = NULL;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        uint32_t id = 0;
        int r = sd_bus_open_user(&bus);
        if (r >= 0)
            r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i", "Mail",
                                   (uint32_t)0, "", "Hi", "x", 0, 0, (int32_t)5000);
        if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
        if (r < 0) {
            fprintf(stderr, "sdbus_client: %s %s\n", strerror(-r), error.message ? error.message : "");
            return 1;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
    }
    double seconds = now() - started;
    printf("notifications=%ld seconds=%.6f per_notification_us=%.2f\n", n, seconds, seconds * 1e6 / (double)n);
    return 0;
}
