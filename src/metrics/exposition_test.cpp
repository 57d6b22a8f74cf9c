// The exposition formats, byte for byte, and their negotiation.
#include "metrics/exposition.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>

#include "metrics/metric.h"

namespace korvo::metrics {
namespace {

// Unpacks one gzip member in pieces of at most 4096 bytes. The window value 15 + 16 makes inflate
// accept only the gzip wrapper, so data in zlib's own format would fail here. The loop runs while
// inflate reports progress; cut-off input ends it with another code than Z_STREAM_END and fails
// the check.
std::string gunzip(const std::string& z) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Each case gives an Accept value with the expected format and full Content-Type. Since text is
// also the fallback, a text result alone does not show that an entry matched. In the case with
// "values", the first entry sets the escaping though its message is wrong, the second has an
// unknown scheme, and the plain text entry then decides before "dots" is reached.
TEST(NegotiateFormat, FirstMatchingEntryDecides) {
  const std::string text = "text/plain; version=0.0.4; charset=utf-8";
  const std::string proto = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily";
  struct Case {
    std::string accept;
    Format format;
    std::string contentType;
  } cases[] = {
      {"", Format::kText, text + "; escaping=underscores"},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", Format::kText, text + "; escaping=underscores"},
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,text/plain;version=0.0.4;q=0.5",
       Format::kText, text + "; escaping=allow-utf-8"},
      {"text/plain", Format::kText, text + "; escaping=underscores"},
      {"text/plain;version=1.0.0,*/*;q=0.1", Format::kText, text + "; escaping=underscores"},
      // Quality values play no part: the first acceptable entry wins.
      {"text/plain;q=0.1, application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       Format::kText, text + "; escaping=underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
       "text/plain;version=0.0.4;q=0.3",
       Format::kProtoDelimited, proto + "; encoding=delimited; escaping=underscores"},
      {"Application/Vnd.Google.Protobuf; Proto=\"io.prometheus.client.MetricFamily\"; encoding=text",
       Format::kProtoText, proto + "; encoding=text; escaping=underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text;escaping=dots",
       Format::kProtoCompactText, proto + "; encoding=compact-text; escaping=dots"},
      // Not acceptable: wrong message, unknown encoding; an escaping after the deciding entry
      // is not looked at, an unknown one is ignored.
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited;escaping=values,"
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json;escaping=bogus,"
       "text/plain,text/plain;escaping=dots",
       Format::kText, text + "; escaping=values"},
      // No entry matches: every entry's escaping counts, the last one wins.
      {"application/json;escaping=dots, image/png;escaping=values", Format::kText, text + "; escaping=values"},
  };
  for (const Case& c : cases) {
    Negotiated n = NegotiateFormat(c.accept);
    EXPECT_EQ(n.format, c.format) << c.accept;
    EXPECT_EQ(n.contentType, c.contentType) << c.accept;
  }
}

// A missing coding takes the star's quality, or 0 without one. So "br" compares 0 with 0 and "*"
// compares 1 with 1, both ties that give no gzip, while "identity;q=0, *" compares 1 with 0 and
// does. An unreadable quality counts as 0, which rules gzip out.
TEST(NegotiateGzip, HighestQualityWinsAndIdentityWinsTies) {
  struct Case {
    std::string header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"deflate, gzip, br", true},
      {"GZIP;q=0.5", true},
      {"gzip;q=0", false},
      {"br", false},
      {"gzip, identity", false},
      {"gzip;q=1.0, identity;q=0.5", true},
      {"identity;q=0.9, gzip;q=0.8", false},
      {"*", false},
      {"*;q=0.5, gzip", true},
      {"identity;q=0, *", true},
      {"gzip;q=nonsense", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NegotiateGzip(c.header), c.gzip) << c.header;
}

