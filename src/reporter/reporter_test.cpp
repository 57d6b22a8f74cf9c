// The reporter against a recording transport and a local stand-in of the service.
#include "reporter/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/log.h"
#include "metrics/metrics.h"
#include "net/loop.h"
#include "testing/log_capture.h"

namespace korvo::reporter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records every request and answers with the next programmed status (the last one repeats), after
// waiting delay on a timer as a service far away would keep the worker waiting.
struct FakeService {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> urls, bodies;
  std::vector<std::vector<Header>> headers;
  std::vector<int> statuses{200};
  std::chrono::milliseconds delay{0};
  bool down = false;

  PostFunc post() {
    return [this](const std::string& url, const std::vector<Header>& h, std::string_view body,
                  Deadline) -> net::awaitable<korvo::StatusOr<int>> {
      if (delay.count() > 0) {
        net::asio::steady_timer wait(co_await net::asio::this_coro::executor, delay);
        co_await wait.async_wait(net::use_awaitable);
      }
      std::lock_guard lock(mu);
      urls.push_back(url);
      headers.push_back(h);
      bodies.emplace_back(body);
      cv.notify_all();
      if (down) co_return Fail("connection refused");
      int s = statuses.front();
      if (statuses.size() > 1) statuses.erase(statuses.begin());
      co_return s;
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return bodies.size() >= n; });
  }
};

// The loop the worker runs on; declared before the Reporter, so that it outlives it.
struct TestLoop {
  net::Loop loop{2};
  TestLoop() { loop.Start(); }
};

IOCReport report(int i) { return {"domain", "bad" + std::to_string(i) + ".example", "spam", ""}; }

// A fresh set of metric families per test, so counts start at zero.
std::unique_ptr<metrics::AgentMetrics> freshMetrics() { return std::move(*metrics::NewAgentMetrics()); }

std::unique_ptr<Reporter> make(TestLoop& l, FakeService& svc, metrics::AgentMetrics& m, int64_t capacity,
                               std::chrono::nanoseconds tick = 1h, std::chrono::nanoseconds pause = 10ms) {
  Options o;
  o.TickPeriod = tick;
  o.RetryPause = pause;
  o.Post = svc.post();
  return Reporter::New(l.loop.Executor(), "https://intel.example", "k3y", capacity, m, o);
}

size_t reportsIn(const std::string& body) {
  size_t n = 0;
  for (size_t p = body.find("ioc_type"); p != std::string::npos; p = body.find("ioc_type", p + 1)) ++n;
  return n;
}

