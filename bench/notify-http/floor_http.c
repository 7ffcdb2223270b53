/* The floor of the HTTP hop: the least a server can do between an HTTP
   request and the same bus exchange as the floor client. One thread, one
   connection at a time, blocking calls: it reads a request (head and body),
   makes the floor client's exchange with the bus, with its code, and writes
   a 200 with the id. No parsing beyond Content-Length, no log, no checks.

   Built by bench/notify-http/run with -I pointing at the floor client:
   floor_http PORT   (DBUS_SESSION_BUS_ADDRESS=unix:path=...) */
#define main floor_notify_main
#include "floor_notify.c"
#undef main

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>

/* One request: its head and the body that Content-Length announces. Returns
   0 when the client closed the connection. */
static int read_request(int c) {
    char req[8192];
    size_t n = 0;
    for (;;) {
        ssize_t r = read(c, req + n, sizeof req - 1 - n);
        if (r <= 0) return 0;
        n += (size_t)r;
        req[n] = 0;
        char* end = strstr(req, "\r\n\r\n");
        if (!end) {
            if (n >= sizeof req - 1) die("request head too long");
            continue;
        }
        size_t head = (size_t)(end + 4 - req), body = 0;
        for (char* p = req; p < end; p = strstr(p, "\r\n") + 2)
            if (strncasecmp(p, "content-length:", 15) == 0) body = strtoul(p + 15, NULL, 10);
        if (head + body > sizeof req - 1) die("request too long");
        while (n < head + body) {
            r = read(c, req + n, head + body - n);
            if (r <= 0) return 0;
            n += (size_t)r;
        }
        return 1;
    }
}

int main(int argc, char** argv) {
    if (argc < 2) die("usage: floor_http PORT");
    const char* a = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!a || strncmp(a, "unix:path=", 10)) die("DBUS_SESSION_BUS_ADDRESS must be unix:path=...");
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    strncpy(sa.sun_path, a + 10, sizeof sa.sun_path - 1);
    char* semi = strchr(sa.sun_path, ',');
    if (semi) *semi = 0;
    char uid[32], hex[80];
    snprintf(uid, sizeof uid, "%u", getuid());
    for (size_t i = 0; uid[i]; i++) sprintf(hex + 2 * i, "%02x", (unsigned char)uid[i]);
    char authx[128];
    int authn = snprintf(authx, sizeof authx, "AUTH EXTERNAL %s\r\n", hex);
    buf nb = {.n = 0};
    str(&nb, "Mail");
    u32(&nb, 0);
    str(&nb, "");
    str(&nb, "Hi");
    str(&nb, "x");
    u32(&nb, 0);
    u32(&nb, 0);
    al(&nb, 8);
    u32(&nb, 5000);
    static unsigned char hello[1024], notify[4096];

    int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in in = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr*)&in, sizeof in) || listen(ls, 16)) die("cannot listen");
    for (;;) {
        int c = accept(ls, NULL, NULL);
        if (c < 0) continue;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        while (read_request(c)) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, (struct sockaddr*)&sa, sizeof sa)) die("connect");
            wr(fd, "\0AUTH\r\n", 7);
            readline(fd);
            wr(fd, authx, authn);
            readline(fd);
            wr(fd, "NEGOTIATE_UNIX_FD\r\n", 19);
            readline(fd);
            size_t hn = call(hello, 1, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                             NULL, NULL);
            unsigned char first[1100];
            memcpy(first, "BEGIN\r\n", 7);
            memcpy(first + 7, hello, hn);
            wr(fd, first, 7 + hn);
            reply(fd, 1);
            size_t nn = call(notify, 2, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "Notify", "susssasa{sv}i", &nb);
            wr(fd, notify, nn);
            uint32_t id = reply(fd, 2);
            close(fd);
            char body[64], out[256];
            int bl = snprintf(body, sizeof body, "{\"ok\":true,\"notification_id\":%u}", id);
            int ol =
                snprintf(out, sizeof out,
                         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s", bl, body);
            wr(c, out, (size_t)ol);
        }
        close(c);
    }
}
