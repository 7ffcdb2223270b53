/* A notification service that does nothing: it owns
 * org.freedesktop.Notifications on the session bus and answers every Notify
 * at once with the next id, so a benchmark measures the clients and the bus. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>

static uint32_t next_id = 1;

static int notify(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    (void)userdata;
    (void)error;
    return sd_bus_reply_method_return(m, "u", next_id++);
}

static const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int main(void) {
    sd_bus* bus = NULL;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        fprintf(stderr, "null_service: connect: %s\n", strerror(-r));
        return 1;
    }
    r = sd_bus_add_object_vtable(bus, NULL, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", vtable,
                                 NULL);
    if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
    if (r < 0) {
        fprintf(stderr, "null_service: setup: %s\n", strerror(-r));
        return 1;
    }
    for (;;) {
        r = sd_bus_process(bus, NULL);
        if (r < 0) return 1;
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
    }
}