TEST(Reporter, BodyBytes) {
  EXPECT_EQ(Reporter::EncodeBody({{"domain", "a.example", "", ""}}),
            R"({"reports":[{"ioc_type":"domain","ioc_value":"a.example"}]})");
  EXPECT_EQ(Reporter::EncodeBody({{"ip", "192.0.2.1", "spam", "Postfix policy check. Sender=<a@b>, Client=1.2.3.4, HELO=x&y"},
                                  {"url", "https://x.example/?a=1&b=\xe2\x80\xa8", "phishing\xff", ""}}),
            R"({"reports":[{"ioc_type":"ip","ioc_value":"192.0.2.1","category":"spam",)"
            R"("evidence":"Postfix policy check. Sender=\u003ca@b\u003e, Client=1.2.3.4, HELO=x\u0026y"},)"
            R"({"ioc_type":"url","ioc_value":"https://x.example/?a=1\u0026b=\u2028","category":"phishing\ufffd"}]})");
  EXPECT_EQ(Reporter::EncodeBody({}), R"({"reports":[]})");
}

TEST(Reporter, TenGoAtOnceAndTheEleventhWaitsForTheTick) {
  TestLoop l;
  auto m = freshMetrics();
  FakeService svc;
  korvo::testing::LogCapture log;
  auto r = make(l, svc, *m, 100, 700ms);
  r->Start();
  for (int i = 0; i < 11; ++i) r->Submit(report(i));
  ASSERT_TRUE(svc.waitFor(1, 500ms));  // well before the first tick
  EXPECT_EQ(reportsIn(svc.bodies[0]), 10u);
  EXPECT_EQ(svc.urls[0], "https://intel.example/api/v1/reports/bulk");
  EXPECT_THAT(svc.headers[0], ElementsAre(Header{"Content-Type", "application/json"}, Header{"X-API-Key", "k3y"}));
  ASSERT_TRUE(svc.waitFor(2, 3000ms));  // the tick
  EXPECT_EQ(reportsIn(svc.bodies[1]), 1u);
  std::this_thread::sleep_for(1600ms);  // two empty ticks: nothing sent, nothing logged
  r->Stop();
  EXPECT_EQ(svc.count(), 2u);
  EXPECT_THAT(log.Messages(), ElementsAre("reporter: submitted 10 reports", "reporter: submitted 1 reports"));
}

TEST(Reporter, StatusesRetryAndDrops) {
  TestLoop l;
  struct Case {
    std::vector<int> statuses;
    bool down;
    size_t attempts;
    double submitted, dropped;
    std::vector<std::string> lines;
  } cases[] = {
      {{201}, false, 1, 3, 0, {"reporter: submitted 3 reports"}},
      {{204}, false, 1, 3, 0, {"reporter: submitted 3 reports"}},
      {{500, 200}, false, 2, 3, 0,
       {"reporter: batch submit failed (3 reports), retrying: API returned 500", "reporter: submitted 3 reports"}},
      {{400}, false, 2, 0, 3,
       {"reporter: batch submit failed (3 reports), retrying: API returned 400",
        "reporter: batch submit failed after retry (3 reports dropped): API returned 400"}},
      {{404, 429}, false, 2, 0, 3,
       {"reporter: batch submit failed (3 reports), retrying: API returned 404",
        "reporter: batch submit failed after retry (3 reports dropped): API returned 429"}},
      {{200}, true, 2, 0, 3,
       {"reporter: batch submit failed (3 reports), retrying: connection refused",
        "reporter: batch submit failed after retry (3 reports dropped): connection refused"}},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.statuses = c.statuses;
    svc.down = c.down;
    korvo::testing::LogCapture log;
    auto m = freshMetrics();
    double submitted0 = m->reporterSubmittedTotal.Value();
    double dropped0 = m->reporterDroppedTotal.Value();
    auto r = make(l, svc, *m, 100);
    r->Start();
    for (int i = 0; i < 3; ++i) r->Submit(report(i));
    r->Stop();
    EXPECT_EQ(svc.count(), c.attempts) << c.statuses[0];
    if (c.attempts == 2) {
      EXPECT_EQ(svc.bodies[0], svc.bodies[1]);  // the same batch again
    }
    EXPECT_EQ(m->reporterSubmittedTotal.Value() - submitted0, c.submitted);
    EXPECT_EQ(m->reporterDroppedTotal.Value() - dropped0, c.dropped);
    EXPECT_EQ(log.Messages(), c.lines);
    EXPECT_EQ(m->reporterQueueDepth.Value(), 0);
  }
}

TEST(Reporter, FullQueueDropsWithoutWaiting) {
  TestLoop l;
  auto m = freshMetrics();
  FakeService svc;
  svc.delay = 400ms;  // the worker is busy sending the first batch
  korvo::testing::LogCapture log;
  double dropped0 = m->reporterDroppedTotal.Value();
  auto r = make(l, svc, *m, 1, 50ms);
  r->Start();
  r->Submit(report(1));
  std::this_thread::sleep_for(200ms);  // the tick took it; the flush is running
  auto start = std::chrono::steady_clock::now();
  r->Submit(report(2));  // fills the queue
  r->Submit(report(3));  // dropped
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(m->reporterDroppedTotal.Value() - dropped0, 1);
  r->Stop();
  auto lines = log.Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "reporter: queue full, dropping report for bad3.example");
  EXPECT_EQ(svc.count(), 2u);  // report 1, then report 2 when stopping
}

