#include "platform/updates/FeedFetcher.h"

#include "FeedServer.h"
#include "platform/desktop/ClockTimers.h"
#include "platform/foundation/Clock.h"

#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace updates {
namespace {

using testing::FeedServer;

constexpr auto realLimit = 20000; // milliseconds a test waits for the loopback network before failing

std::string tinyChunks(std::size_t count) {
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t index = 0; index < count; ++index) {
        answer += "1\r\nx\r\n";
    }
    return answer + "0\r\n\r\n";
}

struct AnswerCase {
    const char* name;
    std::string answer; // as the server sends it, head and body, before it closes the connection
    std::string body;   // the document read, or else:
    std::string error;  // the error's kind and message
};

class FeedFetcherAnswers : public ::testing::TestWithParam<AnswerCase> {};

// The fetcher reads HTTP itself, so each way an answer's body can end is read to its end and no further,
// and an answer that is not HTTP, or larger than any feed, is refused as soon as that shows.
TEST_P(FeedFetcherAnswers, ReadsTheBodyAsFramedAndRefusesWhatIsNotAFeed) {
    const auto& c = GetParam();
    FeedServer server;
    FeedServer::Response raw{200, c.answer};
    raw.flow = FeedServer::Flow::raw;
    server.route("/feed.xml", raw);
    platform::VirtualClock clock;
    desktop::ClockTimers timers{clock};
    FeedFetcher fetcher(timers, "Tandalo tests");
    std::optional<FeedFetcher::Result> result;
    fetcher.fetch(server.url("/feed.xml"), std::chrono::seconds(30),
                  [&](FeedFetcher::Result outcome) { result = std::move(outcome); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, realLimit));
    if (const auto* error = std::get_if<UpdateError>(&*result)) {
        EXPECT_EQ(std::string(name(error->kind())) + ": " + error->what(), c.error);
    } else {
        EXPECT_EQ(std::get<FeedDocument>(*result).body, c.body);
        EXPECT_EQ(c.error, "");
    }
}

const std::string notHTTP = "network: The update server could not be reached: its answer is not HTTP.";

INSTANTIATE_TEST_SUITE_P(
    Framings, FeedFetcherAnswers,
    ::testing::Values(
        AnswerCase{"chunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5;name=value\r\nhello\r\n7\r\n, feed!\r\n0\r\nTrailer: t\r\n\r\n",
                   "hello, feed!", ""},
        AnswerCase{"lengthEndsTheBody", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", "hello",
                   ""},
        AnswerCase{"closeEndsTheBody", "HTTP/1.0 200 OK\r\n\r\nto the end", "to the end", ""},
        AnswerCase{"cutShort", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "",
                   "network: The update server could not be reached: The remote host closed the connection."},
        AnswerCase{"badChunkSize",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "",
                   notHTTP},
        AnswerCase{"notHTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "", notHTTP},
        AnswerCase{"endlessHead", "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(80 * 1024, 'a'), "",
                   notHTTP},
        AnswerCase{"announcedTooLarge", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", "",
                   "feedTooLarge: The update feed is larger than 1 MiB."},
        AnswerCase{"tinyChunksTooLarge", tinyChunks(FeedFetcher::maximumFeedSize + 1), "",
                   "feedTooLarge: The update feed is larger than 1 MiB."}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace updates
