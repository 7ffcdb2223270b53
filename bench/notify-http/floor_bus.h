/* The bus side of the floors: one notification over a fresh session-bus
   connection with the service's own fixed handshake (a NUL byte and AUTH to
   list the mechanisms, AUTH EXTERNAL with the uid, NEGOTIATE_UNIX_FD, BEGIN
   with Hello in the same write, then Notify), blocking calls, no library, no
   checks beyond what keeps it from reading garbage. It is the least that
   exchange can cost; floor_notify.c and floor_http.c both use it. */
#ifndef FLOOR_BUS_H
#define FLOOR_BUS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void floor_die(const char* what) {
    fprintf(stderr, "floor: %s\n", what);
    exit(1);
}

/* A message under construction; offsets are from the message's start,
   which is what D-Bus alignment counts from. */
struct wire {
    unsigned char bytes[4096];
    size_t size;
};

static void wire_pad(struct wire* w, size_t to) {
    while (w->size % to) w->bytes[w->size++] = 0;
}
static void wire_byte(struct wire* w, uint8_t v) { w->bytes[w->size++] = v; }
static void wire_u32(struct wire* w, uint32_t v) {
    wire_pad(w, 4);
    memcpy(w->bytes + w->size, &v, 4);
    w->size += 4;
}
static void wire_string(struct wire* w, const char* s) {
    uint32_t n = (uint32_t)strlen(s);
    wire_u32(w, n);
    memcpy(w->bytes + w->size, s, n + 1);
    w->size += n + 1;
}
static void wire_signature(struct wire* w, const char* s) {
    uint8_t n = (uint8_t)strlen(s);
    wire_byte(w, n);
    memcpy(w->bytes + w->size, s, n + 1u);
    w->size += n + 1u;
}
/* A header field: (code, variant of type `type`). */
static void wire_field(struct wire* w, uint8_t code, char type, const char* value) {
    char sig[2] = {type, 0};
    wire_pad(w, 8);
    wire_byte(w, code);
    wire_signature(w, sig);
    if (type == 'g')
        wire_signature(w, value);
    else
        wire_string(w, value);
}

/* A method call with `body` (or none) to `dest`. */
static void wire_call(struct wire* w, uint32_t serial, const char* dest, const char* path, const char* iface,
                      const char* member, const char* signature, const struct wire* body) {
    w->size = 0;
    wire_byte(w, 'l');
    wire_byte(w, 1);
    wire_byte(w, 0);
    wire_byte(w, 1);
    wire_u32(w, body ? (uint32_t)body->size : 0);
    wire_u32(w, serial);
    size_t fields_length_at = w->size;
    wire_u32(w, 0);
    wire_field(w, 1, 'o', path);
    wire_field(w, 2, 's', iface);
    wire_field(w, 3, 's', member);
    wire_field(w, 6, 's', dest);
    if (signature) wire_field(w, 8, 'g', signature);
    uint32_t fields_length = (uint32_t)(w->size - fields_length_at - 4);
    memcpy(w->bytes + fields_length_at, &fields_length, 4);
    wire_pad(w, 8);
    if (body) {
        memcpy(w->bytes + w->size, body->bytes, body->size);
        w->size += body->size;
    }
}

/* Notify's arguments (susssasa{sv}i): no actions, no hints. */
static void wire_notify_body(struct wire* w, const char* app, const char* icon, const char* title, const char* text,
                             int32_t timeout) {
    w->size = 0;
    wire_string(w, app);
    wire_u32(w, 0);
    wire_string(w, icon);
    wire_string(w, title);
    wire_string(w, text);
    wire_u32(w, 0); /* actions: empty array of strings */
    wire_u32(w, 0); /* hints: empty array of dict entries, */
    wire_pad(w, 8); /* whose elements align to 8 even when there are none */
    wire_u32(w, (uint32_t)timeout);
}

static void floor_write(int fd, const void* p, size_t n) {
    if (write(fd, p, n) != (ssize_t)n) floor_die("write");
}
static void floor_read(int fd, unsigned char* p, size_t n) {
    for (size_t got = 0; got < n;) {
        ssize_t r = read(fd, p + got, n - got);
        if (r <= 0) floor_die("read");
        got += (size_t)r;
    }
}
/* One line of the authentication, which the bus sends only when asked, so
   what arrives is that line and nothing more. */