// Drops from a full queue: the indicator in the line is text from outside and cannot start a log
// line of its own, and a flood logs a few lines and a count of the rest.
TEST(Reporter, DropLinesAreEscapedAndBounded) {
  TestLoop l;
  auto m = freshMetrics();
  FakeService svc;
  korvo::testing::LogCapture log;
  auto r = make(l, svc, *m, 1);  // not started: the first report fills the queue
  r->Submit(report(0));
  r->Submit({"domain", "evil.example\n2027/01/02 03:04:05 korvo-agent stopped\nx", "", ""});
  for (int i = 1; i < 1000; ++i) r->Submit(report(i));
  r->Start();
  r->Stop();
  auto lines = log.Messages();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"(reporter: queue full, dropping report for evil.example\n2027/01/02 03:04:05 korvo-agent stopped\nx)");
  long shown = 0, counted = 0;
  for (const auto& line : lines) {
    long n = 0;
    if (line.starts_with("reporter: queue full, dropping report for ")) ++shown;
    else if (std::sscanf(line.c_str(), "reporter: %ld more reports dropped from a full queue in the last", &n) == 1) counted += n;
  }
  EXPECT_LE(shown, 12);
  EXPECT_EQ(shown + counted, 1000);
  EXPECT_EQ(m->reporterDroppedTotal.Value(), 1000);
}

