// The exposition handler as a scraper meets it.
#include "metrics/handler.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "metrics/metrics.h"
#include "testing/process.h"

namespace korvo::metrics {
namespace {

Response get(const Registry& reg, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return HandlerFor(reg)(Request{"GET", std::move(headers)});
}

// The lines of text that belong to the agent's own families.
std::string agentLines(const std::string& body) {
  std::istringstream in(body);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // The search matches anywhere in the line, which keeps the "# HELP" and "# TYPE" lines along
    // with the samples. getline strips the newline, so it is put back.
    if (line.find("korvo_agent_") != std::string::npos) out += line + "\n";
  }
  return out;
}

std::unique_ptr<AgentMetrics> fresh() {
  auto m = NewAgentMetrics();
  // EXPECT is used because the ASSERT macros only compile in functions returning void.
  EXPECT_TRUE(m) << m.error().Message();
  return std::move(*m);
}

// The cache's errors and the reloads are the labelled families that exist from the start.
TEST(Handler, UnusedLabelledFamiliesAreAbsentAndTheRestAtZero) {
  auto m = fresh();
  Response r = get(m->registry);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(r.Header("Content-Encoding"), "");
  EXPECT_EQ(agentLines(r.body),
            "# HELP korvo_agent_api_breaker_open Whether reputation lookups fail at once after repeated time-outs or "
            "connection errors (1) or are sent (0).\n"
            "# TYPE korvo_agent_api_breaker_open gauge\n"
            "korvo_agent_api_breaker_open 0\n"
            "# HELP korvo_agent_api_errors_total Total API lookup errors.\n"
            "# TYPE korvo_agent_api_errors_total counter\n"
            "korvo_agent_api_errors_total 0\n"
            "# HELP korvo_agent_api_lookup_duration_seconds API lookup latency distribution.\n"
            "# TYPE korvo_agent_api_lookup_duration_seconds histogram\n"
            "korvo_agent_api_lookup_duration_seconds_bucket{le=\"0.01\"} 0\n"
            "korvo_agent_api_lookup_duration_seconds_bucket{le=\"0.025\"} 0\n"
            "korvo_agent_api_lookup_duration_seconds_bucket{le=\"0.05\"} 0\n"
            "korvo_agent_api_lookup_duration_seconds_bucket{le=\"0.1\"} 0\n"
            "korvo_agent_api_lookup_duration_seconds_bucket{le=\"0.25\"} 0\n"
            "korvo_agent_api_lookup_duration_seconds_bucket{le=\"0.5\"} 0\n"
            "korvo_agent_api_lookup_duration_seconds_bucket{le=\"1\"} 0\n"
            "korvo_agent_api_lookup_duration_seconds_bucket{le=\"2.5\"} 0\n"
            "korvo_agent_api_lookup_duration_seconds_bucket{le=\"+Inf\"} 0\n"
            "korvo_agent_api_lookup_duration_seconds_sum 0\n"
            "korvo_agent_api_lookup_duration_seconds_count 0\n"
            "# HELP korvo_agent_build_info The agent's build; the value is always 1.\n"
            "# TYPE korvo_agent_build_info gauge\n"
            "korvo_agent_build_info{version=\"0.1.2\"} 1\n"
            "# HELP korvo_agent_cache_errors_total Cache reads and writes that failed, by operation.\n"
            "# TYPE korvo_agent_cache_errors_total counter\n"
            "korvo_agent_cache_errors_total{operation=\"read\"} 0\n"
            "korvo_agent_cache_errors_total{operation=\"write\"} 0\n"
            "# HELP korvo_agent_config_last_reload_success_timestamp_seconds Time the configuration in force was loaded, since unix epoch in seconds.\n"
            "# TYPE korvo_agent_config_last_reload_success_timestamp_seconds gauge\n"
            "korvo_agent_config_last_reload_success_timestamp_seconds 0\n"
            "# HELP korvo_agent_config_reloads_total Configuration reloads by result.\n"
            "# TYPE korvo_agent_config_reloads_total counter\n"
            "korvo_agent_config_reloads_total{result=\"failure\"} 0\n"
            "korvo_agent_config_reloads_total{result=\"success\"} 0\n"
            "# HELP korvo_agent_policy_connections_active Current number of policy connections being served.\n"
            "# TYPE korvo_agent_policy_connections_active gauge\n"
            "korvo_agent_policy_connections_active 0\n"
            "# HELP korvo_agent_policy_connections_limit Policy connections served at once before new ones wait (policy_connections).\n"
            "# TYPE korvo_agent_policy_connections_limit gauge\n"
            "korvo_agent_policy_connections_limit 0\n"
            "# HELP korvo_agent_policy_connections_waited_total Total policy connections that had to wait for a free slot.\n"
            "# TYPE korvo_agent_policy_connections_waited_total counter\n"
            "korvo_agent_policy_connections_waited_total 0\n"
            "# HELP korvo_agent_reporter_dropped_total Total reports dropped due to full queue.\n"
            "# TYPE korvo_agent_reporter_dropped_total counter\n"
            "korvo_agent_reporter_dropped_total 0\n"
            "# HELP korvo_agent_reporter_queue_depth Current number of reports queued for submission.\n"
            "# TYPE korvo_agent_reporter_queue_depth gauge\n"
            "korvo_agent_reporter_queue_depth 0\n"
            "# HELP korvo_agent_reporter_submitted_total Total individual reports submitted to the API.\n"
            "# TYPE korvo_agent_reporter_submitted_total counter\n"
            "korvo_agent_reporter_submitted_total 0\n");
}

TEST(Handler, LabelledFamiliesShowEachCombinationOnceUsed) {
  auto m = fresh();
  m->checksTotal.WithLabelValues({"policy", "reject"}).Inc();
  m->checksTotal.WithLabelValues({"http", "allow"}).Inc();
  // The same pair as two lines up, so it must reach the same child: policy/reject ends at 2 and
  // http/allow at 1. The dropped counter below ends at 1 + 10 = 11.
  m->checksTotal.WithLabelValues({"policy", "reject"}).Inc();
  m->cacheLookupsTotal.WithLabelValues({"miss"}).Inc();
  m->dnsblLookupsTotal.WithLabelValues({"listed"}).Inc();
  m->reporterDroppedTotal.Inc();
  m->reporterDroppedTotal.Add(10);
  std::string lines = agentLines(get(m->registry).body);
  // Each wanted string is one unbroken run, so finding it also proves that HELP, TYPE and samples
  // are adjacent. Values are passed as source, result but appear as result, source: labels are
  // written in order of their names.
  for (const char* want : {
           "# HELP korvo_agent_checks_total Total IOC checks by source and result.\n"
           "# TYPE korvo_agent_checks_total counter\n"
           "korvo_agent_checks_total{result=\"allow\",source=\"http\"} 1\n"
           "korvo_agent_checks_total{result=\"reject\",source=\"policy\"} 2\n",
           "# HELP korvo_agent_cache_lookups_total Cache lookups by outcome.\n"
           "# TYPE korvo_agent_cache_lookups_total counter\n"
           "korvo_agent_cache_lookups_total{outcome=\"miss\"} 1\n",
           "# HELP korvo_agent_dnsbl_lookups_total DNSBL lookups by outcome.\n"
           "# TYPE korvo_agent_dnsbl_lookups_total counter\n"
           "korvo_agent_dnsbl_lookups_total{outcome=\"listed\"} 1\n",
           "korvo_agent_reporter_dropped_total 11\n",
       }) {
    EXPECT_NE(lines.find(want), std::string::npos) << want << "\nin:\n" << lines;
  }
  // Label values that were not used must not show up, not even at zero.
  EXPECT_EQ(lines.find("outcome=\"hit\""), std::string::npos);
  EXPECT_EQ(lines.find("\"clean\""), std::string::npos);
}

TEST(Handler, GzipOnlyWhenAsked) {
  auto m = fresh();
  m->apiErrorsTotal.Inc();
  Response plain = get(m->registry, {{"Accept-Encoding", "identity"}});
  // The lower-case field name also exercises the case-insensitive lookup in Request::Header.
  Response zipped = get(m->registry, {{"accept-encoding", "gzip"}});
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  ASSERT_EQ(zipped.Header("Content-Encoding"), "gzip");
  ASSERT_GE(zipped.body.size(), 2u);
  // These two bytes open every gzip stream.
  EXPECT_EQ(zipped.body.substr(0, 2), "\x1f\x8b");

  z_stream zs{};
  // 15 selects the largest window; adding 16 makes zlib expect a gzip header and trailer instead
  // of its own.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // One inflate call with Z_FINISH returns Z_STREAM_END only if the whole output fits, so this 1
  // MiB buffer must stay larger than the exposition.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(zipped.body.data());
  zs.avail_in = static_cast<uInt>(zipped.body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes actually produced; otherwise the zero padding would remain part
  // of the text.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  // The process statistics move between two scrapes; the agent's own lines do not.
  EXPECT_EQ(agentLines(out), agentLines(plain.body));
  EXPECT_NE(agentLines(out).find("korvo_agent_api_errors_total 1\n"), std::string::npos);
}

// A collector that declares no families, so it can be registered, and then fails on every
// collection. Its message is what the 500 answer has to carry.
class Failing : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {}; }
  Status Collect(std::vector<pb::MetricFamily>&) const override { return Fail("disk on fire"); }
};

