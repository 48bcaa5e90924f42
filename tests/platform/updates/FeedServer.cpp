/*
 * Serves canned HTTP answers on the loopback interface to test the update code. The constructor
 * listens on a free port and wires each accepted socket to `serve` on every `readyRead` and to
 * `deleteLater` on disconnect. `serve` gathers request bytes on the socket until the header ends,
 * counts the path and looks up its route, with 404 as the default. It then stays silent, writes a
 * raw or whole answer and closes, or writes headers and hands the body to `stream`. `stream` paces
 * repeated bodies by the socket's write queue, or drips one byte per timer tick.
 */
#include "FeedServer.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace updates::testing {
namespace {

// Qt reads the status code; the reason phrase is only shown to people.
QByteArray reasonPhrase(const FeedServer::Response& response) {
    // A route's own reason phrase is sent as it is; otherwise 200 gets "OK" and every other status
    // gets "Other".
    if (!response.reason.empty()) {
        return QByteArray::fromStdString(response.reason);
    }
    return response.status == 200 ? "OK" : "Other";
}

// A stream keeps this much queued on the socket, so it goes as fast as the client reads and no faster.
constexpr qint64 streamQueue = 256 * 1024;

} // namespace

FeedServer::FeedServer() {
    // Listening without a port lets the system pick a free one, which `url` reads back through
    // `serverPort()`.
    if (!m_server.listen(QHostAddress::LocalHost)) {
        throw std::runtime_error("the test feed server could not listen");
    }
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        // One `newConnection` signal can stand for several waiting sockets, so the loop drains
        // them all.
        while (auto* socket = m_server.nextPendingConnection()) {
            // The socket is the context object, so this connection goes away when the socket is
            // deleted.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

std::string FeedServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_server.serverPort()) + std::string(path);
}

int FeedServer::requests(const std::string& path) const {
    const auto found = m_requests.find(path);
    return found == m_requests.end() ? 0 : found->second;
}

// Binds a free port, notes it and closes it, so a connection to that port is refused while nothing
// else takes it.
std::string FeedServer::unreachableURL() {
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    const auto port = closed.serverPort();
    closed.close();
    return "http://127.0.0.1:" + std::to_string(port) + "/feed.xml";
}

void FeedServer::serve(QTcpSocket* socket) {
    // The request so far is kept on the socket itself, so that it goes away with the connection.
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    // Waits for the blank line that ends the headers; any request body is never looked at.
    if (!request.contains("\r\n\r\n")) {
        return;
    }
    // "GET /feed.xml HTTP/1.1" splits into three words, and the second is the path. A line without
    // a space gives an empty path, which gets the 404 unless "" is routed.
    const auto requestLine = request.left(request.indexOf("\r\n")).split(' ');
    const std::string path = requestLine.size() > 1 ? requestLine[1].toStdString() : std::string();
    // Counted before the silent case returns, so a route that never answers still shows its
    // request in `requests()`.
    ++m_requests[path];
    const auto route = m_routes.find(path);
    const Response response =
        route != m_routes.end() ? route->second : Response{404, "no such feed", {}, true};
    if (!response.answers) {
        return;
    }
    if (response.flow == Flow::raw) {
        socket->write(QByteArray::fromStdString(response.body));
        socket->disconnectFromHost();
        return;
    }
    // Example: a whole body "ab" with length 5 announces 5 bytes and is streamed as "ab", "ab",
    // "a". Endless answers are chunked, so this value is not used for them.
    const std::uint64_t length =
        response.flow == Flow::whole && response.length != 0 ? response.length : response.body.size();
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response) +
                        "\r\nContent-Type: application/rss+xml\r\nConnection: close\r\n" +
                        QByteArray::fromStdString(response.headers);
    answer += response.flow == Flow::endless
                  ? QByteArray("Transfer-Encoding: chunked\r\n")
                  : "Content-Length: " + QByteArray::number(qulonglong(length)) + "\r\n";
    if (!response.location.empty()) {
        answer += "Location: " + QByteArray::fromStdString(response.location) + "\r\n";
    }
    answer += "\r\n";
    // Only a whole answer whose length equals the body goes out at once. A longer length repeats
    // the body in `stream`, and a shorter one truncates it there.
    if (response.flow == Flow::whole && length == response.body.size()) {
        socket->write(answer + QByteArray::fromStdString(response.body));
        socket->disconnectFromHost();
        return;
    }
    socket->write(answer);
    stream(socket, response);
}

void FeedServer::stream(QTcpSocket* socket, const Response& response) {
    struct Progress {
        QByteArray body;
        std::uint64_t left; // bytes still to send; endless streams never run out
    };
    // An empty body becomes one space. Otherwise each fixed-length piece would be 0 bytes, so
    // `left` would never fall, and an endless chunk would have size 0, which ends a chunked body.
    const QByteArray body =
        QByteArray::fromStdString(response.body.empty() ? std::string(" ") : response.body);
    // Progress is shared, so the state lives on across every call of the lambdas that copy the
    // pointer.
    auto progress = std::make_shared<Progress>(Progress{body, response.length});
    if (response.flow == Flow::drip) {
        // The timer is parented to the socket, so it dies with it. Once the body is sent, ticks
        // write nothing and the connection stays open.
        auto* timer = new QTimer(socket);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, progress, sent = qsizetype(0)]() mutable {
            if (sent < progress->body.size()) {
                socket->write(progress->body.mid(sent++, 1));
            }
        });
        timer->start(dripInterval);
        return;
    }
    const bool chunked = response.flow == Flow::endless;
    const auto topUp = [socket, progress, chunked] {
        // Tops the queue up to 256 KiB and stops, so a slow reader gets no more than it drains.
        // The loop also ends as soon as the socket disconnects.
        while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < streamQueue) {
            if (chunked) {
                // Chunk sizes are hexadecimal; a 26-byte body is sent as "1a\r\n", the body and
                // "\r\n".
                socket->write(QByteArray::number(progress->body.size(), 16) + "\r\n" + progress->body +
                              "\r\n");
                continue;
            }
            // A fixed-length stream closes once every announced byte has been queued.
            if (progress->left == 0) {
                socket->disconnectFromHost();
                return;
            }
            const auto piece =
                qsizetype(std::min<std::uint64_t>(progress->left, std::uint64_t(progress->body.size())));
            socket->write(progress->body.left(piece));
            progress->left -= std::uint64_t(piece);
        }
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
    // `bytesWritten` fires only after something is written, so the first fill must be started by
    // hand.
    topUp();
}

} // namespace updates::testing
