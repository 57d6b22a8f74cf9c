// Writing gathered families in the text and Protocol Buffers formats, and choosing between them.
#include "metrics/exposition.h"

#include <google/protobuf/text_format.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace korvo::metrics {

namespace {

// These are the fixed parts of the Content-Type; NegotiateFormat adds the encoding, for protobuf,
// and the escaping scheme.
constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kProtoType = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily";
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";

using text::EqualFoldASCII;
using text::TrimOWS;

// Splits s at every sep that is not inside a quoted string.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  // The parts are views into s and must not outlive it. Empty parts are kept and the last one is
  // added after the loop, so there is always at least one, which parseMediaRange relies on. For
  // example, a="x,y",b split at commas gives a="x,y" and b.
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Skips the escaped character, so that \" inside a quoted string does not end it.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Returns v unchanged unless it both starts and ends with a double quote. Otherwise the quotes go
// and each backslash escape becomes the character after it: "a\"b" turns into a"b.
std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // The bound keeps a backslash just before the closing quote as a plain character instead of
    // stepping onto that quote.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// One entry of an Accept or Accept-Encoding header. The type and the parameter names are views
// into the header, so it must outlive this object; the values are copies because unquoting can
// change them.
struct MediaRange {
  std::string_view type;
  std::vector<std::pair<std::string_view, std::string>> params;

  // Returns the first parameter of that name, or null. The pointer goes into params and is valid
  // only while this object lives unchanged.
  const std::string* param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (EqualFoldASCII(n, name)) return &v;
    }
    return nullptr;
  }
};

MediaRange parseMediaRange(std::string_view entry) {
  std::vector<std::string_view> parts = splitOutsideQuotes(entry, ';');
  MediaRange r;
  r.type = TrimOWS(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = TrimOWS(parts[i]);
    size_t eq = p.find('=');
    // A parameter without "=" carries no value and is dropped; the rest of the entry still counts.
    if (eq == std::string_view::npos) continue;
    r.params.emplace_back(TrimOWS(p.substr(0, eq)), unquote(TrimOWS(p.substr(eq + 1))));
  }
  return r;
}

std::optional<Format> formatOf(const MediaRange& r) {
  if (EqualFoldASCII(r.type, "application/vnd.google.protobuf")) {
    const std::string* proto = r.param("proto");
    const std::string* enc = r.param("encoding");
    if (proto == nullptr || *proto != kProtoMessage || enc == nullptr) return std::nullopt;
    if (*enc == "delimited") return Format::kProtoDelimited;
    if (*enc == "text") return Format::kProtoText;
    if (*enc == "compact-text") return Format::kProtoCompactText;
    return std::nullopt;
  }
  if (EqualFoldASCII(r.type, "text/plain")) {
    const std::string* version = r.param("version");
    if (version == nullptr || *version == "0.0.4") return Format::kText;
  }
  return std::nullopt;
}

// The quality of one Accept-Encoding entry: 1 when absent, 0 when unreadable.
double quality(const MediaRange& r) {
  const std::string* q = r.param("q");
  if (q == nullptr) return 1;
  char* end = nullptr;
  double v = std::strtod(q->c_str(), &end);
  // The whole value must be a number: "0.5x" leaves text behind and counts as 0. The test is
  // written as !(v >= 0) so that it also catches NaN, for which every comparison is false.
  if (q->empty() || end != q->c_str() + q->size() || !(v >= 0)) return 0;
  return std::min(v, 1.0);
}

