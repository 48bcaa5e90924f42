/*
 * Fetches one feed with a hand-driven HTTP/1.1 exchange on a socket it owns. request() opens a
 * plain or TLS socket and sendRequest() writes a GET once it is connected. receive() collects the
 * head up to its blank line, and readHead() checks the status, follows redirects and chooses how
 * the body ends. readBody() then keeps the body by length, by chunks or up to the close, within
 * maximumFeedSize. Every outcome goes through finish(), which closes the socket and queues done on
 * the event loop; m_generation, raised by cancel(), drops a delivery that belongs to an earlier
 * fetch.
 */
#include "platform/updates/FeedFetcher.h"

#include <QObject>
#include <QSslSocket>
#include <QString>
#include <QTcpSocket>

#include <algorithm>
#include <optional>
#include <utility>

namespace updates {
namespace {

constexpr const char* tooLargeMessage = "The update feed is larger than 1 MiB.";
// Ties the wording of the message to the limit it names, so changing one without the other stops
// the build.
static_assert(FeedFetcher::maximumFeedSize == 1024 * 1024, "the message names the limit");
// A chunk's size line is a handful of hex digits and perhaps an extension; a longer one is not HTTP.
constexpr qsizetype maximumChunkLine = 1024;

std::string unreachable(const QString& reason) {
    return QStringLiteral("The update server could not be reached: %1.").arg(reason).toStdString();
}

// Only these redirect codes are followed; any other 3xx, such as 300 or 304, fails later as a
// status outside 2xx.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isWebURL(const QUrl& url) {
    // Refuses a relative reference, a file URL or any URL without a host before a socket is made.
    return url.isValid() && !url.host().isEmpty() && (url.scheme() == u"http" || url.scheme() == u"https");
}

} // namespace

FeedFetcher::FeedFetcher(desktop::ClockTimers& timers, std::string userAgent)
    : m_timers(timers), m_userAgent(std::move(userAgent)), m_context(std::make_unique<QObject>()) {}

FeedFetcher::~FeedFetcher() {
    cancel();
}

void FeedFetcher::fetch(const std::string& url, std::chrono::milliseconds timeout,
                        std::function<void(Result)> done) {
    // The previous fetch is cancelled before m_done is replaced, so its done is never called.
    cancel();
    m_done = std::move(done);
    m_running = true;
    m_redirects = 0;
    // The timer spans the whole fetch, redirects included, because request() does not restart it.
    // m_running is checked because the timer can still fire after finish() and before the queued
    // delivery resets it.
    m_timeout = m_timers.startTimer(timeout, [this] {
        if (m_running) {
            fail(UpdateError::Kind::timedOut, "The update server did not answer in time.");
        }
    });
    // An invalid URL fails inside request(), but done still runs on a later turn, never inside
    // fetch().
    request(QUrl(QString::fromStdString(url)));
}

void FeedFetcher::cancel() {
    // Raising the generation drops any result that finish() has already queued but not yet
    // delivered.
    ++m_generation;
    m_timeout.reset();
    m_done = nullptr;
    m_running = false;
    closeSocket();
    m_body.clear();
}