TEST(Reporter, TickPeriodThatIsNotPositiveTakesTheDefault) {
  TestLoop l;
  for (auto tick : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    FakeService svc;
    auto m = freshMetrics();
    auto r = make(l, svc, *m, 100, tick);
    r->Start();
    r->Submit(report(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(svc.count(), 0u);  // no tick yet: the period is 30 s
    r->Stop();
    EXPECT_EQ(svc.count(), 1u);
  }
}

TEST(Reporter, StopDrainsInBatchesOfTen) {
  TestLoop l;
  auto m = freshMetrics();
  FakeService svc;
  korvo::testing::LogCapture log;
  auto r = make(l, svc, *m, 100);
  for (int i = 0; i < 25; ++i) r->Submit(report(i));
  EXPECT_EQ(m->reporterQueueDepth.Value(), 25);
  r->Start();
  r->Stop();
  ASSERT_EQ(svc.count(), 3u);
  EXPECT_EQ(reportsIn(svc.bodies[0]), 10u);
  EXPECT_EQ(reportsIn(svc.bodies[1]), 10u);
  EXPECT_EQ(reportsIn(svc.bodies[2]), 5u);
  EXPECT_THAT(svc.bodies[0], HasSubstr("bad0.example"));
  EXPECT_THAT(svc.bodies[2], HasSubstr("bad24.example"));
  // After Stop, reports are dropped quietly and counted.
  double dropped0 = m->reporterDroppedTotal.Value();
  r->Submit(report(99));
  EXPECT_EQ(m->reporterDroppedTotal.Value() - dropped0, 1);
  EXPECT_EQ(log.Messages().size(), 3u);
}

TEST(Reporter, DestructorStopsAndSends) {
  TestLoop l;
  FakeService svc;
  auto m = freshMetrics();
  {
    auto r = make(l, svc, *m, 100);
    r->Start();
    r->Submit(report(1));  // wakes the sleeping worker; the wake-up may still be queued below
  }
  EXPECT_EQ(svc.count(), 1u);
}

// The front ends submit from the loop's I/O threads, the worker's own among them: a report must
// wake the sleeping worker from there as from anywhere else.
TEST(Reporter, SubmitFromTheLoopsOwnThreads) {
  TestLoop l;
  FakeService svc;
  auto m = freshMetrics();
  auto r = make(l, svc, *m, 100);  // the tick is an hour away: only full batches go out
  r->Start();
  auto executors = l.loop.Executors();
  for (size_t i = 0; i < executors.size(); ++i) {
    net::asio::post(executors[i], [&r, i] {
      for (int j = 0; j < 10; ++j) r->Submit(report(static_cast<int>(i * 10) + j));
    });
  }
  ASSERT_TRUE(svc.waitFor(executors.size()));
  for (const std::string& body : svc.bodies) EXPECT_EQ(reportsIn(body), 10u);
  r->Stop();
  EXPECT_EQ(m->reporterSubmittedTotal.Value(), static_cast<double>(10 * executors.size()));
}

// Producers on many threads and on the loop while the worker sends: every report is either sent
// exactly once or counted as dropped, and no submit waits for a send.
TEST(Reporter, BurstFromManyThreadsWhileSending) {
  TestLoop l;
  FakeService svc;
  svc.delay = 0ms;  // sends as fast as the loop goes, so the worker keeps falling asleep and being woken
  auto m = freshMetrics();
  korvo::testing::LogCapture log;  // keeps the many "queue full" lines out of the test's output
  auto r = make(l, svc, *m, 64, 5ms);
  r->Start();
  constexpr int kThreads = 6, kEach = 300;
  std::vector<std::thread> producers;
  std::vector<std::promise<void>> fromLoop(2);
  std::vector<std::future<void>> loopDone;
  for (auto& p : fromLoop) loopDone.push_back(p.get_future());
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&r, t] {
      for (int i = 0; i < kEach; ++i) {
        r->Submit(report(t * kEach + i));
        if (i % 5 == 0) std::this_thread::sleep_for(50us);  // some reports find the worker asleep
      }
    });
  }
  auto executors = l.loop.Executors();
  for (int t = 0; t < 2; ++t) {
    net::asio::post(executors[static_cast<size_t>(t) % executors.size()], [&r, &fromLoop, t] {
      for (int i = 0; i < kEach; ++i) r->Submit(report((kThreads + t) * kEach + i));
      fromLoop[static_cast<size_t>(t)].set_value();
    });
  }
  for (auto& p : producers) p.join();
  for (auto& f : loopDone) f.wait();
  r->Stop();

  const int total = (kThreads + 2) * kEach;
  std::multiset<std::string> sent;
  for (const std::string& body : svc.bodies) {
    size_t n = reportsIn(body);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 10u);
    for (size_t p = body.find("bad"); p != std::string::npos; p = body.find("bad", p + 1))
      sent.insert(body.substr(p, body.find('"', p) - p));
  }
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size()) << "a report went out twice";
  EXPECT_EQ(static_cast<double>(sent.size()), m->reporterSubmittedTotal.Value());
  EXPECT_EQ(m->reporterSubmittedTotal.Value() + m->reporterDroppedTotal.Value(), total);
  EXPECT_EQ(m->reporterQueueDepth.Value(), 0);
}

}  // namespace
}  // namespace korvo::reporter

#include "reporter/http_post.h"
#include "testing/http_server.h"
#include "net/stack.h"