// Writes the metric's own labels, then the extra one (quantile or le). Nothing is written, not
// even braces, when there are neither. extraValue goes out unescaped, so callers may pass only
// text that needs no escaping, such as a formatted number.
void appendLabels(std::string& out, const pb::Metric& m, std::string_view extraName, std::string_view extraValue) {
  if (m.label_size() == 0 && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (const pb::LabelPair& l : m.label()) {
    if (!first) out += ',';
    first = false;
    out += l.name();
    out += "=\"";
    AppendEscaped(out, l.value(), true);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    out += extraValue;
    out += '"';
  }
  out += '}';
}

// Writes one line: name and suffix, labels, value, and the timestamp only if the metric has one.
void appendSample(std::string& out, std::string_view name, std::string_view suffix, const pb::Metric& m, double v,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
  out += name;
  out += suffix;
  appendLabels(out, m, extraName, extraValue);
  out += ' ';
  AppendFloat(out, v);
  if (m.has_timestamp_ms()) {
    out += ' ';
    out += fmt::format("{}", m.timestamp_ms());
  }
  out += '\n';
}

std::string_view typeName(pb::MetricType t) {
  switch (t) {
    case pb::COUNTER: return "counter";
    case pb::GAUGE: return "gauge";
    case pb::SUMMARY: return "summary";
    case pb::HISTOGRAM:
    case pb::GAUGE_HISTOGRAM: return "histogram";  // the text format has no gauge histogram
    case pb::UNTYPED: return "untyped";
  }
  // Reached only for a number outside the listed enumerators.
  return "untyped";
}

}  // namespace

Negotiated NegotiateFormat(std::string_view accept) {
  std::string escaping = "underscores";
  std::optional<Format> chosen;
  if (!TrimOWS(accept).empty()) {
    for (std::string_view entry : splitOutsideQuotes(accept, ',')) {
      MediaRange r = parseMediaRange(entry);
      // Read before the format is tested, so that the deciding entry's own escaping still counts;
      // the break below then keeps later entries from changing it.
      if (const std::string* e = r.param("escaping")) {
        if (*e == "allow-utf-8" || *e == "underscores" || *e == "dots" || *e == "values") escaping = *e;
      }
      if ((chosen = formatOf(r))) break;
    }
  }
  Negotiated n;
  n.format = chosen.value_or(Format::kText);
  switch (n.format) {
    case Format::kText: n.contentType = kTextType; break;
    case Format::kProtoDelimited: n.contentType = fmt::format("{}; encoding=delimited", kProtoType); break;
    case Format::kProtoText: n.contentType = fmt::format("{}; encoding=text", kProtoType); break;
    case Format::kProtoCompactText: n.contentType = fmt::format("{}; encoding=compact-text", kProtoType); break;
  }
  n.contentType += "; escaping=";
  n.contentType += escaping;
  return n;
}

bool NegotiateGzip(std::string_view acceptEncoding) {
  if (TrimOWS(acceptEncoding).empty()) return false;
  // Optionals keep a coding that is not listed apart from one listed with quality 0. If a coding
  // is repeated, its last entry counts.
  std::optional<double> gzip, identity, star;
  for (std::string_view entry : splitOutsideQuotes(acceptEncoding, ',')) {
    MediaRange r = parseMediaRange(entry);
    double q = quality(r);
    if (EqualFoldASCII(r.type, "gzip")) gzip = q;
    else if (EqualFoldASCII(r.type, "identity")) identity = q;
    else if (r.type == "*") star = q;
  }
  // For "*;q=0.5, gzip", gzip has 1 and identity takes 0.5 from the star, so gzip is used. For "*"
  // alone both are 1, and the tie goes to identity.
  double g = gzip.value_or(star.value_or(0));
  double id = identity.value_or(star.value_or(0));
  return g > 0 && g > id;
}

void AppendEscaped(std::string& out, std::string_view s, bool labelValue) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      // A quote would end a label value early, but HELP text is not quoted, so there it falls
      // through and is copied as it is.
      case '"':
        if (labelValue) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

