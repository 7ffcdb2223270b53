#include "core/output_descriptor.hpp"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/environment.hpp"

namespace userserver::core {

namespace {

// O_NONBLOCK on the inherited descriptor would also change it for every
// process that shares it (the shell, for a terminal); the same file opened
// anew through /proc is a description of our own.
int openAgainNonBlocking(int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// systemd names the journal's stream socket as "<device>:<inode>" in
// decimal; a descriptor that merely inherited the variable names another file.
bool isJournal(const struct stat& st) {
    const auto named = environmentValue("JOURNAL_STREAM");
    if (!named) return false;
    const std::string_view text(*named);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long device = 0, inode = 0;
    const char* end = text.data() + text.size();
    auto [deviceEnd, deviceError] = std::from_chars(text.data(), text.data() + colon, device);
    auto [inodeEnd, inodeError] = std::from_chars(text.data() + colon + 1, end, inode);
    return deviceError == std::errc() && deviceEnd == text.data() + colon && inodeError == std::errc() &&
           inodeEnd == end && device == st.st_dev && inode == st.st_ino;
}

// journald's native socket, beside the stream socket that `fd` is
// connected to (".../journal/stdout", then ".../journal/socket": the
// journal's own, whichever namespace or folder it serves), connected and
// non-blocking; -1 where there is none to reach.
int openJournalSocket(int fd) {
    sockaddr_un peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sun_family != AF_UNIX ||
        size <= offsetof(sockaddr_un, sun_path) || peer.sun_path[0] != '/')
        return -1;
    std::string path(peer.sun_path, ::strnlen(peer.sun_path, size - offsetof(sockaddr_un, sun_path)));
    path.replace(path.rfind('/') + 1, std::string::npos, "socket");
    if (path.size() >= sizeof peer.sun_path) return -1;
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, path.data(), path.size());
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    // Room for long entries, as far as the system allows (sd-journal asks
    // the same).
    const int room = 8 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    return s;
}

// The lines in `data` ("<N>text\n" each, as JournalLines makes them), each
// an entry of its own through journald's native socket: its priority the
// level, its message the text. A datagram is taken whole or not at all.
WriteOutcome sendEntries(int fd, std::string_view data) {
    WriteOutcome out;
    while (!data.empty()) {
        const auto nl = data.find('\n');
        const std::size_t consumed = nl == std::string_view::npos ? data.size() : nl + 1;
        std::string_view text = data.substr(0, nl == std::string_view::npos ? data.size() : nl);
        char priority = '6';
        if (text.size() >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
            priority = text[1];
            text.remove_prefix(3);
        }
        // The message in the protocol's binary form: its size, then its bytes.
        std::string fields = "PRIORITY=";
        fields += priority;
        fields += "\nSYSLOG_IDENTIFIER=";
        fields += program_invocation_short_name;
        fields += "\nMESSAGE\n";
        for (int i = 0; i < 8; ++i) fields += static_cast<char>((std::uint64_t(text.size()) >> (8 * i)) & 0xFF);
        char end = '\n';
        iovec parts[3] = {{fields.data(), fields.size()}, {const_cast<char*>(text.data()), text.size()}, {&end, 1}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 3;
        const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (out.taken == 0) (errno == EAGAIN || errno == EWOULDBLOCK ? out.wouldBlock : out.gone) = true;
            return out;
        }
        out.taken += consumed;
        data.remove_prefix(consumed);
    }
    return out;
}

// A terminal is opened again only where that yields the same terminal: the
// master side of a pseudo-terminal opened again would be a new one.
int openTerminalAgain(int fd, const struct stat& st) {
    int ptyNumber = 0;
    if (::ioctl(fd, TIOCGPTN, &ptyNumber) == 0) return -1;
    const int again = openAgainNonBlocking(fd);
    struct stat st2{};
    if (again >= 0 && (::fstat(again, &st2) != 0 || st2.st_rdev != st.st_rdev)) {
        ::close(again);
        return -1;
    }
    return again;
}

// What one write to a pipe carries: whole lines, PIPE_BUF bytes at most.
// POSIX makes such a write atomic, and a non-blocking pipe takes it whole or
// not at all, so another writer's text never lands inside one of our lines.
// A line longer than PIPE_BUF cannot be atomic: it goes on its own, in as
// many writes as the pipe makes of it (PIPE_BUF bytes each where the pipe is
// written blocking, as that is all a free slot is sure to take at once).
std::string_view pipeChunk(std::string_view rest, bool blocking) {
    if (rest.size() <= PIPE_BUF) return rest;
    const std::string_view head = rest.substr(0, PIPE_BUF);
    if (const auto nl = head.rfind('\n'); nl != std::string_view::npos) return rest.substr(0, nl + 1);
    if (blocking) return head;
    const auto nl = rest.find('\n', PIPE_BUF);
    return nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
}

}  // namespace

void classify(StreamDescriptor& d) {
    struct stat st{};
    if (::fstat(d.fd, &st) != 0) {
        d.kind = StreamKind::closed;
        return;
    }
    const bool journal = isJournal(st);
    if (journal && S_ISSOCK(st.st_mode)) {
        if (const int native = openJournalSocket(d.fd); native >= 0) {
            d.kind = StreamKind::journal;
            d.writeFd = native;
            d.journal.emplace(JournalLines::nativeLineMax);
            return;
        }
    }
    if (journal) d.journal.emplace(JournalLines::streamLineMax);
    if (S_ISSOCK(st.st_mode)) {
        d.kind = StreamKind::socket;
    } else if (S_ISFIFO(st.st_mode)) {
        int fd = openAgainNonBlocking(d.fd);
        if (fd >= 0) {
            d.kind = StreamKind::pipe;
            d.writeFd = fd;
        } else {
            d.kind = errno == ENXIO ? StreamKind::closed : StreamKind::pipePolled;  // ENXIO: nobody reads
        }
    } else if (S_ISCHR(st.st_mode) && ::isatty(d.fd) == 1) {
        // A terminal nobody reads, or one stopped with XOFF, takes nothing; a
        // blocking write would stop the service with it. One that cannot be
        // opened again (no /proc, no permission) is written as it comes.
        int fd = openTerminalAgain(d.fd, st);
        d.kind = fd >= 0 ? StreamKind::terminal : StreamKind::direct;
        d.writeFd = fd;
    } else {
        d.kind = StreamKind::direct;
    }
    if (d.writeFd < 0) d.writeFd = d.fd;
}

WriteOutcome writeSome(StreamDescriptor& d, std::string_view data) {
    WriteOutcome out;
    if (d.kind == StreamKind::closed) {
        out.gone = true;
        return out;
    }
    if (d.kind == StreamKind::journal) return sendEntries(d.writeFd, data);
    if (d.kind == StreamKind::pipePolled) {
        pollfd p{d.fd, POLLOUT, 0};
        int r;
        do r = ::poll(&p, 1, 0);
        while (r < 0 && errno == EINTR);
        if (r == 0) {
            out.wouldBlock = true;
            return out;
        }
    }
    if (d.kind == StreamKind::pipe || d.kind == StreamKind::pipePolled)
        data = pipeChunk(data, d.kind == StreamKind::pipePolled);
    for (;;) {
        ssize_t n = d.kind == StreamKind::socket ? ::send(d.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                                 : ::write(d.writeFd, data.data(), data.size());
        if (n >= 0) {
            out.taken = static_cast<std::size_t>(n);
            return out;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            out.wouldBlock = true;
        else
            out.gone = true;  // EPIPE and the like: nowhere left to write, nor to report it
        return out;
    }
}

}  // namespace userserver::core