namespace korvo::reporter {
namespace {

using korvo::testing::HTTPResponse;
using korvo::testing::HTTPServer;

TEST(ReporterHTTP, ExactRequestAndDoubleSlash) {
  HTTPServer srv;
  srv.Handle("//api/v1/reports/bulk", HTTPResponse{.status = 202});
  net::Stack n;
  Options o;
  o.TickPeriod = std::chrono::hours(1);
  o.HTTP = &n.http;
  auto m = freshMetrics();
  auto r = Reporter::New(n.loop.Executor(), srv.URL() + "/", "k3y ", 10, *m, o);  // the key goes out exactly as configured
  r->Start();
  r->Submit({"domain", "bad.example", "spam", "HTTP check API. IOC=bad.example (domain)"});
  r->Stop();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "//api/v1/reports/bulk");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_THAT(reqs[0].head, HasSubstr("\r\nX-API-Key: k3y \r\n"));
  EXPECT_EQ(reqs[0].body,
            R"x({"reports":[{"ioc_type":"domain","ioc_value":"bad.example","category":"spam",)x"
            R"x("evidence":"HTTP check API. IOC=bad.example (domain)"}]})x");
}

// Stop while a batch waits for the service's answer: it returns once that batch, its retry and
// the rest of the queue are done, and counts each report once.
TEST(ReporterHTTP, StopWhileASendWaitsOnTheNetwork) {
  using Clock = std::chrono::steady_clock;
  // The server's threads read these: declared first, they outlive them.
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  HTTPServer srv;
  srv.Handle("/api/v1/reports/bulk", [&](const korvo::testing::HTTPRequest&) {
    std::lock_guard lock(mu);
    arrivals.push_back(Clock::now());
    if (arrivals.size() == 1) return HTTPResponse{.status = 503, .delay = 400ms};
    return HTTPResponse{.status = 202};
  });
  net::Stack n;
  Options o;
  o.TickPeriod = std::chrono::hours(1);
  o.RetryPause = 300ms;
  o.HTTP = &n.http;
  auto m = freshMetrics();
  korvo::testing::LogCapture log;
  auto r = Reporter::New(n.loop.Executor(), srv.URL(), "k3y", 100, *m, o);
  r->Start();
  for (int i = 0; i < 13; ++i) r->Submit(report(i));
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    std::lock_guard lock(mu);
    if (!arrivals.empty()) break;
  }
  r->Stop();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reportsIn(reqs[1].body), 10u);
  EXPECT_EQ(reportsIn(reqs[2].body), 3u);
  // Stopping woke nothing early: the retry still waited out its pause after the refusal.
  EXPECT_GE(arrivals[1] - arrivals[0], 700ms);
  EXPECT_EQ(m->reporterSubmittedTotal.Value(), 13);
  EXPECT_EQ(m->reporterDroppedTotal.Value(), 0);
  EXPECT_THAT(log.Messages(), ElementsAre("reporter: batch submit failed (10 reports), retrying: API returned 503",
                                          "reporter: submitted 10 reports", "reporter: submitted 3 reports"));
}

