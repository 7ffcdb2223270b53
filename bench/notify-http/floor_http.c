/* The floor of the HTTP hop: the least a server can do between an HTTP
   request and the same bus exchange as the floor client. One thread, one
   connection at a time, blocking calls: it reads a request (head and body),
   makes the floor client's exchange with the bus (floor_bus.h), and writes
   a 200 with the id. No parsing beyond Content-Length, no log, no checks.

   floor_http PORT   (DBUS_SESSION_BUS_ADDRESS=unix:path=...) */
#include "floor_bus.h"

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
            if (n >= sizeof req - 1) floor_die("request head too long");
            continue;
        }
        size_t head = (size_t)(end + 4 - req), body = 0;
        for (char* p = req; p < end; p = strstr(p, "\r\n") + 2)
            if (strncasecmp(p, "content-length:", 15) == 0) body = strtoul(p + 15, NULL, 10);
        if (head + body > sizeof req - 1) floor_die("request too long");
        while (n < head + body) {
            r = read(c, req + n, head + body - n);
            if (r <= 0) return 0;
            n += (size_t)r;
        }
        return 1;
    }
}

int main(int argc, char** argv) {
    if (argc < 2) floor_die("usage: floor_http PORT");
    struct floor_bus bus;
    struct wire body;
    floor_bus_init(&bus);
    wire_notify_body(&body, "Mail", "", "Hi", "x", 5000);

    int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in in = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr*)&in, sizeof in) || listen(ls, 16)) floor_die("cannot listen");
    for (;;) {
        int c = accept(ls, NULL, NULL);
        if (c < 0) continue;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        while (read_request(c)) {
            uint32_t id = floor_bus_notify(&bus, &body);
            char reply[64], out[256];
            int rl = snprintf(reply, sizeof reply, "{\"ok\":true,\"notification_id\":%u}", id);
            int ol = snprintf(out, sizeof out,
                              "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s", rl,
                              reply);
            floor_write(c, out, (size_t)ol);
        }
        close(c);
    }
}