TEST(Handler, GatheringErrorIsA500) {
  Registry reg;
  Counter c(Opts{"c_total", "help"});
  Failing f;
  ASSERT_TRUE(reg.Register(c));
  ASSERT_TRUE(reg.Register(f));
  // gzip is requested on purpose: serve returns the error before it negotiates anything, so the
  // answer must still be uncompressed plain text. The healthy counter registered next to the
  // failing collector does not turn the result into a partial 200.
  Response r = get(reg, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "An error has occurred while serving metrics:\n\ndisk on fire");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Encoding"), "");
}

// A populated agent registry with every kind of family, as a scraper would meet it.
std::unique_ptr<AgentMetrics> populated() {
  auto m = fresh();
  m->checksTotal.WithLabelValues({"policy", "reject"}).Inc();
  m->checksTotal.WithLabelValues({"http", "allow"}).Inc();
  m->cacheLookupsTotal.WithLabelValues({"hit"}).Inc();
  // 0.01 sits exactly on the first bound and counts there; 3 is above the last bound, 2.5, and
  // counts only towards +Inf. The protoc test relies on this: sample_count 2, first
  // cumulative_count 1.
  m->apiLookupDuration.Observe(0.01);
  m->apiLookupDuration.Observe(3);
  m->dnsblLookupsTotal.WithLabelValues({"error"}).Inc();
  m->reporterQueueDepth.Set(4);
  return m;
}