void FeedFetcher::request(const QUrl& url) {
    // Each request starts its answer from scratch, so a redirect's leftover head, framing or body
    // cannot leak into the next answer.
    closeSocket();
    m_url = url;
    m_head.clear();
    m_headRead = false;
    m_status = 0;
    m_reason.clear();
    m_framing = Framing::close;
    m_remaining = 0;
    m_chunk = ChunkState::size;
    m_pending.clear();
    m_body.clear();
    if (!isWebURL(url)) {
        fail(UpdateError::Kind::network,
             unreachable(QStringLiteral("\"%1\" is not a web address").arg(url.toString())));
        return;
    }
    const bool secure = url.scheme() == u"https";
    // Sockets are children of m_context, so destroying the fetcher also deletes any socket still
    // waiting for deleteLater.
    m_socket = secure ? new QSslSocket(m_context.get()) : new QTcpSocket(m_context.get());
    // The socket stops taking data from the system once this much waits for the fetcher, so however slow
    // the fetcher is, the server has to wait rather than fill memory.
    m_socket->setReadBufferSize(readAhead);
    // m_context is the receiver of every connection, so closeSocket()'s disconnect(m_context) cuts
    // all of them at once.
    QObject::connect(m_socket, &QTcpSocket::readyRead, m_context.get(), [this] { receive(); });
    QObject::connect(m_socket, &QTcpSocket::errorOccurred, m_context.get(),
                     [this] { socketEnded(m_socket != nullptr ? m_socket->errorString() : QString()); });
    QObject::connect(m_socket, &QTcpSocket::disconnected, m_context.get(),
                     [this] { socketEnded(QStringLiteral("The remote host closed the connection")); });
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket)) {
        QObject::connect(tls, &QSslSocket::encrypted, m_context.get(), [this] { sendRequest(); });
        // Uses port 443 for https and 80 for http when the URL names no port.
        tls->connectToHostEncrypted(url.host(), quint16(url.port(443)));
    } else {
        QObject::connect(m_socket, &QTcpSocket::connected, m_context.get(), [this] { sendRequest(); });
        m_socket->connectToHost(url.host(), quint16(url.port(80)));
    }
}

void FeedFetcher::sendRequest() {
    // Returns when the fetch has already ended and closeSocket() has released the socket.
    if (m_socket == nullptr) {
        return;
    }
    QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) {
        target = "/";
    }
    if (m_url.hasQuery()) {
        target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
    }
    // The authority keeps an explicit port, as in "example.org:8080", and drops any user info from
    // the Host line.
    const QByteArray host = m_url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1();
    // A feed is small enough to come as it is: asking for it so keeps a compressed answer, where a few
    // hundred kilobytes could stand for gigabytes, from ever being inflated.
    m_socket->write("GET " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: " + QByteArray::fromStdString(m_userAgent) +
                    "\r\nAccept: application/rss+xml, application/xml;q=0.9, text/xml;q=0.8"
                    "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

void FeedFetcher::receive() {
    // Each read takes what the socket holds, at most readAhead, and the socket then reads on from the
    // system; a fetch that ended closed the socket, which ends the loop.
    while (m_socket != nullptr && m_socket->bytesAvailable() > 0) {
        QByteArray data = m_socket->read(readAhead);
        if (!m_headRead) {
            m_head += data;
            // Searches the whole accumulated head, because the blank line can be split across two
            // reads.
            const auto end = m_head.indexOf("\r\n\r\n");
            if (end < 0) {
                // The size limit counts only while no blank line has arrived; fail() releases the
                // socket, which ends the loop.
                if (m_head.size() > maximumHeadSize) {
                    fail(UpdateError::Kind::network, unreachable(QStringLiteral("its answer is not HTTP")));
                }
                continue;
            }
            // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nXYZ", data becomes "XYZ" and the head keeps
            // "...A: b\r\n" with its last header's line end.
            data = m_head.mid(end + 4);
            m_head.truncate(end + 2);
            if (!readHead()) {
                return;
            }
        }
        if (!readBody(data)) {
            return;
        }
    }
}

bool FeedFetcher::readHead() {
    m_headRead = true;
    const auto notHTTP = [this] {
        fail(UpdateError::Kind::network, unreachable(QStringLiteral("its answer is not HTTP")));
        return false;
    };
    // Splits on '\n' and trims each line, which removes the '\r' of each CRLF.
    const auto lines = m_head.split('\n');
    const QByteArray statusLine = lines.front().trimmed();
    const auto firstSpace = statusLine.indexOf(' ');
    if (!statusLine.startsWith("HTTP/1.") || firstSpace < 0) {
        return notHTTP();
    }
    const auto codeEnd = statusLine.indexOf(' ', firstSpace + 1);
    // In "HTTP/1.1 200 OK" the code is "200" and the reason is "OK"; in "HTTP/1.1 200" codeEnd is
    // -1, so the code runs to the end of the line and the reason stays empty.
    const QByteArray code = statusLine.mid(firstSpace + 1, codeEnd < 0 ? -1 : codeEnd - firstSpace - 1);
    bool numeric = false;
    m_status = code.toInt(&numeric);
    if (!numeric || code.size() != 3) {
        return notHTTP();
    }
    m_reason = codeEnd < 0 ? QByteArray() : statusLine.mid(codeEnd + 1).trimmed();
    QByteArray location;
    QByteArray transferEncoding;
    std::optional<qint64> length;
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const QByteArray line = lines[index].trimmed();
        const auto colon = line.indexOf(':');
        // Lines without a name before a colon are skipped rather than failing the answer.
        if (line.isEmpty() || colon <= 0) {
            continue;
        }
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "location") {
            location = value;
        } else if (name == "transfer-encoding") {
            transferEncoding = value.toLower();
        } else if (name == "content-length") {
            bool valid = false;
            const qint64 announced = value.toLongLong(&valid);
            // A repeated Content-Length must match the first one; two different lengths make the
            // answer not HTTP.
            if (!valid || announced < 0 || (length && *length != announced)) {
                return notHTTP();
            }
            length = announced;
        }
    }
    // A redirect without a Location header falls through and fails as a status outside 2xx.
    if (isRedirect(m_status) && !location.isEmpty()) {
        follow(location);
        return false;
    }
    if (m_status < 200 || m_status > 299) {
        const auto reason = QString::fromLatin1(m_reason);
        // For example "404 Not Found" gives "The update server answered 404 Not Found."
        const auto answer = QString::number(m_status) + (reason.isEmpty() ? QString() : u' ' + reason);
        fail(UpdateError::Kind::serverStatus,
             QStringLiteral("The update server answered %1.").arg(answer).toStdString());
        return false;
    }
    // Chunked framing wins over a Content-Length. With neither header, the framing stays close and
    // the body ends when the server disconnects.
    if (transferEncoding.contains("chunked")) {
        m_framing = Framing::chunked;
    } else if (length) {
        // An announced length over the limit is refused before any body is read.
        if (*length > qint64(maximumFeedSize)) {
            fail(UpdateError::Kind::feedTooLarge, tooLargeMessage);
            return false;
        }
        m_framing = Framing::length;
        m_remaining = *length;
    }
    // A zero length finishes here, since no body bytes will arrive to make readBody() finish it.
    if (m_framing == Framing::length && m_remaining == 0) {
        finish(FeedDocument{std::string(), m_url.toString(QUrl::FullyEncoded).toStdString()});
        return false;
    }
    return true;
}

