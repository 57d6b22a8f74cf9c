// The exposition formats: writing gathered families as text 0.0.4 or Protocol Buffers, choosing
// the format from an Accept header and the content coding from Accept-Encoding, and gzip.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/registry.h"

namespace korvo::metrics {

enum class Format {
  kText,              // text format 0.0.4
  kProtoDelimited,    // each MetricFamily preceded by its length as a varint
  kProtoText,         // protobuf text format, one message after another
  kProtoCompactText,  // protobuf text format, one message per line
};

struct Negotiated {
  Format format = Format::kText;
  // The full Content-Type, escaping scheme included,
  // e.g. "text/plain; version=0.0.4; charset=utf-8; escaping=underscores".
  std::string contentType;
};

// Chooses the format from an Accept header value (empty when the request has none). Entries
// are taken in the order written; quality values play no part; the first entry that names a
// format we offer decides, otherwise text 0.0.4. The escaping scheme is the last valid
// "escaping" parameter among the entries examined, else "underscores". Media types and
// parameter names compare case-insensitively.
Negotiated NegotiateFormat(std::string_view accept);

// True when gzip should be used for an Accept-Encoding header value (empty when missing): gzip
// must have a strictly higher quality than identity. A coding that is not listed takes the
// quality of "*", or 0 when "*" is not listed either.
bool NegotiateGzip(std::string_view acceptEncoding);

// Appends one family in the text format 0.0.4 (HELP, TYPE and one line per sample). On an
// error (a metric without the value its family's type needs) out holds everything written
// before the faulty sample.
Status WriteText(std::string& out, const pb::MetricFamily& f);

// Appends one family in the chosen format.
Status WriteFamily(std::string& out, const pb::MetricFamily& f, Format format);

// Escapes a HELP text (backslash and line feed) or a label value (also the double quote).
void AppendEscaped(std::string& out, std::string_view s, bool labelValue);

// The shortest text that reads back as v; "+Inf", "-Inf" and "NaN" for the special values.
void AppendFloat(std::string& out, double v);

// data compressed as one gzip member at zlib's default level.
StatusOr<std::string> Gzip(std::string_view data);

}  // namespace korvo::metrics