TEST(Handler, PromtoolAcceptsTheTextFormat) {
  auto m = populated();
  Response r = get(m->registry);
  ASSERT_EQ(r.status, 200);
  korvo::testing::TempDir dir;
  std::string file = dir.write("metrics.txt", r.body);
  // The shell is needed for the input redirection, since promtool reads the metrics from standard
  // input here.
  auto res = korvo::testing::RunProcess({"/bin/sh", "-c", "promtool check metrics < " + file});
  EXPECT_EQ(res.exitCode, 0) << res.out << res.err << "\n" << r.body;
  // promtool reports lint problems on stdout/stderr even when it passes; there must be none.
  EXPECT_EQ(res.out + res.err, "") << r.body;
}

// Splits a length-delimited stream into its messages.
std::vector<std::string> splitDelimited(const std::string& body) {
  std::vector<std::string> msgs;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int>(body.size()));
  uint32_t len;
  // ReadVarint32 returns false at the end of the input, which ends the loop. A length that runs
  // past the end makes ReadString fail and is reported.
  while (in.ReadVarint32(&len)) {
    std::string msg;
    EXPECT_TRUE(in.ReadString(&msg, static_cast<int>(len)));
    msgs.push_back(msg);
  }
  // Reaching the exact end shows that no stray bytes follow the last message.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(body.size()));
  return msgs;
}