bool FeedFetcher::readBody(QByteArray& data) {
    switch (m_framing) {
    case Framing::close:
        return keep(data);
    case Framing::length: {
        // Bytes beyond the announced length are ignored.
        const auto taken = std::min<qint64>(m_remaining, data.size());
        if (!keep(data.left(taken))) {
            return false;
        }
        m_remaining -= taken;
        if (m_remaining == 0) {
            finish(FeedDocument{m_body.toStdString(), m_url.toString(QUrl::FullyEncoded).toStdString()});
            return false;
        }
        return true;
    }
    case Framing::chunked:
        break;
    }
    m_pending += data;
    // Read by position and drop the read part once: a server sending tiny chunks must not make each one
    // move everything behind it.
    qsizetype position = 0;
    const auto notHTTP = [this] {
        fail(UpdateError::Kind::network, unreachable(QStringLiteral("its answer is not HTTP")));
        return false;
    };
    while (position < m_pending.size()) {
        if (m_chunk == ChunkState::size) {
            // Looks for the size line's end from the current position, not from the start of
            // m_pending.
            const auto end = m_pending.indexOf("\r\n", position);
            if (end < 0) {
                if (m_pending.size() - position > maximumChunkLine) {
                    return notHTTP();
                }
                break;
            }
            QByteArray line = m_pending.mid(position, end - position);
            // Drops a chunk extension, so "1a;x=y" gives 26.
            if (const auto extension = line.indexOf(';'); extension >= 0) {
                line.truncate(extension);
            }
            bool valid = false;
            const qint64 size = line.trimmed().toLongLong(&valid, 16);
            if (!valid || size < 0) {
                return notHTTP();
            }
            position = end + 2;
            // The zero-size last chunk ends the body; any trailers that follow are not read.
            if (size == 0) {
                finish(FeedDocument{m_body.toStdString(), m_url.toString(QUrl::FullyEncoded).toStdString()});
                return false;
            }
            m_remaining = size;
            m_chunk = ChunkState::data;
        } else if (m_chunk == ChunkState::data) {
            const auto taken = std::min<qint64>(m_remaining, m_pending.size() - position);
            if (!keep(m_pending.mid(position, taken))) {
                return false;
            }
            position += taken;
            m_remaining -= taken;
            if (m_remaining == 0) {
                m_chunk = ChunkState::dataEnd;
            }
        } else {
            // Waits for both bytes of the CRLF that must follow each chunk's data.
            if (m_pending.size() - position < 2) {
                break;
            }
            if (m_pending.mid(position, 2) != "\r\n") {
                return notHTTP();
            }
            position += 2;
            m_chunk = ChunkState::size;
        }
    }
    // Drops only what was consumed; a partial size line or CRLF stays for the next read.
    m_pending.remove(0, position);
    return true;
}