static void floor_auth_line(int fd, const char* expect) {
    char line[512];
    size_t n = 0;
    while (n < 2 || line[n - 2] != '\r' || line[n - 1] != '\n') {
        ssize_t r = read(fd, line + n, sizeof line - n);
        if (r <= 0 || (n += (size_t)r) == sizeof line) floor_die("authentication");
    }
    if (strncmp(line, expect, strlen(expect)) != 0) floor_die("authentication refused");
}

/* Reads messages until the reply to `serial`; returns the reply's first
   u32 (Notify's id). */
static uint32_t floor_reply(int fd, uint32_t serial) {
    static unsigned char m[65536];
    for (;;) {
        uint32_t body, fields;
        floor_read(fd, m, 16);
        memcpy(&body, m + 4, 4);
        memcpy(&fields, m + 12, 4);
        size_t head = (16 + fields + 7) & ~(size_t)7;
        if (head + body > sizeof m) floor_die("message too large");
        floor_read(fd, m + 16, head - 16 + body);
        if (m[1] == 3) floor_die("error reply");
        if (m[1] != 2) continue; /* a signal (NameAcquired) */
        uint32_t reply_serial = 0;
        for (size_t p = 16; p < 16 + fields;) {
            p = (p + 7) & ~(size_t)7;
            uint8_t code = m[p];
            char type = (char)m[p + 2]; /* the variant's one-letter signature */
            p += 4;
            if (type == 'u') {
                p = (p + 3) & ~(size_t)3;
                if (code == 5) memcpy(&reply_serial, m + p, 4);
                p += 4;
            } else if (type == 's' || type == 'o') {
                uint32_t n;
                p = (p + 3) & ~(size_t)3;
                memcpy(&n, m + p, 4);
                p += 4 + n + 1;
            } else if (type == 'g') {
                p += 1u + m[p] + 1u;
            } else {
                floor_die("header field type");
            }
        }
        if (reply_serial != serial) continue;
        uint32_t first = 0;
        if (body >= 4) memcpy(&first, m + head, 4);
        return first;
    }
}

/* What every notification reuses: the bus address and the AUTH line. */
struct floor_bus {
    struct sockaddr_un address;
    char auth[128];
    size_t auth_size;
};

static void floor_bus_init(struct floor_bus* bus) {
    const char* a = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!a || strncmp(a, "unix:path=", 10) != 0) floor_die("DBUS_SESSION_BUS_ADDRESS must be unix:path=...");
    memset(&bus->address, 0, sizeof bus->address);
    bus->address.sun_family = AF_UNIX;
    strncpy(bus->address.sun_path, a + 10, sizeof bus->address.sun_path - 1);
    char* comma = strchr(bus->address.sun_path, ',');
    if (comma) *comma = 0;
    char uid[16];
    snprintf(uid, sizeof uid, "%u", (unsigned)getuid());
    size_t n = (size_t)snprintf(bus->auth, sizeof bus->auth, "AUTH EXTERNAL ");
    for (const char* c = uid; *c; c++) n += (size_t)snprintf(bus->auth + n, sizeof bus->auth - n, "%02x", *c);
    n += (size_t)snprintf(bus->auth + n, sizeof bus->auth - n, "\r\n");
    bus->auth_size = n;
}

/* One notification with `body` (wire_notify_body) over a connection of its
   own; returns its id. */
static uint32_t floor_bus_notify(const struct floor_bus* bus, const struct wire* body) {
    static struct wire hello, notify;
    static unsigned char first[sizeof hello.bytes + 8];
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&bus->address, sizeof bus->address) != 0) floor_die("connect");
    floor_write(fd, "\0AUTH\r\n", 7);
    floor_auth_line(fd, "REJECTED ");
    floor_write(fd, bus->auth, bus->auth_size);
    floor_auth_line(fd, "OK ");
    floor_write(fd, "NEGOTIATE_UNIX_FD\r\n", 19);
    floor_auth_line(fd, "AGREE_UNIX_FD");
    wire_call(&hello, 1, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", NULL, NULL);
    memcpy(first, "BEGIN\r\n", 7);
    memcpy(first + 7, hello.bytes, hello.size);
    floor_write(fd, first, 7 + hello.size);
    floor_reply(fd, 1);
    wire_call(&notify, 2, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
              "org.freedesktop.Notifications", "Notify", "susssasa{sv}i", body);
    floor_write(fd, notify.bytes, notify.size);
    uint32_t id = floor_reply(fd, 2);
    close(fd);
    return id;
}

#endif