void AppendFloat(std::string& out, double v) {
  // NaN and the infinities are spelled out because fmt would write "nan" and "inf", which differ
  // from the spelling this format uses.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

Status WriteText(std::string& out, const pb::MetricFamily& f) {
  const std::string& name = f.name();
  if (f.has_help()) {
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendEscaped(out, f.help(), false);
    out += '\n';
  }
  out += "# TYPE ";
  out += name;
  out += ' ';
  out += typeName(f.type());
  out += '\n';

  for (const pb::Metric& m : f.metric()) {
    switch (f.type()) {
      case pb::COUNTER:
        // Reading an unset value would yield the default 0 and print a sample that was never
        // measured, so each case checks for its value first.
        if (!m.has_counter()) return Fail(Errorf("expected counter in metric {}", name));
        appendSample(out, name, "", m, m.counter().value());
        break;
      case pb::GAUGE:
        if (!m.has_gauge()) return Fail(Errorf("expected gauge in metric {}", name));
        appendSample(out, name, "", m, m.gauge().value());
        break;
      case pb::UNTYPED:
        if (!m.has_untyped()) return Fail(Errorf("expected untyped in metric {}", name));
        appendSample(out, name, "", m, m.untyped().value());
        break;
      case pb::SUMMARY: {
        if (!m.has_summary()) return Fail(Errorf("expected summary in metric {}", name));
        std::string q;
        for (const pb::Quantile& qv : m.summary().quantile()) {
          // AppendFloat only appends, so the reused buffer must be emptied for each quantile; le
          // below is handled the same way.
          q.clear();
          AppendFloat(q, qv.quantile());
          appendSample(out, name, "", m, qv.value(), "quantile", q);
        }
        appendSample(out, name, "_sum", m, m.summary().sample_sum());
        appendSample(out, name, "_count", m, static_cast<double>(m.summary().sample_count()));
        break;
      }
      case pb::HISTOGRAM:
      case pb::GAUGE_HISTOGRAM: {
        if (!m.has_histogram()) return Fail(Errorf("expected histogram in metric {}", name));
        const pb::Histogram& h = m.histogram();
        bool infSeen = false;
        std::string le;
        for (const pb::Bucket& b : h.bucket()) {
          le.clear();
          AppendFloat(le, b.upper_bound());
          appendSample(out, name, "_bucket", m, static_cast<double>(b.cumulative_count()), "le", le);
          if (std::isinf(b.upper_bound()) && b.upper_bound() > 0) infSeen = true;
        }
        // A histogram's buckets must end with +Inf, whose count equals the total. It is added here
        // only if the family does not bring its own, as two such lines would be duplicates.
        if (!infSeen) appendSample(out, name, "_bucket", m, static_cast<double>(h.sample_count()), "le", "+Inf");
        appendSample(out, name, "_sum", m, h.sample_sum());
        appendSample(out, name, "_count", m, static_cast<double>(h.sample_count()));
        break;
      }
    }
  }
  return {};
}

Status WriteFamily(std::string& out, const pb::MetricFamily& f, Format format) {
  switch (format) {
    case Format::kText: return WriteText(out, f);
    case Format::kProtoDelimited: {
      size_t size = f.ByteSizeLong();
      uint64_t n = size;
      // Writes the length as a varint, seven bits per byte with the lowest first; the high bit
      // says that more follow. A length of 300 becomes 0xAC 0x02. It must come before the message,
      // hence the size is computed first.
      while (n >= 0x80) {
        out += static_cast<char>((n & 0x7f) | 0x80);
        n >>= 7;
      }
      out += static_cast<char>(n);
      size_t at = out.size();
      out.resize(at + size);
      if (!f.SerializeToArray(out.data() + at, static_cast<int>(size))) {
        out.resize(at);
        return Fail(Errorf("encoding metric family {}", f.name()));
      }
      return {};
    }
    case Format::kProtoText: {
      // Printed into a separate string because PrintToString replaces the content of its target,
      // and out may already hold earlier families.
      std::string s;
      if (!google::protobuf::TextFormat::PrintToString(f, &s)) return Fail(Errorf("encoding metric family {}", f.name()));
      out += s;
      return {};
    }
    case Format::kProtoCompactText: {
      google::protobuf::TextFormat::Printer p;
      p.SetSingleLineMode(true);
      std::string s;
      if (!p.PrintToString(f, &s)) return Fail(Errorf("encoding metric family {}", f.name()));
      // Single-line mode leaves a space at the end, which is trimmed so that each message is
      // exactly one line.
      out += TrimOWS(s);
      out += '\n';
      return {};
    }
  }
  return {};
}

StatusOr<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer rather than zlib's own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot initialise the compressor");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("gzip: compression did not finish");
  out.resize(produced);
  return out;
}

}  // namespace korvo::metrics