TEST(Handler, ProtocDecodesEachDelimitedMessageInNameOrder) {
  auto m = populated();
  // The protobuf entry has q=0.7 against 0.3 for text, so it must win.
  Response r = get(m->registry, {{"Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                                             "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"}});
  ASSERT_EQ(r.Header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=underscores");
  std::vector<std::string> msgs = splitDelimited(r.body);
  // Five unlabelled agent families plus the three labelled ones that populated touches make 8; the
  // process statistics only add to that.
  ASSERT_GE(msgs.size(), 8u);

  korvo::testing::TempDir dir;
  std::vector<std::string> names;
  std::string histogram;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // Each message goes to its own file because protoc --decode takes one message, without a
    // length prefix, as its whole input.
    std::string file = dir.write("m" + std::to_string(i), msgs[i]);
    auto res = korvo::testing::RunProcess({"/bin/sh", "-c",
                                           "protoc --decode=io.prometheus.client.MetricFamily --proto_path=" +
                                               std::string(KORVO_METRICS_PROTO_DIR) + " metrics.proto < " + file});
    ASSERT_EQ(res.exitCode, 0) << res.err;
    std::string decoded = res.out;
    // The pattern is 7 characters long, so q1 + 7 is the first character of the name and q2 its
    // closing quote. The first match is the family's own name because protoc prints fields by
    // number and name comes first; label names follow later.
    size_t q1 = decoded.find("name: \""), q2 = decoded.find('"', q1 + 7);
    ASSERT_NE(q1, std::string::npos) << decoded;
    names.push_back(decoded.substr(q1 + 7, q2 - q1 - 7));
    if (names.back() == "korvo_agent_api_lookup_duration_seconds") histogram = decoded;
    if (names.back() == "korvo_agent_checks_total") {
      EXPECT_NE(decoded.find("label {\n    name: \"result\"\n    value: \"allow\"\n  }\n  label {\n    name: "
                             "\"source\"\n    value: \"http\"\n  }"),
                std::string::npos)
          << decoded;
    }
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(histogram.find("type: HISTOGRAM"), std::string::npos);
  EXPECT_NE(histogram.find("sample_count: 2"), std::string::npos) << histogram;
  EXPECT_NE(histogram.find("bucket {\n      cumulative_count: 1\n      upper_bound: 0.01\n    }"), std::string::npos)
      << histogram;
}

TEST(Handler, ProtoTextEncodingsParseBack) {
  auto m = populated();
  for (const char* enc : {"text", "compact-text"}) {
    Response r = get(m->registry, {{"Accept", std::string("application/vnd.google.protobuf;"
                                                          "proto=io.prometheus.client.MetricFamily;encoding=") +
                                                  enc}});
    // The expected names come from a separate Gather of the same registry, so both the set of
    // families and their order must match the response.
    auto fams = m->registry.Gather();
    ASSERT_TRUE(fams);
    std::string expectNames;
    for (const auto& f : *fams) expectNames += f.name() + ",";
    std::string names;
    if (std::string(enc) == "compact-text") {
      // One message per line.
      std::istringstream in(r.body);
      for (std::string line; std::getline(in, line);) {
        pb::MetricFamily f;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(line, &f)) << line;
        names += f.name() + ",";
      }
    } else {
      // Messages follow each other; every one starts with its name.
      size_t at = 0;
      while (at < r.body.size()) {
        // Only a family's name starts at the beginning of a line; label names are nested and
        // indented, so they do not match. The + 1 leaves the newline with the message before it
        // and puts at on the next "name: ". When nothing more is found, the rest of the body is
        // the last message.
        size_t next = r.body.find("\nname: ", at);
        next = next == std::string::npos ? r.body.size() : next + 1;
        pb::MetricFamily f;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(r.body.substr(at, next - at), &f));
        names += f.name() + ",";
        at = next;
      }
    }
    EXPECT_EQ(names, expectNames) << enc;
  }
}

TEST(AgentMetrics, TheProcessWideSetIsRegisteredAtStartUp) {
  auto fams = Agent().registry.Gather();
  ASSERT_TRUE(fams) << fams.error().Message();
  std::vector<std::string> names;
  for (const auto& f : *fams) names.push_back(f.name());
  // Only unlabelled families are listed here, since a labelled one would be absent until some code
  // had used it.
  for (const char* want : {"korvo_agent_api_errors_total", "korvo_agent_api_lookup_duration_seconds",
                           "korvo_agent_reporter_queue_depth", "process_cpu_seconds_total", "runtime_threads"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // The set cannot be registered twice.
  EXPECT_FALSE(Agent().RegisterAll());
  // serve does not look at the method, so HEAD is answered like GET.
  Response r = HandlerFor(Agent().registry)(Request{"HEAD", {}});
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace korvo::metrics