bool FeedFetcher::keep(QByteArray piece) {
    // Checked before appending, so the body never grows past maximumFeedSize; a 20-byte piece
    // fails when the body is 10 bytes short of it.
    if (m_body.size() + piece.size() > qint64(maximumFeedSize)) {
        fail(UpdateError::Kind::feedTooLarge, tooLargeMessage);
        return false;
    }
    m_body += piece;
    return true;
}

void FeedFetcher::socketEnded(const QString& reason) {
    // What the socket still holds came before the end.
    receive();
    // disconnected and errorOccurred can both report one end; once the first has finished the
    // fetch, the second finds the socket gone.
    if (m_socket == nullptr || !m_running) {
        return;
    }
    // Only a close-framed body is complete at the close; a short length, an unfinished chunk or a
    // missing head is a network failure.
    if (m_headRead && m_framing == Framing::close) {
        finish(FeedDocument{m_body.toStdString(), m_url.toString(QUrl::FullyEncoded).toStdString()});
        return;
    }
    fail(UpdateError::Kind::network, unreachable(reason));
}

void FeedFetcher::follow(const QByteArray& location) {
    // Up to five redirects are followed; the sixth one fails the fetch.
    if (m_redirects == maximumRedirects) {
        fail(UpdateError::Kind::network, unreachable(QStringLiteral("Too many redirects")));
        return;
    }
    // A relative Location is resolved against the current URL.
    const QUrl target = m_url.resolved(QUrl::fromEncoded(location));
    // Following a redirect from https to http would let anyone on the way substitute the feed.
    if (m_url.scheme() == u"https" && target.scheme() != u"https") {
        fail(UpdateError::Kind::network, unreachable(QStringLiteral("Insecure redirect")));
        return;
    }
    ++m_redirects;
    request(target);
}

void FeedFetcher::closeSocket() {
    // The pointer is cleared first, so signals raised during the abort find no socket.
    if (auto* socket = std::exchange(m_socket, nullptr)) {
        // Disconnecting before abort() keeps the abort's own signals from re-entering
        // socketEnded().
        socket->disconnect(m_context.get());
        socket->abort();
        // This may run inside one of the socket's own signals, where deleting it is not allowed.
        socket->deleteLater();
    }
}

void FeedFetcher::fail(UpdateError::Kind kind, const std::string& message) {
    finish(UpdateError(kind, message));
}

void FeedFetcher::finish(Result result) {
    // m_running turns false at once, so a timer firing before the delivery cannot fail the fetch a
    // second time.
    m_running = false;
    closeSocket();
    m_body.clear();
    m_pending.clear();
    // The end is found inside the timer's or the socket's own signal; delivering on a later turn keeps
    // the caller free to start the next fetch or destroy this one from its handler.
    QMetaObject::invokeMethod(
        m_context.get(),
        [this, generation = m_generation, done = std::move(m_done), result = std::move(result)]() mutable {
            if (generation != m_generation) {
                return;
            }
            m_timeout.reset();
            done(std::move(result));
        },
        Qt::QueuedConnection);
    // m_done is reset explicitly because a moved-from std::function is left in an unspecified
    // state.
    m_done = nullptr;
}

} // namespace updates