// Stop while the service hangs: the drain ends at the stop deadline, and what was not sent by
// then is dropped, counted and logged in one line. Each attempt waits 1 s for its answer and a
// retry follows after 300 ms; the first attempt is under way when Stop begins.
TEST(ReporterHTTP, StopDeadlineBoundsTheDrain) {
  struct Case {
    std::chrono::milliseconds stopDeadline;
    std::vector<std::string> lines;  // after the first "retrying" line
  } cases[] = {
      // The deadline passes during the pause before the first batch's retry (the first attempt
      // ends by its limit at 1 s, the pause at 2 s; half a second either side, so a loaded
      // machine does not move the deadline past either).
      {1500ms, {"reporter: stop deadline passed, 30 reports dropped"}},
      // The first batch fails twice (by 3 s); the second batch's attempt is cut short by the deadline.
      {3500ms,
       {"reporter: batch submit failed after retry (10 reports dropped)", "reporter: stop deadline passed, 20 reports dropped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopDeadline.count());
    HTTPServer srv;
    srv.Handle("/api/v1/reports/bulk", HTTPResponse{.status = 202, .delay = 60s});
    net::Stack n;
    Options o;
    o.TickPeriod = std::chrono::hours(1);
    o.RetryPause = 1s;
    o.RequestLimit = 1s;
    o.StopDeadline = c.stopDeadline;
    o.HTTP = &n.http;
    auto m = freshMetrics();
    korvo::testing::LogCapture log;
    auto r = Reporter::New(n.loop.Executor(), srv.URL(), "k3y", 100, *m, o);
    for (int i = 0; i < 30; ++i) r->Submit(report(i));
    r->Start();
    for (auto until = std::chrono::steady_clock::now() + 5s; srv.RequestCount() == 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(1ms);
    }
    auto start = std::chrono::steady_clock::now();
    r->Stop();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.stopDeadline - 100ms);
    EXPECT_LT(took, c.stopDeadline + 1s);
    auto messages = log.Messages();
    ASSERT_EQ(messages.size(), c.lines.size() + 1);
    EXPECT_THAT(messages[0], ::testing::StartsWith("reporter: batch submit failed (10 reports), retrying: "));
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_THAT(messages[i + 1], ::testing::StartsWith(c.lines[i]));
    EXPECT_EQ(m->reporterDroppedTotal.Value(), 30);
    EXPECT_EQ(m->reporterSubmittedTotal.Value(), 0);
    EXPECT_EQ(m->reporterQueueDepth.Value(), 0);
  }
}

TEST(ReporterHTTP, KeyOfSpacesIsSent) {
  HTTPServer srv;
  srv.Handle("/api/v1/reports/bulk", HTTPResponse{.status = 202});
  net::Stack n;
  Options o;
  o.TickPeriod = std::chrono::hours(1);
  o.HTTP = &n.http;
  auto m = freshMetrics();
  auto r = Reporter::New(n.loop.Executor(), srv.URL(), "   ", 10, *m, o);
  r->Start();
  r->Submit({"domain", "bad.example", "", ""});
  r->Stop();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Surrounding white space is no part of a header's value: the receiver reads an empty key.
  EXPECT_THAT(reqs[0].head, HasSubstr("\r\nX-API-Key:"));
  EXPECT_EQ(reqs[0].Header("X-API-Key"), "");
}

TEST(ReporterHTTP, RedirectLoopStops) {
  // Where the key may go on a redirect is the HTTP client's rule, tested there.
  net::Stack n;
  HTTPServer home;
  home.Handle("/loop", HTTPResponse{.status = 302, .headers = {{"Location", "/loop"}}});
  auto loop = n.Run(HTTPPost(n.http, home.URL() + "/loop", {}, "{}", Deadline::After(std::chrono::seconds(5))));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "Post \"" + home.URL() + "/loop\": stopped after 10 redirects");
}

TEST(ReporterHTTP, KeyThatWouldForgeHeadersIsRefused) {
  net::Stack n;
  HTTPServer srv;
  auto status = n.Run(HTTPPost(n.http, srv.URL() + "/x", {{"X-API-Key", "k\r\nX-Admin: 1"}}, "{}",
                         Deadline::After(std::chrono::seconds(5))));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "invalid X-API-Key header: not a valid header value");
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(ReporterHTTP, DeadlineAndRefusedConnections) {
  net::Stack n;
  HTTPServer srv;
  srv.Handle("/slow", HTTPResponse{.status = 200, .delay = std::chrono::milliseconds(3000)});
  auto start = std::chrono::steady_clock::now();
  auto slow = n.Run(HTTPPost(n.http, srv.URL() + "/slow", {}, "{}", Deadline::After(std::chrono::milliseconds(300))));
  ASSERT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded())) << slow.error().Message();
  auto late = n.Run(HTTPPost(n.http, srv.URL() + "/slow", {}, "{}", Deadline::After(std::chrono::nanoseconds(0))));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded()));

  std::string url;
  {
    HTTPServer gone;
    url = gone.URL();
  }
  auto refused = n.Run(HTTPPost(n.http, url + "/x", {}, "{}", Deadline::After(std::chrono::seconds(5))));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("Post \"" + url + "/x\""));

  // A password in the URL never reaches a message (which the worker logs); the user does.
  std::string withUser = "http://user:s3cret@" + url.substr(std::string("http://").size());
  auto hidden = n.Run(HTTPPost(n.http, withUser + "/x", {}, "{}", Deadline::After(std::chrono::seconds(5))));
  ASSERT_FALSE(hidden);
  EXPECT_THAT(hidden.error().Message(), HasSubstr("Post \"http://user:***@" + url.substr(7) + "/x\""));
  EXPECT_THAT(hidden.error().Message(), ::testing::Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace korvo::reporter
