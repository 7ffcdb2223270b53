#pragma once
// One request on a connection: its head, which the connection reads
// (connection.cpp), the handler and the reply (exchange.cpp), and the
// reading of its body (body_reader.cpp). Only these three files see it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/connection.hpp"
#include "text/ascii.hpp"

namespace userserver::http {

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The peer went away or the socket was closed under the read, as opposed to
// a request that is malformed.
bool isNetworkError(const boost::system::error_code& ec);

// The client waits for a go-ahead (100 Continue) before it sends its body.
inline bool expectsContinue(const Parser& parser) {
    const auto& head = parser.get();
    auto it = head.find(boost::beast::http::field::expect);
    return head.version() >= 11 && it != head.end() && text::equalsIgnoringAsciiCase(it->value(), "100-continue");
}

// The connection's coroutine makes one exchange for each request, awaits
// readHead() and then handle() (or refuseHead(), for a head it could not
// read), and moves the connection's phase between
// them; the handler gets it inside its Request as the source of the
// headers and the body. Whichever of the two holds it longer keeps it
// alive, and with it the connection it reads from.
class Connection::Exchange final : public Request::Source, public std::enable_shared_from_this<Exchange> {
public:
    explicit Exchange(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    // What the connection does once the reply is out.
    enum class Then {
        NextRequest,
        // Drop the rest of the body as it arrives, then the next request.
        SkipBodyThenNextRequest,
        Close,
        // Close once what the client still sends has been read and dropped,
        // up to lingerBytes, or faultLingerBytes after broken framing.
        Linger,
        LingerAfterFault,
    };
    // The request line and headers; a failure when they could not be read.
    boost::asio::awaitable<boost::system::error_code> readHead();
    // The connection ends after a head that could not be read: the peer
    // left, or the head is refused, and the refusal sent here.
    boost::asio::awaitable<Then> refuseHead(boost::system::error_code ec);
    // The rest of a request whose head is in: the checks no handler needs
    // to make, the handler, and the reply.
    boost::asio::awaitable<Then> handle();

    std::optional<std::string_view> header(std::string_view name) const override;
    boost::asio::awaitable<std::string> readBody(std::shared_ptr<Request::Source> self) override;
    std::optional<unsigned> listenerStatus() const override {
        return body_ == BodyOutcome::Broken ? std::optional<unsigned>(400) : std::nullopt;
    }
    ClientFaults* clientFaults() const override { return &connection_->host_->clientFaults(); }

private:
    // How the body's reading ended, which is all the connection needs to
    // know of it to go on.
    enum class BodyOutcome {
        NotAsked,  // the handler did not read it: it is still in the stream
        Reading,
        Read,  // to its end
        // The budget had no room: a body of announced size is still whole
        // in the stream; a chunked one stopped the parser within it.
        Refused,
        // Larger than a handler may read: announced so (still in the
        // stream), or a chunked one that grew so (the parser stopped).
        TooLarge,
        Broken,   // its framing (or the request's head): nothing after it can be read
        Stalled,  // nothing of it came for the time limit
        Lost,     // the client left within it
    };
    struct Received {
        BodyOutcome outcome;
        boost::system::error_code ec = {};
    };
    // How far feed() goes.
    enum class Until { HeadDone, MessageDone };

    // The one place where what happens after the reply is decided.
    Then next() const;
    boost::asio::awaitable<boost::system::error_code> feed(Until until);
    boost::asio::awaitable<std::optional<Reply>> callHandler(Request request);
    void watchForHangUp();
    boost::asio::awaitable<Received> receiveBody(std::string* body);
    boost::asio::awaitable<boost::system::error_code> readChunkedBody(std::string* body, BodyShare* share);
    boost::asio::awaitable<boost::system::error_code> readSizedBody(std::string* body, BodyShare* share);
    boost::asio::awaitable<bool> discardBody();
    boost::asio::awaitable<void> refuse(Reply reply);
    boost::asio::awaitable<bool> write(std::string wire);

    // A body of announced size has left the stream when its last byte was
    // taken; a chunked one when the parser is done.
    bool bodyLeftStream() const { return parser_.chunked() ? parser_.is_done() : remaining_ == 0; }

    std::shared_ptr<Connection> connection_;
    Parser parser_;
    // What the head asks for; the reply may still close.
    bool keepAlive_ = false;
    // Of a body of announced size, the bytes not yet taken from the stream.
    std::uint64_t remaining_ = 0;
    bool handlerRunning_ = false;
    // Written by the body's reader when it is done, or by handle() when it
    // refuses the head; what next() decides on.
    BodyOutcome body_ = BodyOutcome::NotAsked;
};

}  // namespace userserver::http
