#pragma once

#include "platform/desktop/ClockTimers.h"
#include "platform/updates/UpdateError.h"

#include <QByteArray>
#include <QUrl>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

class QObject;
class QTcpSocket;

namespace updates {

/// A feed document as it arrived, with the address it was finally read from after redirects.
struct FeedDocument {
    std::string body;
    std::string finalURL;
};

/// Fetches feed documents over HTTP/1.1, plain or over TLS, one at a time, each bounded in time and size.
/// Lives on the application's main thread and reads its socket there; owns the running fetch's socket.
class FeedFetcher {
public:
    /// Any real feed stays far below this; a larger answer is refused instead of filling memory.
    static constexpr std::size_t maximumFeedSize = 1024 * 1024;
    /// Redirects followed before the fetch fails; only redirects that keep or raise security count.
    static constexpr int maximumRedirects = 5;
    /// How much the socket takes in before the fetcher has read it; beyond it the server has to wait.
    /// Qt's access manager only learns such a bound after its own thread has started to read, and forgets
    /// it at a redirect, so a hostile server could fill hundreds of megabytes: the socket is our own.
    static constexpr qint64 readAhead = 256 * 1024;
    /// The status line and headers of one answer; a server that sends more is not answering HTTP.
    static constexpr qsizetype maximumHeadSize = 64 * 1024;

    using Result = std::variant<FeedDocument, UpdateError>;

    FeedFetcher(desktop::ClockTimers& timers, std::string userAgent);
    ~FeedFetcher();
    FeedFetcher(const FeedFetcher&) = delete;
    FeedFetcher& operator=(const FeedFetcher&) = delete;

    /// Starts fetching url; done runs once on a later turn of the event loop with the document or the error
    /// (timedOut when nothing complete arrived within timeout). A fetch still running is cancelled first,
    /// without calling its done. Destroying the fetcher cancels the running fetch the same way.
    void fetch(const std::string& url, std::chrono::milliseconds timeout, std::function<void(Result)> done);

private:
    // How the body of an answer ends.
    enum class Framing { length, chunked, close };
    // Where a chunked body's reading stands.
    enum class ChunkState { size, data, dataEnd };

    void cancel();
    void request(const QUrl& url);
    void sendRequest();
    void receive();
    bool readHead();
    bool readBody(QByteArray& data);
    bool keep(QByteArray piece);
    void socketEnded(const QString& reason);
    void follow(const QByteArray& location);
    void closeSocket();
    void finish(Result result);
    void fail(UpdateError::Kind kind, const std::string& message);

    desktop::ClockTimers& m_timers;
    std::string m_userAgent;
    std::unique_ptr<QObject> m_context; // owns the sockets, receives their signals and the deliveries
    QTcpSocket* m_socket = nullptr;     // the running fetch's connection, deleted by closeSocket()
    QUrl m_url;                         // where the running fetch reads now, after the redirects so far
    int m_redirects = 0;
    bool m_running = false;
    // The answer being read: its head, then its body as framed.
    QByteArray m_head;
    bool m_headRead = false;
    int m_status = 0;
    QByteArray m_reason;
    Framing m_framing = Framing::close;
    qint64 m_remaining = 0; // of the body with a length, or of the current chunk
    ChunkState m_chunk = ChunkState::size;
    QByteArray m_pending; // chunk framing received but not yet complete
    QByteArray m_body;    // what the running fetch has kept so far
    desktop::ClockTimers::Timer m_timeout;
    std::function<void(Result)> m_done;
    // Counts fetches started or cancelled; a result queued for delivery is dropped when it changed.
    unsigned m_generation = 0;
};

} // namespace updates