TEST(WriteText, EscapesHelpAndLabelValuesAndWritesEveryType) {
  pb::MetricFamily f;
  f.set_name("x_total");
  // The help text and the label value both hold a backslash, a quote and a line feed. The expected
  // output escapes the quote only in the label value.
  f.set_help("a \\ \"help\"\ntext");
  f.set_type(pb::COUNTER);
  pb::Metric* m = f.add_metric();
  auto* l = m->add_label();
  l->set_name("path");
  l->set_value("C:\\dir \"q\"\nnext");
  m->mutable_counter()->set_value(1e21);
  std::string out;
  ASSERT_TRUE(WriteText(out, f));
  EXPECT_EQ(out,
            "# HELP x_total a \\\\ \"help\"\\ntext\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"C:\\\\dir \\\"q\\\"\\nnext\"} 1e+21\n");

  Histogram h(Opts{"lat_seconds", "Latency."}, {0.01, 2.5});
  // 0.01 lies exactly on the first bound and must be counted there, as upper bounds are inclusive.
  // 3 exceeds both bounds and shows only in +Inf. The counts are cumulative, hence 1, 1 and 2.
  h.Observe(0.01);
  h.Observe(3);
  std::vector<pb::MetricFamily> fams;
  ASSERT_TRUE(h.Collect(fams));
  out.clear();
  ASSERT_TRUE(WriteText(out, fams[0]));
  EXPECT_EQ(out,
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{le=\"0.01\"} 1\n"
            "lat_seconds_bucket{le=\"2.5\"} 1\n"
            "lat_seconds_bucket{le=\"+Inf\"} 2\n"
            "lat_seconds_sum 3.01\n"
            "lat_seconds_count 2\n");

  pb::MetricFamily s;
  s.set_name("rpc");
  s.set_help("Summary.");
  s.set_type(pb::SUMMARY);
  pb::Summary* sum = s.add_metric()->mutable_summary();
  sum->set_sample_count(4);
  // Special values can appear in a sum or a quantile too and must take the same spelling as
  // elsewhere.
  sum->set_sample_sum(-INFINITY);
  auto* q = sum->add_quantile();
  q->set_quantile(0.5);
  q->set_value(NAN);
  out.clear();
  ASSERT_TRUE(WriteText(out, s));
  EXPECT_EQ(out,
            "# HELP rpc Summary.\n# TYPE rpc summary\n"
            "rpc{quantile=\"0.5\"} NaN\nrpc_sum -Inf\nrpc_count 4\n");
}

// The second metric carries a counter in a gauge family. The call must fail, yet the header and
// the first sample stay in out, since nothing already written is taken back.
TEST(WriteText, StopsAtAMetricThatDoesNotMatchItsType) {
  pb::MetricFamily f;
  f.set_name("g");
  f.set_help("h");
  f.set_type(pb::GAUGE);
  f.add_metric()->mutable_gauge()->set_value(1);
  f.add_metric()->mutable_counter()->set_value(2);
  std::string out;
  EXPECT_FALSE(WriteText(out, f));
  EXPECT_EQ(out, "# HELP g h\n# TYPE g gauge\ng 1\n");
}

TEST(AppendFloat, ShortestRoundTripText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"}, {1, "1"}, {0.025, "0.025"}, {123456789, "123456789"}, {1.5e-7, "1.5e-07"},
               {-2.5, "-2.5"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const Case& c : cases) {
    std::string out;
    AppendFloat(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Gzip, RoundTrips) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += "metric_name{label=\"value\"} " + std::to_string(i) + "\n";
  StatusOr<std::string> z = Gzip(data);
  ASSERT_TRUE(z);
  EXPECT_LT(z->size(), data.size() / 4);
  EXPECT_EQ(gunzip(*z), data);
  StatusOr<std::string> empty = Gzip("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(gunzip(*empty), "");
}

// Returns one family with a metric for each label value. It describes nothing, so two of them with
// the same name can both be registered and a conflict comes to light only in Gather. The labels
// are added as b before a, to show that gathering sorts them. The value is a gauge whatever the
// declared type, which lets a test build a family whose values do not match its type.
class Fixed : public Collector {
 public:
  Fixed(std::string name, std::string help, pb::MetricType t, std::vector<std::string> labelValues)
      : name_(std::move(name)), help_(std::move(help)), type_(t), values_(std::move(labelValues)) {}
  std::vector<Desc> Describe() const override { return {}; }
  Status Collect(std::vector<pb::MetricFamily>& out) const override {
    pb::MetricFamily& f = out.emplace_back();
    f.set_name(name_);
    f.set_help(help_);
    f.set_type(type_);
    for (const std::string& v : values_) {
      pb::Metric* m = f.add_metric();
      auto* b = m->add_label();
      b->set_name("b");
      b->set_value("same");
      auto* a = m->add_label();
      a->set_name("a");
      a->set_value(v);
      m->mutable_gauge()->set_value(1);
    }
    return {};
  }

 private:
  std::string name_, help_;
  pb::MetricType type_;
  std::vector<std::string> values_;
};

TEST(Registry, RefusesClashesAndBadNames) {
  Registry reg;
  Counter a(Opts{"a_total", "help"});
  Counter sameName(Opts{"a_total", "other help"});
  ASSERT_TRUE(reg.Register(a));
  // Neither the same collector twice nor another one with the same name may be registered, even
  // though the second has a different help text.
  EXPECT_FALSE(reg.Register(a));
  EXPECT_FALSE(reg.Register(sameName));
  // Each of these breaks one rule: a name starting with a digit, an empty help text, a label name
  // starting with two underscores, and a repeated label name. The last collector keeps them all
  // and must be accepted, so a registry that refused everything would fail too.
  Counter badName(Opts{"1abc", "help"});
  EXPECT_FALSE(reg.Register(badName));
  Counter noHelp(Opts{"b_total", ""});
  EXPECT_FALSE(reg.Register(noHelp));
  CounterVec badLabel(Opts{"c_total", "help"}, {"__reserved"});
  EXPECT_FALSE(reg.Register(badLabel));
  CounterVec repeated(Opts{"d_total", "help"}, {"x", "x"});
  EXPECT_FALSE(reg.Register(repeated));
  CounterVec fine(Opts{"e_total", "help"}, {"x", "y"});
  EXPECT_TRUE(reg.Register(fine));
}

TEST(Registry, GatherSortsAndMergesAndFailsOnConflicts) {
  {
    Registry reg;
    // Registered out of order on purpose. Both "aa" families must merge into one of three metrics,
    // ahead of "zz", and their values 9, 1 and 5 must come out as 1, 5, 9.
    Fixed z("zz", "h", pb::GAUGE, {"2"}), a1("aa", "h", pb::GAUGE, {"9", "1"}), a2("aa", "h", pb::GAUGE, {"5"});
    ASSERT_TRUE(reg.Register(z));
    ASSERT_TRUE(reg.Register(a1));
    ASSERT_TRUE(reg.Register(a2));
    auto fams = reg.Gather();
    ASSERT_TRUE(fams) << fams.error().Message();
    ASSERT_EQ(fams->size(), 2u);
    EXPECT_EQ((*fams)[0].name(), "aa");
    ASSERT_EQ((*fams)[0].metric_size(), 3);
    std::string order;
    for (const auto& m : (*fams)[0].metric()) {
      EXPECT_EQ(m.label(0).name(), "a");  // label pairs sorted by name
      order += m.label(0).value();
    }
    EXPECT_EQ(order, "159");
  }
  // Each pair registers without error but must make Gather fail: different help, different types,
  // the same label set twice, and a value that does not fit the family's type. In the last pair
  // the second family has no metrics, so the fault lies in the first alone.
  struct Conflict {
    Fixed first, second;
  } conflicts[] = {
      {Fixed("x", "h", pb::GAUGE, {"1"}), Fixed("x", "other", pb::GAUGE, {"2"})},
      {Fixed("x", "h", pb::GAUGE, {"1"}), Fixed("x", "h", pb::COUNTER, {"2"})},
      {Fixed("x", "h", pb::GAUGE, {"1"}), Fixed("x", "h", pb::GAUGE, {"1"})},
      {Fixed("x", "h", pb::COUNTER, {"1"}), Fixed("y", "h", pb::GAUGE, {})},  // gauge value in a counter
  };
  for (const Conflict& c : conflicts) {
    // A fresh registry for each pair keeps the conflicts apart.
    Registry reg;
    ASSERT_TRUE(reg.Register(c.first));
    ASSERT_TRUE(reg.Register(c.second));
    EXPECT_FALSE(reg.Gather());
  }
}

}  // namespace
}  // namespace korvo::metrics
