// The exposition handler: format, compression and the answer to one scrape.
#include "metrics/handler.h"

#include "base/text.h"
#include "metrics/exposition.h"

namespace korvo::metrics {

namespace {

Response serve(const Registry& registry, const Request& req) {
  Response resp;
  StatusOr<std::vector<pb::MetricFamily>> families = registry.Gather();
  if (!families) {
    resp.status = 500;
    resp.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    resp.body = "An error has occurred while serving metrics:\n\n" + families.error().Message();
    return resp;
  }

  Negotiated n = NegotiateFormat(req.Header("Accept"));
  bool gzip = NegotiateGzip(req.Header("Accept-Encoding"));
  resp.headers.emplace_back("Content-Type", n.contentType);

  std::string body;
  for (const pb::MetricFamily& f : *families) {
    // A family that cannot be written ends the answer where it stands.
    if (!WriteFamily(body, f, n.format)) break;
  }
  if (gzip) {
    StatusOr<std::string> z = Gzip(body);
    if (z) {
      resp.headers.emplace_back("Content-Encoding", "gzip");
      body = std::move(*z);
    }
  }
  resp.body = std::move(body);
  return resp;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  std::string v;
  bool found = false;
  for (const auto& [n, value] : headers) {
    if (!text::EqualFoldASCII(n, name)) continue;
    // found, not v.empty(), decides the comma, so an empty first field followed by "gzip" reads as
    // ",gzip".
    if (found) v += ",";
    v += value;
    found = true;
  }
  return v;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, value] : headers) {
    if (text::EqualFoldASCII(n, name)) return value;
  }
  return "";
}

HandlerFunc HandlerFor(const Registry& r) {
  return [&r](const Request& req) { return serve(r, req); };
}

}  // namespace korvo::metrics
